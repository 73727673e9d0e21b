#include "quorrin/gui/app/app.h"

#include "quorrin/engine/commands/commands.h"
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/debug.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/logging_setup.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/platform/system.h"
#include "quorrin/gui/shell/event_guard.h"
#include "quorrin/gui/shell/main_window.h"
#include "quorrin/gui/shell/theme.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace quorrin {

namespace {

int run_command(const std::vector<std::string> &args, StepLogger &steps)
{
    // The result document is the only thing command mode prints; Qt's own notes go to the log.
    route_qt_messages_to_log();
    steps.step("starting command import", "parse CLI command");
    const auto command = parse_cli_args(args);
    SettingsStore store;
    const CommandResult result = execute_command(store, command->section, command->action, command->parameters);
    const std::string text = result.to_json() + "\n";
    // The printed result is the command's only answer: when it cannot be delivered (a full disk, a
    // closed stream) the run failed, whatever the command did, and the bootstrap records it.
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    const bool flushed = std::fflush(stdout) == 0;
    if (!written || !flushed || std::ferror(stdout)) {
        const int error = errno;
        throw Error("Could not write the command result to standard output: " +
                    (error ? std::generic_category().message(error) : std::string("write failed")));
    }
    return result.success ? 0 : 2;
}

int run_window(int &argc, char **argv, const std::shared_ptr<spdlog::logger> &logger, StepLogger &steps)
{
    steps.step("resource directories ready", "create QApplication");
    // No OpenGL here: the pose tab's web view makes the shared OpenGL context it needs when its module
    // is first loaded (see openpose_3d.cpp).
    GuardedApplication app(argc, argv);
    steps.step("QApplication created", "apply app metadata and theme");
    QApplication::setApplicationName(QString::fromUtf8(APP_NAME));
    QApplication::setApplicationVersion(QString::fromUtf8(APP_VERSION));
    QApplication::setOrganizationName(QString::fromUtf8(APP_ORGANIZATION));
    apply_theme(app);
    steps.step("theme applied", "load settings");
    SettingsStore store;
    steps.step("settings loaded", "import main window");
    steps.step("main window imported", "create main window");
    MainWindow window(store, logger);
    steps.step("main window created", "show main window");
    window.show();
    QApplication::processEvents();
    signal_launcher_ready();
    steps.step("main window shown", "enter Qt event loop");
    const int exit_code = QApplication::exec();
    // Jobs still running are background work: the process ends without waiting for them.
    exit_now_if_jobs_running(exit_code);
    return exit_code;
}

} // namespace

int app_main(int argc, char **argv)
{
    const std::vector<std::string> args = platform::utf8_arguments(argc, argv);
    ensure_resource_dirs();
    auto logger = configure_logging();
    StepLogger steps(logger);
    install_exception_logging(logger, paths().log_dir);
    if (args.size() >= 3)
        return run_command(args, steps);
    return run_window(argc, argv, logger, steps);
}

} // namespace quorrin
