#pragma once

// The common ground of a tab's window test: every test function starts from a fresh temporary
// installation and settings store, and leaves no tab factory overridden behind it.
//
//     class MyTabTest : public test::TabTestFixture {
//         Q_OBJECT
//     public:
//         MyTabTest() : TabTestFixture("my_tab") {}
//     private Q_SLOTS:
//         void somethingHolds() { MyTab tab(*m_store); ... QCOMPARE_JSON(stored("key"), ...); }
//     };
//
// Qt Test calls init() and cleanup() around each test function of the derived class; a derived class
// that needs more set-up declares its own init()/cleanup() and calls these first (init) or last
// (cleanup).

#include "quorrin/engine/core/json_io.h"

#include "support/temp_install.h"

#include <QLineEdit>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>

namespace quorrin {
class MainWindow;
class SettingsStore;
} // namespace quorrin

namespace quorrin::test {

class TabTestFixture : public QObject {
    Q_OBJECT
public:
    // tab_id is the tab's id, which is also its settings section.
    explicit TabTestFixture(const char *tab_id);
    ~TabTestFixture() override;

protected:
    // The value of key in the tab's section as the settings file holds it now (read by a fresh store,
    // so only what was saved counts).
    ordered_json stored(const char *key) const;
    // The tab's line edit with that object name, or null.
    static QLineEdit *edit(QWidget &tab, const char *name);
    // A main window that shows only this tab (see window_with_only).
    std::unique_ptr<MainWindow> make_window();

    const std::string m_tab_id;
    std::optional<TempInstall> m_install;
    std::unique_ptr<SettingsStore> m_store;

protected Q_SLOTS:
    void init();
    void cleanup();
};

} // namespace quorrin::test
