#pragma once

// Helpers shared by the widget tests (Qt Test, offscreen).

#include "quorrin/engine/core/json_io.h"

#include <QApplication>
#include <QString>
#include <QTest>

#include <initializer_list>
#include <memory>
#include <string_view>

namespace quorrin {
class MainWindow;
class SettingsStore;
} // namespace quorrin

// Compares two JSON values (QCOMPARE cannot take them: its overload set trips over the JSON type's
// converting constructors); both sides are printed on failure.
#define QCOMPARE_JSON(actual, expected)                                                                                \
    do {                                                                                                               \
        const ::quorrin::ordered_json a_ = (actual);                                                                   \
        const ::quorrin::ordered_json e_ = (expected);                                                                 \
        QVERIFY2(a_ == e_, qPrintable(QString::fromStdString(a_.dump() + " != " + e_.dump())));                        \
    } while (false)

// Like QTEST_MAIN, but on the offscreen platform the screen is width x height pixels (the platform's
// own default is 800 x 600), so that window sizes are checked against a known screen. On any other
// platform (an X server for a look at the window) the real screen is used.
#define QRN_TEST_MAIN_ON_SCREEN(TestObject, width, height)                                                             \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        const ::quorrin::test::OffscreenScreen screen_((width), (height));                                             \
        QApplication app(argc, argv);                                                                                  \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                       \
        TestObject tc;                                                                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&tc, argc, argv);                                                                          \
    }

namespace quorrin::test {

// While it lives, the offscreen platform (when QT_QPA_PLATFORM is "offscreen") reads a configuration
// that gives it one screen of the given size; create the application inside its lifetime.
class OffscreenScreen {
public:
    OffscreenScreen(int width, int height);
    ~OffscreenScreen();
    OffscreenScreen(const OffscreenScreen &) = delete;
    OffscreenScreen &operator=(const OffscreenScreen &) = delete;

private:
    QString m_config;
};

// A main window that shows only the tab tab_id (with its real page), logging nowhere, splash hidden.
// Every other row is overridden to stay out; call clear_tab_factory_overrides() in the test's cleanup.
std::unique_ptr<MainWindow> window_with_only(SettingsStore &store, std::string_view tab_id);
// The same with several tabs (a development-only tab also needs the development-mode marker file).
std::unique_ptr<MainWindow> window_with_tabs(SettingsStore &store, std::initializer_list<std::string_view> tab_ids);

// Copies the generated assets of the build's installation tree (icons, splash images, overlays) into
// the current (temporary) installation, for tests and pictures that need the real artwork.
void copy_built_assets();

} // namespace quorrin::test
