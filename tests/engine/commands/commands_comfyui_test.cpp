// ctest-labels: comfyui
#include "quorrin/engine/commands/commands.h"
#include "quorrin/engine/core/config.h"

#include "support/fake_comfyui.h"
#include "support/temp_install.h"

#include <QDir>

#include <gtest/gtest.h>

#include <memory>

using namespace quorrin;
using namespace quorrin::test;
using namespace Qt::StringLiterals;

namespace {

class ComfyUICommands : public ::testing::Test {
protected:
    void SetUp() override { store = std::make_unique<SettingsStore>(install.layout().settings_path); }

    CommandResult run(const std::string &action) { return execute_command(*store, "comfyui", action, {}); }

    void point_at(const QString &url, const QString &starter = {})
    {
        store->set("settings", "comfyui_api_url", url.toStdString());
        store->set("settings", "comfyui_starter_app", starter.toStdString());
    }

    static FakeComfyUIOptions refusing()
    {
        FakeComfyUIOptions o;
        o.refuse_until = u"/nonexistent/never"_s;
        return o;
    }

    TempInstall install;
    std::unique_ptr<SettingsStore> store;
};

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
    EXPECT_EQ(unreachable.message.rfind("ComfyUI not reachable: ", 0), 0u) << unreachable.message;
    EXPECT_EQ(unreachable.data["reachable"], false);
    EXPECT_EQ(unreachable.data["message"], unreachable.message);
    EXPECT_EQ(keys_of(unreachable.data),
              (std::vector<std::string>{"reachable", "ready", "busy", "message", "queue_remaining"}));

    FakeComfyUIOptions busy;
    busy.busy_seconds = 60;
    FakeComfyUI server(busy);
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
    point_at(down.url());
    const CommandResult no_starter = run("start");
    EXPECT_FALSE(no_starter.success);
    EXPECT_EQ(no_starter.message,
              "ComfyUI is not reachable. Start it manually or configure the ComfyUI starter app in Settings.");
    EXPECT_TRUE(no_starter.data.empty());

    const QString missing = install.path(u"ComfyUI/run_nvidia_gpu.bat"_s);
    point_at(down.url(), missing);
    EXPECT_EQ(run("start").message,
              "ComfyUI starter app not found: " + QDir::toNativeSeparators(missing).toStdString());
}

TEST_F(ComfyUICommands, ScanIsNotAvailableYet)
{
    const CommandResult scan = run("scan_resources");
    EXPECT_FALSE(scan.success);
    EXPECT_FALSE(scan.message.empty());
}
