#pragma once

#include <array>
#include <string_view>
#include <vector>

class QWidget;

namespace quorrin {

class SettingsStore;
class TabPage;

// Creates a tab page inside parent.
using TabFactory = TabPage *(*)(SettingsStore &store, QWidget *parent);

template <class Page> TabPage *make_page(SettingsStore &store, QWidget *parent)
{
    return new Page(store, parent);
}

// What a tool takes from the Organizer. An image selection goes to load_organizer_image when the tool
// takes images, a video selection to load_organizer_video when it takes videos; any other selection
// (or an image or video the tool does not take as such) goes to load_organizer_folder as a folder (a
// file's own folder) when the tool takes folders. Anything else is not the tool's.
struct OrganizerIntake {
    bool folder = false;
    bool image = false;
    bool video = false;
};

// One row of the tab registry.
struct TabSpec {
    std::string_view tab_id;  // also the page's settings section and the value kept in "active_tab"
    std::string_view label;   // button text
    TabFactory widget_class;  // builds the page; a row without one stays out of the window
    std::string_view icon;    // "<icon>.png" in the 25 px icon folder
    std::string_view tooltip; // button tooltip
    bool dev_only = false;    // shown only in development mode
    OrganizerIntake organizer = {};
};

// Every tab in display order. A new page is registered by putting make_page<ItsTab> into its row;
// gui/app/tab_registry.cpp, above the pages, is the only file that includes every page.
extern const std::array<TabSpec, 11> TAB_SPECS;

// The row for tab_id, or null.
const TabSpec *find_tab_spec(std::string_view tab_id);

// True while the development-mode marker file exists (its content does not matter).
bool development_mode();

// The page factory of a row, test overrides included (null: the row stays out of the window).
TabFactory tab_factory(const TabSpec &spec);

// The rows the window shows, in order: rows with a page, minus dev_only rows outside development mode.
std::vector<const TabSpec *> visible_tab_specs(bool dev_mode);

// Tests: windows created afterwards build tab_id's page with factory instead of the row's own (a null
// factory hides the row). Cleared by clear_tab_factory_overrides.
void override_tab_factory(std::string_view tab_id, TabFactory factory);
void clear_tab_factory_overrides();

} // namespace quorrin
