/*
 * Each test function gets its own installation and settings store, created in init() and dropped
 * in cleanup(). m_store is null outside that span, so make_window() works only between the two.
 */
#include "support/gui/tab_test_fixture.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/gui/shell/main_window.h"
#include "quorrin/gui/shell/tab_registry.h"

#include "support/gui/gui_support.h"

namespace quorrin::test {

TabTestFixture::TabTestFixture(const char *tab_id) : m_tab_id(tab_id) {}

// Defined here because unique_ptr needs the complete SettingsStore to delete it, and the header
// only declares that class.
TabTestFixture::~TabTestFixture() = default;

ordered_json TabTestFixture::stored(const char *key) const
{
    return SettingsStore().get(m_tab_id, key);
}

QLineEdit *TabTestFixture::edit(QWidget &tab, const char *name)
{
    return tab.findChild<QLineEdit *>(QString::fromUtf8(name));
}

std::unique_ptr<MainWindow> TabTestFixture::make_window()
{
    return window_with_only(*m_store, m_tab_id);
}

void TabTestFixture::init()
{
    // The installation comes first so that the store is created inside it; cleanup() goes in
    // reverse.
    m_install.emplace();
    m_store = std::make_unique<SettingsStore>();
}

void TabTestFixture::cleanup()
{
    clear_tab_factory_overrides();
    m_store.reset();
    m_install.reset();
}

} // namespace quorrin::test
