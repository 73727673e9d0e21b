#pragma once

// Helpers shared by the widget tests (Qt Test, offscreen).

#include "quorrin/engine/core/json_io.h"

#include <QString>
#include <QTest>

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

namespace quorrin::test {

// A main window that shows only the tab tab_id (with its real page), logging nowhere, splash hidden.
// Every other row is overridden to stay out; call clear_tab_factory_overrides() in the test's cleanup.
std::unique_ptr<MainWindow> window_with_only(SettingsStore &store, std::string_view tab_id);

// Copies the generated assets of the build's installation tree (icons, splash images, overlays) into
// the current (temporary) installation, for tests and pictures that need the real artwork.
void copy_built_assets();

} // namespace quorrin::test
