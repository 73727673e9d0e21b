/*
 * Checks how the application's folders follow from the executable's path, the installed flag and
 * an optional root override, how the folder tree is created, and how resources and tools are found
 * in it. The layout tests hand RootInputs directly to the path functions, while the tests of
 * folder creation and ResourceLocator work inside a TempInstall. The lookup tests add files
 * between calls and expect a different answer afterwards, so the order of their statements
 * matters.
 */
#include "quorrin/engine/core/build_paths.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/core/resources.h"

#include "support/temp_install.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quorrin;
using namespace Qt::StringLiterals;

namespace {

// One layout with its expected folders. The paths are joined to the temporary folder before use,
// so the table itself stays independent of the machine.
struct RootCase {
    const char *name;
    const char *executable; // relative to the temporary folder
    bool installed;
    const char *override_root; // relative to the temporary folder; nullptr = none, "" = empty
    const char *root;
    const char *resources;
    // Differs from resources in one row, "override": the resources stay beside the executable in
    // X, while the bootstrap folder follows the root to Z.
    const char *bootstrap_resources;
};

} // namespace

// Windows-shaped layouts from the installer, replayed in a real temporary folder.
TEST(Paths, RootAndResourcesRules)
{
    // If the executable's folder is called "QRN resources", in any letter case, the root is its
    // parent; otherwise the executable's own folder is the root and the resources lie below it. An
    // override moves the root in both layouts, but moves the resources only in the older one.
    const RootCase cases[] = {
        {"installed", "X/QRN resources/Quorrin-App.exe", true, nullptr, "X", "X/QRN resources", "X/QRN resources"},
        {"letter case", "X/qrn RESOURCES/Quorrin-App.exe", true, nullptr, "X", "X/qrn RESOURCES", "X/qrn RESOURCES"},
        {"older layout", "Y/Quorrin-App.exe", true, nullptr, "Y", "Y/QRN resources", "Y/QRN resources"},
        {"override", "X/QRN resources/Quorrin-App.exe", true, "Z", "Z", "X/QRN resources", "Z/QRN resources"},
        {"empty override", "X/QRN resources/Quorrin-App.exe", true, "", "X", "X/QRN resources", "X/QRN resources"},
        {"override, older layout", "Y/Quorrin-App.exe", true, "Z", "Z", "Z/QRN resources", "Z/QRN resources"},
    };
    QTemporaryDir tmp;
    // The expected paths are compared as strings, so the base is resolved first; a link inside the
    // system's temporary path could otherwise make equal folders look different.
    const QString base = QFileInfo(tmp.path()).canonicalFilePath();
    for (const RootCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QString exe = base + u'/' + QString::fromUtf8(c.executable);
        // The executable exists as an empty file, but the override folder Z is not created by this
        // test and still has to be accepted as the root.
        test::write_file(exe, "");
        RootInputs in{exe, c.installed, std::nullopt};
        // Three states are kept apart: nullptr leaves the optional empty, "" stores an empty
        // string, and other text stores a path. The first two must lead to the same root.
        if (c.override_root)
            in.root_override = *c.override_root ? base + u'/' + QString::fromUtf8(c.override_root) : QString();
        EXPECT_EQ(app_root(in), base + u'/' + QString::fromUtf8(c.root));
        EXPECT_EQ(resources_dir(in), base + u'/' + QString::fromUtf8(c.resources));
        EXPECT_EQ(bootstrap_resources_dir(in), base + u'/' + QString::fromUtf8(c.bootstrap_resources));
        // Output follows the root, not the resources: in the "override" row it is Z/output
        // although the resources stay in X.
        EXPECT_EQ(Paths::for_root(app_root(in), resources_dir(in)).output_dir,
                  base + u'/' + QString::fromUtf8(c.root) + u"/output"_s);
    }
}

TEST(Paths, RelativeOverrideIsMadeAbsoluteAndLinksResolved)
{
    QTemporaryDir tmp;
    const QString base = QFileInfo(tmp.path()).canonicalFilePath();
    QDir().mkpath(base + u"/real"_s);
    QFile::link(base + u"/real"_s, base + u"/link"_s);
    const QString saved = QDir::currentPath();
    // A relative override is taken from the current folder, so "link" becomes base/link and then
    // its target base/real. The old folder is restored straight after the call, because the
    // setting is shared by the whole process and the temporary folder is about to be deleted.
    QDir::setCurrent(base);
    const QString root = app_root({u"/nowhere/Quorrin-App"_s, true, u"link"_s});
    QDir::setCurrent(saved);
    EXPECT_EQ(root, base + u"/real"_s);
}

TEST(Paths, InstalledMeansRunningAsTheApplication)
{
    // The file name decides, with or without the extension and in any letter case; the second path
    // shows that the "QRN resources" folder is not required.
    EXPECT_TRUE(running_installed(u"/a/QRN resources/Quorrin-App"_s));
    EXPECT_TRUE(running_installed(u"E:/X/quorrin-app.EXE"_s));
    EXPECT_FALSE(running_installed(u"/a/paths_test"_s));
    // Test programs use the development root: the installation tree of the build.
    EXPECT_EQ(app_root({u"/a/paths_test"_s, false, u""_s}), QDir::cleanPath(QStringLiteral(QRN_DEV_APP_ROOT)));
}

TEST(Paths, EnsureResourceDirsCreatesTheTreeAndFailsClearly)
{
    test::TempInstall install(false);
    ensure_resource_dirs();
    ensure_resource_dirs(); // again, cheaply, without error
    for (const char *rel :
         {"QRN resources/assets/icons/originals", "QRN resources/assets/icons/15px", "QRN resources/assets/icons/25px",
          "QRN resources/assets/splash", "QRN resources/assets/overlays", "QRN resources/assets/openpose_3d",
          "QRN resources/config", "QRN resources/logs", "QRN resources/bin", "QRN resources/build",
          "output/openpose_3d", "output/.cache/organizer_thumbnails", "output/scenarios/last_frames",
          "output/scenarios/joined", "QRN resources/saved_poses/openpose_3d", "QRN resources/scenarios",
          "QRN resources/scenario_runs"})
        EXPECT_TRUE(QFileInfo(install.path(QString::fromUtf8(rel))).isDir()) << rel;
    // This folder is not part of the created tree, although ResourceLocator hands out a workflows
    // path below it.
    EXPECT_FALSE(QFileInfo::exists(install.path(u"QRN resources/assets/comfyui"_s)));

    // A file where a folder must go cannot be replaced by the folder.
    test::TempInstall blocked(false);
    // ensure_resource_dirs takes no path, so this part relies on it acting on the newer
    // TempInstall while the first is still alive.
    test::write_file(blocked.path(u"output"_s), "not a folder");
    try {
        ensure_resource_dirs();
        FAIL() << "expected a failure";
    } catch (const std::exception &e) {
        // The exception is caught by hand because the message matters here, and EXPECT_THROW would
        // check just the type.
        EXPECT_NE(std::string(e.what()).find("Could not create folder"), std::string::npos);
    }
}

TEST(ResourceLocator, AnswersFromTheLayout)
{
    test::TempInstall install;
    const ResourceLocator loc;
    const QString assets = install.layout().assets_dir;
    EXPECT_EQ(loc.icon_25px(u"play.png"_s), assets + u"/icons/25px/play.png"_s);
    EXPECT_EQ(loc.splash_image(), assets + u"/splash/quorrin-splash.png"_s);
    EXPECT_EQ(loc.comfyui_workflows_dir(), assets + u"/comfyui/workflows"_s);
    EXPECT_EQ(loc.openpose_3d_output_dir(), install.layout().output_dir + u"/openpose_3d"_s);

    // The editor page switches to the upstream copy as soon as it exists.
    EXPECT_EQ(loc.openpose_3d_entrypoint(), assets + u"/openpose_3d/index.html"_s);
    // The same locator object answers differently once this file exists, so the choice has to be
    // made on each call and cannot be stored at construction.
    test::write_file(assets + u"/openpose_3d/upstream_v0.1.23/index.html"_s, "<html/>");
    EXPECT_EQ(loc.openpose_3d_entrypoint(), assets + u"/openpose_3d/upstream_v0.1.23/index.html"_s);

    // Tools: the bundled copy when present, else the bare name for the search path.
    EXPECT_EQ(loc.ffmpeg(), u"ffmpeg"_s);
    test::write_file(install.layout().ffprobe_path, "");
    EXPECT_EQ(loc.ffprobe(), install.layout().ffprobe_path);
}

TEST(ResourceLocator, ToolChainOrder)
{
    QTemporaryDir tmp;
    const QString bundled = tmp.filePath(u"bin/ffmpeg.exe"_s);
    const QString system = tmp.filePath(u"ffmpeg/bin/ffmpeg.exe"_s);
    // The files appear in reverse order of preference: with neither present the bare name is
    // returned, then the system copy wins, and finally the bundled copy beats the system one.
    EXPECT_EQ(locate_tool(bundled, system, u"ffmpeg"_s), u"ffmpeg"_s);
    test::write_file(system, "");
    EXPECT_EQ(locate_tool(bundled, system, u"ffmpeg"_s), system);
    test::write_file(bundled, "");
    EXPECT_EQ(locate_tool(bundled, system, u"ffmpeg"_s), bundled);
    // An empty system path is allowed and simply leads on to the bare name.
    EXPECT_EQ(locate_tool(tmp.filePath(u"none"_s), QString(), u"ffprobe"_s), u"ffprobe"_s);
}

TEST(Paths, ReadySignalNeedsTheLauncherVariable)
{
    // Without QRN_LAUNCHED_BY nothing is created or opened; on this system there is no launcher at all,
    // so both calls must simply return.
    test::EnvOverride unset("QRN_LAUNCHED_BY", std::nullopt);
    // There is no result to compare; the test passes when both calls come back without crashing or
    // blocking.
    signal_launcher_ready();
    test::EnvOverride set("QRN_LAUNCHED_BY", u"1"_s);
    signal_launcher_ready();
}
