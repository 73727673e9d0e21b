// The look-ups of the tab registry declared in tab_registry.h; the rows themselves are in
// gui/app/tab_registry.cpp, above the pages.

#include "quorrin/gui/shell/tab_registry.h"

#include "quorrin/engine/core/paths.h"

#include <QFileInfo>

#include <map>
#include <string>

namespace quorrin {

namespace {

std::map<std::string, TabFactory, std::less<>> &factory_overrides()
{
    // Built on the first call and shared by the look-ups below. std::less<> lets find() compare a
    // string_view with the stored keys without building a std::string.
    static std::map<std::string, TabFactory, std::less<>> overrides;
    return overrides;
}

} // namespace

const TabSpec *find_tab_spec(std::string_view tab_id)
{
    for (const TabSpec &spec : TAB_SPECS) {
        if (spec.tab_id == tab_id)
            return &spec;
    }
    return nullptr;
}

bool development_mode()
{
    return QFileInfo::exists(paths().dev_mode_marker_path);
}

TabFactory tab_factory(const TabSpec &spec)
{
    const auto &overrides = factory_overrides();
    // An entry wins even when its factory is null, so an override can take a page away as well as
    // replace it.
    if (auto it = overrides.find(spec.tab_id); it != overrides.end())
        return it->second;
    return spec.widget_class;
}

std::vector<const TabSpec *> visible_tab_specs(bool dev_mode)
{
    std::vector<const TabSpec *> visible;
    for (const TabSpec &spec : TAB_SPECS) {
        // Asking tab_factory rather than reading widget_class makes overrides count here too. The
        // pointers refer to the rows of TAB_SPECS itself, not to copies.
        if (tab_factory(spec) && (dev_mode || !spec.dev_only))
            visible.push_back(&spec);
    }
    return visible;
}

void override_tab_factory(std::string_view tab_id, TabFactory factory)
{
    // A second override for the same id replaces the first.
    factory_overrides()[std::string(tab_id)] = factory;
}

void clear_tab_factory_overrides()
{
    factory_overrides().clear();
}

} // namespace quorrin
