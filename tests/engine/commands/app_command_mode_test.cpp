// ctest-labels: app
// The real Quorrin-App process in command mode: no display, no Qt application object, JSON on
// standard output and exit codes 0, 2 and (for a start-up failure) 1.

#include "quorrin/engine/core/json_io.h"

#include "support/temp_install.h"
#include "support/test_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace quorrin;
using namespace Qt::StringLiterals;

namespace {

// (The check sees the JSON destructor's deep-destruction stack, which could in theory fail to allocate.)
struct AppRun { // NOLINT(bugprone-exception-escape)
    int exit_code = -1;
    QByteArray out;
    QByteArray err;
    ordered_json json;
};

// The executable's own "QRN resources" folder always holds the settings and logs, so every test runs
// a copy installed in a temporary root, the way the installer lays it out.
QString install_copy(const QString &root)
{
    const QString exe = root + u"/QRN resources/Quorrin-App"_s;
    if (!QFileInfo::exists(exe)) {
        QDir().mkpath(root + u"/QRN resources"_s);
        QFile::copy(QStringLiteral(QRN_APP_EXECUTABLE), exe);
    }
    return exe;
}

AppRun run_app(const QString &root, const QStringList &args, bool with_override = false,
               const std::function<void(QProcess &)> &prepare = {})
{
    QProcess p;
    if (prepare)
        prepare(p);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(u"DISPLAY"_s);
    env.remove(u"WAYLAND_DISPLAY"_s);
    env.remove(u"QT_QPA_PLATFORM"_s);
    env.remove(u"QRN_APP_ROOT"_s);
    if (with_override)
        env.insert(u"QRN_APP_ROOT"_s, root + u"/elsewhere"_s);
    p.setProcessEnvironment(env);
    // prepare may have chosen another program (a shell that starts the application itself).
    if (p.program().isEmpty())
        p.start(install_copy(root), args);
    else
        p.start();
    p.waitForFinished(30000);
    AppRun r;
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    if (auto doc = parse_json(r.out))
        r.json = *doc;
    return r;
}

} // namespace

TEST(CommandMode, RunsHeadlessAndPersists)
{
    QTemporaryDir root;
    AppRun get = run_app(root.path(), {u"settings"_s, u"get"_s, u"--key"_s, u"window.width"_s});
    ASSERT_EQ(get.exit_code, 0) << get.err.toStdString();
    EXPECT_TRUE(get.out.endsWith("}\n"));
    EXPECT_EQ(get.json["data"], ordered_json::parse(R"({"key": "window.width", "value": 1280})"));

    AppRun set =
        run_app(root.path(), {u"settings"_s, u"set"_s, u"--key"_s, u"window.width"_s, u"--value"_s, u"1600"_s});
    ASSERT_EQ(set.exit_code, 0);
    AppRun again = run_app(root.path(), {u"settings"_s, u"get"_s, u"--key"_s, u"window.width"_s});
    EXPECT_EQ(again.json["data"]["value"], 1600); // a whole-number setting keeps its kind

    // A value the setting cannot hold is refused with one line, and nothing changes.
    AppRun refused = run_app(root.path(), {u"settings"_s, u"set"_s, u"--key"_s, u"scenarios.render_timeout_seconds"_s,
                                           u"--value"_s, u"sixty"_s});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.json["message"], "scenarios.render_timeout_seconds expects a whole number; got \"sixty\".");

    // The layout was created around the executable, with the bootstrap log beside the other logs.
    EXPECT_TRUE(QFileInfo(root.filePath(u"QRN resources/config/settings.json"_s)).isFile());
    EXPECT_TRUE(QFileInfo(root.filePath(u"output/scenarios/joined"_s)).isDir());
    EXPECT_TRUE(QFileInfo(root.filePath(u"QRN resources/logs/latest-bootstrap.log"_s)).isFile());
}

TEST(CommandMode, OverrideMovesTheRootButNotTheResources)
{
    QTemporaryDir root;
    AppRun r = run_app(root.path(), {u"commands"_s, u"schema"_s}, /*with_override=*/true);
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.json["data"]["commands"].size(), 14u);
    EXPECT_TRUE(QFileInfo(root.filePath(u"elsewhere/output/openpose_3d"_s)).isDir());
    EXPECT_TRUE(QFileInfo(root.filePath(u"QRN resources/scenario_runs"_s)).isDir());
    EXPECT_FALSE(QFileInfo::exists(root.filePath(u"output"_s)));
    // The bootstrap writes its log below the override.
    EXPECT_TRUE(QFileInfo(root.filePath(u"elsewhere/QRN resources/logs/latest-bootstrap.log"_s)).isFile());
}

TEST(CommandMode, FailuresExitWithTwo)
{
    QTemporaryDir root;
    const std::pair<QStringList, std::string> cases[] = {
        {{u"cropper"_s, u"resize"_s}, "Unknown command."},
        {{u"settings"_s, u"get"_s}, "Missing required parameter(s): key. Accepted parameters: key."},
        {{u"settings"_s, u"get"_s, u"--key"_s, u""_s}, "Missing required parameter(s): key. Accepted parameters: key."},
        {{u"settings"_s, u"get"_s, u"--key"_s, u"openai_model"_s}, "This setting has been removed from Quorrin."},
    };
    for (const auto &[args, message] : cases) {
        AppRun r = run_app(root.path(), args);
        EXPECT_EQ(r.exit_code, 2) << message;
        EXPECT_EQ(r.json["message"], message);
        EXPECT_EQ(r.json["success"], false);
        EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    }
}

TEST(CommandMode, BrokenSettingsFileIsLeftAlone)
{
    QTemporaryDir root;
    const QString settings = root.filePath(u"QRN resources/config/settings.json"_s);
    test::write_file(settings, "{ not json");
    AppRun r = run_app(root.path(), {u"settings"_s, u"get"_s, u"--key"_s, u"window.height"_s});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.json["data"]["value"], 900);
    EXPECT_EQ(test::read_file(settings), QByteArray("{ not json"));
}

TEST(CommandMode, UncreatableFolderEndsInTheBootstrapCrashFile)
{
    QTemporaryDir root;
    test::write_file(root.filePath(u"output"_s), "a file where the output folder belongs");
    AppRun r = run_app(root.path(), {u"settings"_s, u"get"_s, u"--key"_s, u"window.width"_s});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.isEmpty());
    const QString logs = root.filePath(u"QRN resources/logs/"_s);
    const QByteArray crash = test::read_file(logs + u"latest-bootstrap-crash.log"_s);
    EXPECT_TRUE(crash.contains("quorrin::Error")) << crash.toStdString();
    EXPECT_TRUE(crash.contains("Could not create folder")) << crash.toStdString();
    const QByteArray boot = test::read_file(logs + u"latest-bootstrap.log"_s);
    EXPECT_TRUE(boot.contains("[BOOT] entrypoint started; preparing import path\n"));
    EXPECT_TRUE(boot.contains("[BOOT] calling app main\n"));
    EXPECT_TRUE(boot.trimmed().endsWith("[BOOT] fatal bootstrap exception follows"));
}

TEST(CommandMode, OldBootstrapLogsArePruned)
{
    QTemporaryDir root;
    const QString logs = root.filePath(u"QRN resources/logs/"_s);
    const std::pair<const char *, int> files[] = {{"old.log", -(4 * 3600 + 60)}, {"recent.log", -(4 * 3600 - 60)}};
    for (const auto &[name, age] : files) {
        test::write_file(logs + QString::fromUtf8(name), "x");
        QFile f(logs + QString::fromUtf8(name));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.setFileTime(QDateTime::currentDateTime().addSecs(age), QFileDevice::FileModificationTime);
    }
    QDir().mkpath(logs + u"sub"_s);
    run_app(root.path(), {u"commands"_s, u"schema"_s});
    EXPECT_FALSE(QFileInfo::exists(logs + u"old.log"_s));
    EXPECT_TRUE(QFileInfo::exists(logs + u"recent.log"_s));
    EXPECT_TRUE(QFileInfo(logs + u"sub"_s).isDir());
}

#ifndef _WIN32
TEST(CommandMode, AResultThatCannotBeWrittenIsAStartUpFailure)
{
    const struct {
        const char *name;
        std::function<void(QProcess &)> prepare;
    } cases[] = {
        {"full disk", [](QProcess &p) { p.setStandardOutputFile(u"/dev/full"_s); }},
        {"closed", [](QProcess &p) { p.setChildProcessModifier([] { ::close(STDOUT_FILENO); }); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        AppRun r = run_app(root.path(), {u"settings"_s, u"set"_s, u"--key"_s, u"window.width"_s, u"--value"_s, u"7"_s},
                           false, c.prepare);
        EXPECT_EQ(r.exit_code, 1);
        const QString logs = root.filePath(u"QRN resources/logs/"_s);
        const QByteArray crash = test::read_file(logs + u"latest-bootstrap-crash.log"_s);
        EXPECT_TRUE(crash.contains("Could not write the command result to standard output")) << crash.toStdString();
        // A closed stream is not taken over by a log file opened later: no result lands in a log.
        for (const QString &log : QDir(logs).entryList({u"*.log"_s}, QDir::Files))
            EXPECT_FALSE(test::read_file(logs + log).contains("\"updated_settings\"")) << log.toStdString();
    }
}

TEST(CommandMode, ArgumentsAndLongNamesLeaveStandardErrorEmpty)
{
    QTemporaryDir root;
    // A raw byte that is not UTF-8, passed by a shell exactly as a user's script would.
    AppRun key = run_app(root.path(), {}, false, [&](QProcess &p) {
        p.setProgram(u"/bin/sh"_s);
        p.setArguments(
            {u"-c"_s, u"exec \"$0\" settings get --key \"$(printf 'k\\377')\""_s, install_copy(root.path())});
    });
    EXPECT_EQ(key.exit_code, 0) << key.err.toStdString();
    EXPECT_EQ(key.json["data"]["key"], "k\xef\xbf\xbd");
    EXPECT_TRUE(key.err.isEmpty()) << key.err.toStdString();

    // A name as long as a file name may be: the save writes the file, with nothing on standard error.
    const QString name(240, u'n');
    AppRun save = run_app(root.path(), {u"scenarios"_s, u"save"_s, u"--name"_s, name});
    EXPECT_EQ(save.exit_code, 0) << save.out.toStdString();
    EXPECT_TRUE(save.err.isEmpty()) << save.err.toStdString();
    EXPECT_TRUE(QFileInfo(root.filePath(u"QRN resources/scenarios/"_s + name + u".json"_s)).isFile());
}
#endif
