// ctest-labels: comfyui
#include "quorrin/engine/commands/commands.h"
#include "quorrin/engine/core/config.h"

#include "support/comfyui_tree.h"
#include "support/fake_comfyui.h"
#include "support/temp_install.h"

#include <QDir>

#include <gtest/gtest.h>

#include <memory>

using namespace quorrin;
using namespace quorrin::test;
using namespace Qt::StringLiterals;

namespace {

// Gives each test its own temporary install and a settings store tied to that install's settings
// file. A test writes the settings a command depends on, runs the command, and in some cases reads
// the file again through a second store to see what was saved.
class ComfyUICommands : public ::testing::Test {
protected:
    void SetUp() override { store = std::make_unique<SettingsStore>(install.layout().settings_path); }

    // Passes no parameters, so an action run through here depends on the stored settings alone; a
    // test that needs a parameter calls execute_command itself.
    CommandResult run(const std::string &action) { return execute_command(*store, "comfyui", action, {}); }

    // Writes both settings on each call: leaving out starter stores an empty text, which clears a
    // starter path set earlier in the same test.
    void point_at(const QString &url, const QString &starter = {})
    {
        store->set("settings", "comfyui_api_url", url.toStdString());
        store->set("settings", "comfyui_starter_app", starter.toStdString());
    }

    // With a refuse_until path that does not exist, the fake server still supplies a url, but
    // commands run against it report ComfyUI as not reachable.
    static FakeComfyUIOptions refusing()
    {
        FakeComfyUIOptions o;
        o.refuse_until = u"/nonexistent/never"_s;
        return o;
    }

    // Declared before store so that it is destroyed after it.
    TempInstall install;
    std::unique_ptr<SettingsStore> store;
};

// Returns the keys in insertion order, which ordered_json keeps, so a comparison with a vector
// checks the order of the fields as well as their names.
std::vector<std::string> keys_of(const ordered_json &object)
{
    std::vector<std::string> keys;
    for (const auto &item : object.items())
        keys.push_back(item.key());
    return keys;
}

} // namespace

TEST_F(ComfyUICommands, StatusReportsTheServerState)
{
    FakeComfyUI down(refusing());
    point_at(down.url());
    const CommandResult unreachable = run("status");
    EXPECT_FALSE(unreachable.success);
    EXPECT_EQ(unreachable.section, "comfyui");
    EXPECT_EQ(unreachable.action, "status");
    // rfind from position 0 can match only at the beginning, so this is a prefix check that leaves
    // the rest of the reason open.
    EXPECT_EQ(unreachable.message.rfind("ComfyUI not reachable: ", 0), 0u) << unreachable.message;
    EXPECT_EQ(unreachable.data["reachable"], false);
    EXPECT_EQ(unreachable.data["message"], unreachable.message);
    EXPECT_EQ(keys_of(unreachable.data),
              (std::vector<std::string>{"reachable", "ready", "busy", "message", "queue_remaining"}));

    FakeComfyUIOptions busy;
    busy.busy_seconds = 60;
    FakeComfyUI server(busy);
    // The extra slash checks that a configured URL ending in one works too.
    point_at(server.url() + u"/"_s);
    const CommandResult answered = run("status");
    EXPECT_TRUE(answered.success); // the server answered, busy or not
    EXPECT_EQ(answered.message, "ComfyUI busy");
    EXPECT_EQ(answered.data["busy"], true);
    EXPECT_EQ(answered.data["queue_remaining"], 1);
}

TEST_F(ComfyUICommands, StartWaitsForAReachableServer)
{
    FakeComfyUI server;
    point_at(server.url(), u"/nonexistent/start.bat"_s); // reachable: the starter is never looked at
    const CommandResult ready = run("start");
    EXPECT_TRUE(ready.success);
    EXPECT_EQ(ready.message, "ComfyUI ready");
    EXPECT_EQ(ready.data["ready"], true);

    FakeComfyUI down(refusing());
    // Also clears the starter path stored above, which is what leads to the message about
    // configuring one.
    point_at(down.url());
    const CommandResult no_starter = run("start");
    EXPECT_FALSE(no_starter.success);
    EXPECT_EQ(no_starter.message,
              "ComfyUI is not reachable. Start it manually or configure the ComfyUI starter app in Settings.");
    // A failed start returns no data, whereas a failed status still fills in its fields.
    EXPECT_TRUE(no_starter.data.empty());

    const QString missing = install.path(u"ComfyUI/run_nvidia_gpu.bat"_s);
    point_at(down.url(), missing);
    EXPECT_EQ(run("start").message,
              "ComfyUI starter app not found: " + QDir::toNativeSeparators(missing).toStdString());
}

TEST_F(ComfyUICommands, ScanStoresTheInventoryOfACompleteScan)
{
    const QString root = make_complete_comfyui_tree(install.root());
    store->set("settings", "comfyui_root", root.toStdString());
    const CommandResult scan = run("scan_resources");
    ASSERT_TRUE(scan.success) << scan.message;
    EXPECT_EQ(scan.message, "ComfyUI resources scanned.");
    EXPECT_EQ(keys_of(scan.data), (std::vector<std::string>{"root", "scanned_at", "resources", "models", "warnings"}));
    ASSERT_EQ(scan.data["models"].size(), 1u); // only the selected model
    EXPECT_EQ(scan.data["models"][0]["model_id"], "qrn-wan22-i2v-a14b-q3ks");
    EXPECT_EQ(scan.data["models"][0]["state"], "Installed");

    // Stored and saved: a fresh store reads both keys from the file.
    SettingsStore reread(install.layout().settings_path);
    // The stored inventory must equal the returned data as a whole, and last_resource_scan repeats
    // its scanned_at.
    EXPECT_EQ(reread.data()["settings"]["resource_paths"], scan.data);
    EXPECT_EQ(reread.data()["settings"]["last_resource_scan"], scan.data["scanned_at"]);

    // A damaged file comes back as a warning naming it.
    write_file(QDir(root).filePath(u"models/vae/wan_2.1_vae.safetensors"_s), truncated_safetensors_bytes());
    const CommandResult damaged = run("scan_resources");
    ASSERT_EQ(damaged.warnings.size(), 1u);
    EXPECT_NE(damaged.warnings[0].find("wan_2.1_vae.safetensors: the tensor data runs past the end"), std::string::npos)
        << damaged.warnings[0];
    EXPECT_EQ(damaged.data["models"][0]["state"], "Incomplete");
}

TEST_F(ComfyUICommands, ScanChecksumsFollowTheTruthRule)
{
    store->set("settings", "comfyui_root", make_complete_comfyui_tree(install.root()).toStdString());
    // Text "yes" and "1" and JSON true switch hashing on; "on" does not. The null case stands for
    // a parameter that is left out.
    const struct {
        ordered_json value;
        bool hashed;
    } cases[] = {{"yes", true}, {true, true}, {"1", true}, {"on", false}, {"no", false}, {nullptr, false}};
    for (const auto &c : cases) {
        ordered_json params = ordered_json::object();
        if (!c.value.is_null())
            params["checksum"] = c.value;
        const CommandResult scan = execute_command(*store, "comfyui", "scan_resources", params);
        ASSERT_TRUE(scan.success) << scan.message;
        // A SHA-256 digest is 32 bytes, so 64 hexadecimal digits; without hashing the field is
        // still there as an empty text.
        EXPECT_EQ(scan.data["resources"][0]["sha256"].get<std::string>().size(), c.hashed ? 64u : 0u) << c.value.dump();
    }
}

TEST_F(ComfyUICommands, AFailedScanStoresNothing)
{
    // Results of an earlier scan, put in place so that a failing scan that overwrote or cleared
    // them would show.
    const ordered_json before{{"root", "earlier"}};
    store->set("settings", "resource_paths", before);
    store->set("settings", "last_resource_scan", "2025-01-01T00:00:00+00:00");
    // The first root does not exist; the second exists but has no models directory, so each fails
    // with its own message.
    const struct {
        QString root;
        const char *message;
    } cases[] = {
        {install.path(u"absent"_s), "Configured ComfyUI root folder was not found."},
        {install.root(), "The selected folder does not contain a ComfyUI models directory."},
    };
    for (const auto &c : cases) {
        store->set("settings", "comfyui_root", c.root.toStdString());
        const CommandResult scan = run("scan_resources");
        EXPECT_FALSE(scan.success);
        EXPECT_EQ(scan.message, c.message);
        SettingsStore reread(install.layout().settings_path);
        EXPECT_EQ(reread.data()["settings"]["resource_paths"], before);
        EXPECT_EQ(reread.data()["settings"]["last_resource_scan"], "2025-01-01T00:00:00+00:00");
    }
}
