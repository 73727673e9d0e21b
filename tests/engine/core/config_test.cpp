/*
 * Checks how SettingsStore loads, merges, reads and saves the settings JSON. A typical case builds
 * a TempInstall, puts a file at its settings path, constructs a store and compares the result with
 * the defaults table. The install must exist before the store, because a store built without a
 * path uses the settings file of the current install. A second store built later reads from disk
 * again, which is how the cases tell saved values from values held only in memory.
 */
#include "quorrin/engine/core/config.h"

#include "support/temp_install.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <thread>

using namespace quorrin;
using namespace Qt::StringLiterals;

namespace {

// Stores constructed without a path read and write this same file, so a test can plant or inspect
// it directly.
QString settings_file(const test::TempInstall &install)
{
    return install.layout().settings_path;
}

} // namespace

TEST(SettingsStore, NoFileGivesDefaultsAndWritesNothing)
{
    test::TempInstall install;
    SettingsStore store;
    EXPECT_EQ(store.data(), default_settings());
    EXPECT_EQ(store.get("window", "width"), 1280);
    EXPECT_EQ(store.get("scenarios", "render_timeout_seconds"), 7200);
    // Neither constructing the store nor reading from it may create the file; only a save does.
    EXPECT_FALSE(QFileInfo::exists(settings_file(install)));
}

TEST(SettingsStore, UnusableFilesGiveDefaultsAndStayUntouched)
{
    const QByteArray cases[] = {
        "{\"window\": ",                    // broken JSON
        "[1, 2, 3]",                        // top level not an object
        "{\"settings\": \"caf\xe9\"}",      // invalid UTF-8
        "\xEF\xBB\xBF{}",                   // byte-order mark
        "{\"window\": {\"width\": 1e999}}", // a number no double holds
        "",                                 // empty file
        "{\"window\": " + QByteArray("[").repeated(100000) + QByteArray("]").repeated(100000) + "}", // too deep
    };
    for (const QByteArray &content : cases) {
        // The trace is cut to 40 bytes because the nested case is over 200,000 bytes long.
        SCOPED_TRACE(content.left(40).toStdString());
        test::TempInstall install;
        test::write_file(settings_file(install), content);
        SettingsStore store;
        EXPECT_EQ(store.data(), default_settings());
        // Compared as raw bytes, since a refused file yields no document to compare. Loading must
        // not overwrite it with defaults.
        EXPECT_EQ(test::read_file(settings_file(install)), content);
    }
}

TEST(SettingsStore, OddValuesCostOnlyThemselves)
{
    // A value the file cannot hold as written is read as the table says; every other setting stays, and
    // a save writes each kept value in the kind it was read.
    const struct {
        const char *file;
        const char *section;
        const char *key;
        ordered_json expected; // null: the key falls back to its default (absent when it has none)
    } cases[] = {
        {R"({"window": {"width": 1600}, "cropper": {"folder_path": "a\ud800b"}})", "cropper", "folder_path",
         "a\xef\xbf\xbd"
         "b"},
        {R"({"window": {"width": 1600}, "cropper": {"folder_path": "\udc00"}})", "cropper", "folder_path",
         "\xef\xbf\xbd"},
        {R"({"window": {"width": 1600}, "cropper": {"folder_path": "\ud83d\ude00 \\ud800"}})", "cropper", "folder_path",
         "\xf0\x9f\x98\x80 \\ud800"},
        {R"({"window": {"width": 1600}, "encode_merge": {"fps": 123456789012345678901234567890}})", "encode_merge",
         "fps", nullptr},
        {R"({"window": {"width": 1600}, "zeta": {"big": -99999999999999999999, "small": 18446744073709551615}})",
         "zeta", "small", 18446744073709551615ull},
        {R"({"window": {"width": 1600}, "zeta": {"list": [1, 99999999999999999999, 2.5e3]}})", "zeta", "list",
         ordered_json::array({1, 2500.0})},
    };
    // For the "small" row, the file's "big" is below the 64-bit range and is dropped, while
    // 18446744073709551615 (2^64 - 1) still fits an unsigned 64-bit integer and is read exactly.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        test::TempInstall install;
        test::write_file(settings_file(install), c.file);
        SettingsStore store;
        EXPECT_EQ(store.get("window", "width"), 1600); // the rest of the file is kept
        // Null is only a marker here. The "fps" row has a number too large for 64 bits, so its
        // expected value comes from the defaults table.
        const ordered_json expected = c.expected.is_null() ? default_setting({c.section, c.key}) : c.expected;
        EXPECT_EQ(store.get(c.section, c.key), expected);
        store.save();
        SettingsStore again;
        EXPECT_EQ(again.data(), store.data());
    }
    test::TempInstall install;
    test::write_file(settings_file(install), R"({"zeta": {"big": 99999999999999999999, "kept": 1}})");
    SettingsStore store;
    // The oversized number has no default to fall back on, so its key disappears instead of
    // reading as null.
    EXPECT_EQ(store.get("zeta"), ordered_json::parse(R"({"kept": 1})"));
}

TEST(SettingsStore, MergesLoadedValuesOverDefaults)
{
    test::TempInstall install;
    // Each section exercises one merge rule: unknown section, partly filled section, array value,
    // section of the wrong kind, and keys that are dropped on load.
    test::write_file(settings_file(install), R"({
      "zeta": {"x": 1},
      "window": {"width": 1600, "extra": true},
      "organizer": {"splitter_sizes": [100, 200]},
      "encode_merge": "not an object",
      "talk": {"voice": "x"},
      "settings": {"openai_model": "m", "openai_api_key": "k", "comfyui_root": "C:/Comfy"},
      "interpolate": {"suffix": "_80_30fps", "fps": 24}
    })");
    SettingsStore store;
    const ordered_json &d = store.data();
    // Equality of ordered_json objects depends on key order, so this also checks that "extra"
    // follows the default keys. Width comes from the file; height and maximized are filled in from
    // the defaults.
    EXPECT_EQ(d["window"], ordered_json::parse(R"({"width": 1600, "height": 900, "maximized": false, "extra": true})"));
    EXPECT_EQ(d["organizer"]["splitter_sizes"], ordered_json::parse("[100, 200]"));
    EXPECT_EQ(d["encode_merge"], "not an object");
    // The section is a string and has no keys to look up, so the caller's fallback of 5 is
    // returned.
    EXPECT_EQ(store.get("encode_merge", "width", 5), 5);
    EXPECT_FALSE(d.contains("talk"));
    EXPECT_FALSE(d["settings"].contains("openai_model"));
    EXPECT_FALSE(d["settings"].contains("openai_api_key"));
    EXPECT_EQ(d["settings"]["comfyui_root"], "C:/Comfy");
    // Dropping a key leaves its neighbours alone: "fps" from the same section is still read as 24.
    EXPECT_FALSE(d["interpolate"].contains("suffix"));
    EXPECT_EQ(d["interpolate"]["fps"], 24);
    EXPECT_EQ(d["cropper"], default_settings()["cropper"]);

    // Known sections keep the defaults' order; a section only the file had comes after them.
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it)
        keys.push_back(it.key());
    // The file lists "zeta" first, so taking the file's order would put it at the front.
    EXPECT_EQ(keys.back(), "zeta");
    EXPECT_EQ(keys.front(), "active_tab");
}

TEST(SettingsStore, FileFormatIsStableAscii)
{
    test::TempInstall install;
    SettingsStore store;
    // Without a final false argument, set saves at once, so the file exists when it is read below.
    store.set("cropper", "folder_path", "Caf\u00e9 \U0001F600");
    store.set("encode_merge", "cross_x", 12.0);
    const QByteArray bytes = test::read_file(settings_file(install));
    EXPECT_TRUE(bytes.startsWith("{\n  \"active_tab\": \"settings\",\n  \"window\": {\n    \"width\": 1280,"));
    EXPECT_TRUE(bytes.endsWith("}\n"));
    EXPECT_FALSE(bytes.endsWith("}\n\n"));
    // U+1F600 lies above U+FFFF and needs two escapes: 0x1F600 - 0x10000 = 0xF600, which splits
    // into d83d and de00.
    EXPECT_TRUE(bytes.contains("\"folder_path\": \"Caf\\u00e9 \\ud83d\\ude00\""));
    EXPECT_TRUE(bytes.contains("\"cross_x\": 12.0"));
    EXPECT_TRUE(bytes.contains("\"presets\": {}"));
    EXPECT_TRUE(bytes.contains("\"source_roots\": []"));
    EXPECT_TRUE(bytes.contains("\"crop_rect\": null"));
    // The cast matters where char is signed: a raw UTF-8 byte such as 0xC3 would be negative and
    // pass the comparison.
    for (char c : bytes)
        ASSERT_LT(static_cast<unsigned char>(c), 0x80);

    // Reading it back gives the same document.
    SettingsStore again;
    EXPECT_EQ(again.data(), store.data());
    EXPECT_EQ(QDir(install.layout().config_dir).entryList({u"*.tmp"_s}, QDir::Files), QStringList());
}

TEST(SettingsStore, SetCreatesOrReplacesSections)
{
    test::TempInstall install;
    SettingsStore store;
    store.set("brand_new", "k", 1, false);
    EXPECT_EQ(store.get("brand_new"), ordered_json::parse(R"({"k": 1})"));
    // "active_tab" holds a plain string by default; setting a key in it replaces that string with
    // an object.
    store.set("active_tab", "k", "v", false);
    EXPECT_EQ(store.data()["active_tab"], ordered_json::parse(R"({"k": "v"})"));
    EXPECT_EQ(store.get("missing"), ordered_json::object());
    EXPECT_EQ(store.get("missing", "x"), nullptr);
    EXPECT_FALSE(QFileInfo::exists(settings_file(install))); // save=false wrote nothing

    store.set_active_tab("cropper");
    // The temporary store loads from disk, so this passes only if set_active_tab saved.
    EXPECT_EQ(SettingsStore().data()["active_tab"], "cropper");
}

TEST(SettingsStore, TypedReadersFallBackOnOtherTypes)
{
    test::TempInstall install;
    test::write_file(settings_file(install), R"({"window": {"width": "wide", "height": 700.6, "maximized": "yes"},)"
                                             R"( "cropper": {"current_image_index": 1e19, "keep_proportions": 0}})");
    SettingsStore store;
    // A value of another kind reads as the key's default from the defaults table.
    EXPECT_EQ(store.get_int(keys::window::WIDTH), 1280);
    // The fraction is cut off, not rounded: 700.6 gives 700, where rounding would give 701.
    EXPECT_EQ(store.get_int(keys::window::HEIGHT), 700);
    EXPECT_DOUBLE_EQ(store.get_double(keys::window::HEIGHT), 700.6);
    EXPECT_EQ(store.get_string(keys::window::WIDTH), u"wide"_s);
    EXPECT_FALSE(store.get_bool(keys::window::MAXIMIZED));
    // The number 0 is not taken as false; it is a value of another kind, so the default of true
    // applies.
    EXPECT_TRUE(store.get_bool(keys::cropper::KEEP_PROPORTIONS));
    // Beyond the range of a whole number: the default, not an undefined conversion.
    EXPECT_EQ(store.get_int(keys::cropper::CURRENT_IMAGE_INDEX), 0);
    EXPECT_EQ(store.get_string(keys::cropper::SUFFIX), u"_cropped"_s);
}

TEST(SettingsStore, SaveFailureKeepsThePreviousFile)
{
    test::TempInstall install;
    SettingsStore store;
    store.set("window", "width", 1500);
    // A folder where the temporary file's rename target is makes the replacement fail.
    SettingsStore other(install.path(u"QRN resources/config/blocked"_s));
    // Creating "inner" makes "blocked" a folder that is not empty, so a file cannot simply take
    // its place.
    QDir().mkpath(install.path(u"QRN resources/config/blocked/inner"_s));
    EXPECT_THROW(other.save(), std::exception);
    EXPECT_EQ(SettingsStore().get("window", "width"), 1500);
}

TEST(SettingsStore, ConcurrentWritersAlwaysLeaveACompleteFile)
{
    test::TempInstall install;
    SettingsStore store;
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i)
            store.set("encode_merge", "source_folder", "job " + std::to_string(i));
    });
    for (int i = 0; i < 200; ++i) {
        store.set("window", "width", 1000 + i);
        // The worker may be saving at this moment. A file caught half written would not parse, so
        // every read must find a whole document.
        ASSERT_TRUE(read_json_file(settings_file(install)).has_value());
    }
    // Joining first ensures the worker's last save is finished before the file is read again.
    worker.join();
    const SettingsStore reread;
    // Both threads change one shared store, so the final file must hold the last value of each:
    // 1000 + 199 = 1199 here and "job 199" below. A save from an outdated copy would lose one of
    // them.
    EXPECT_EQ(reread.get("window", "width"), 1199);
    EXPECT_EQ(reread.get("encode_merge", "source_folder"), "job 199");
}
