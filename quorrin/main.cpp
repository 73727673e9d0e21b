// Entry point of Quorrin-App: the bootstrap. It prunes and writes the bootstrap log beside the other
// logs, runs the start-up procedure, and turns any failure that escapes it into
// "latest-bootstrap-crash.log" and exit code 1, which the launcher points the user to.

#include "quorrin/engine/core/debug.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/logging_setup.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/platform/system.h"
#include "quorrin/gui/app/app.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <exception>

using namespace Qt::StringLiterals;

namespace {

QString bootstrap_log_dir()
{
    const QString dir = quorrin::bootstrap_resources_dir() + u"/logs"_s;
    QDir().mkpath(dir);
    return dir;
}

void boot_line(const QString &message)
{
    QFile file(bootstrap_log_dir() + u"/latest-bootstrap.log"_s);
    if (!file.open(QIODevice::Append | QIODevice::WriteOnly))
        return;
    const QString stamp = QDateTime::currentDateTime().toString(u"yyyy-MM-dd HH:mm:ss"_s);
    file.write((stamp + u" [BOOT] "_s + message + u'\n').toUtf8());
}

int report_fatal(const std::string &description, bool to_stderr)
{
    boot_line(u"fatal bootstrap exception follows"_s);
    QFile crash(bootstrap_log_dir() + u"/latest-bootstrap-crash.log"_s);
    if (crash.open(QIODevice::WriteOnly | QIODevice::Truncate))
        crash.write(QByteArray::fromStdString(description));
    if (to_stderr)
        std::fprintf(stderr, "%s\n", description.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    quorrin::platform::reserve_standard_streams();
    try {
        quorrin::prune_folder(bootstrap_log_dir(), std::chrono::hours(4));
        boot_line(u"entrypoint started; preparing import path"_s);
        // The application's code is linked in; there is no search path to prepare.
        boot_line(u"importing quorrin.app.main"_s);
        boot_line(u"calling app main"_s);
        return quorrin::app_main(argc, argv);
    } catch (...) {
        // Once the failure hooks are installed the failure also goes to the session and debug logs
        // and "latest-crash.log" (and standard error), like any other failure nothing caught on the
        // main thread.
        const bool hooks = quorrin::exception_logging_installed();
        const int code = report_fatal(quorrin::describe_current_exception(), !hooks);
        if (hooks)
            quorrin::record_uncaught_exception("main thread", std::current_exception());
        return code;
    }
}
