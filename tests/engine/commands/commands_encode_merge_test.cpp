/*
 * Checks that preparing encode_merge normalises a source folder and saves it in the settings, and
 * that a refused folder leaves the saved one untouched. Each test creates a temporary install
 * first and then a store, so the install outlives the store. The command's result is checked
 * first, then a second store created without a path shows what was really saved.
 */
#include "quorrin/engine/commands/commands.h"
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/text.h"

#include "support/temp_install.h"
#include "support/test_helpers.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace quorrin;
using namespace Qt::StringLiterals;
using quorrin::test::native;

TEST(EncodeMergeCommands, PrepareStoresTheFolderForTheTab)
{
    test::TempInstall install;
    SettingsStore store;
    const QString folder = install.path(u"clips/day one"_s);
    // The folder has to exist before the command runs, since prepare accepts nothing else.
    QDir().mkpath(folder);

    // A trailing separator and a detour are normalised away.
    const CommandResult r =
        execute_command(store, "encode_merge", "prepare", {{"source_folder", u8(folder + u"/../day one/"_s)}});
    ASSERT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.section, "encode_merge");
    EXPECT_EQ(r.action, "prepare");
    EXPECT_EQ(r.message, "Encode/Merge source folder prepared.");
    // The key joins section and setting with a dot, and the value is the cleaned path: "clips/day
    // one/../day one/" becomes "clips/day one" with native separators.
    EXPECT_EQ(r.updated_settings, (ordered_json{{"encode_merge.source_folder", native(folder)}}));
    // Saved: a fresh store reading the file sees it; the rest of the section keeps its defaults.
    SettingsStore reread;
    EXPECT_EQ(reread.get_string(keys::encode_merge::SOURCE_FOLDER), QDir::toNativeSeparators(folder));
    EXPECT_EQ(reread.get_int(keys::encode_merge::WIDTH), 1536);
}

TEST(EncodeMergeCommands, PrepareRefusesAnythingButAnExistingFolder)
{
    test::TempInstall install;
    SettingsStore store;
    // A known earlier value, so that any write by a refused command would be noticed at the end.
    store.set("encode_merge", "source_folder", "/kept");
    const QString file = install.path(u"clip.mp4"_s);
    test::write_file(file, "x");

    // An existing file and a path with nothing there get the same message.
    for (const QString &bad : {file, install.path(u"missing"_s)}) {
        const CommandResult r = execute_command(store, "encode_merge", "prepare", {{"source_folder", u8(bad)}});
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.message, "Source folder not found: " + native(bad));
        EXPECT_TRUE(r.updated_settings.empty());
    }
    // An absent parameter is reported by name in missing_required_parameters, not as a folder that
    // was not found.
    const CommandResult missing = execute_command(store, "encode_merge", "prepare", ordered_json::object());
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.missing_required_parameters, std::vector<std::string>{"source_folder"});
    EXPECT_EQ(SettingsStore().get_string(keys::encode_merge::SOURCE_FOLDER), u"/kept"_s);
}
