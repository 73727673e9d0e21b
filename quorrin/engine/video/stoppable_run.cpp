/*
 * Lets the cancel flag, not the kind of exception, decide whether a run's files are taken back;
 * the deletion carries on past a file that will not go.
 */
#include "quorrin/engine/video/stoppable_run.h"

#include "quorrin/engine/media/media.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace quorrin {

QString run_stoppable(CancelFlag &cancel, const LogFn &log_fn, const ProgressFn &progress_fn,
                      const std::function<QString(const LogFn &, const ProgressFn &)> &steps,
                      const std::function<void(const LogFn &)> &clean_up)
{
    const LogFn log = log_fn ? log_fn : LogFn([](const QString &) {});
    const ProgressFn progress = progress_fn ? progress_fn : ProgressFn([](int, const QString &) {});
    try {
        QString result = steps(log, progress);
        // Throwing inside the try sends a run stopped after its last step through the handler
        // below, so its files go too.
        if (cancel.is_set())
            throw MediaError(u"Process cancelled."_s);
        return result;
    } catch (...) {
        if (cancel.is_set())
            clean_up(log);
        throw;
    }
}

int remove_created_files(const QStringList &created, const LogFn &log)
{
    int removed = 0;
    for (const QString &path : created) {
        const QFileInfo info(path);
        // exists() follows links and is false for a dangling one, hence the second test; a path
        // never written is skipped silently.
        if (!info.exists() && !info.isSymLink())
            continue;
        if (QFile::remove(path))
            ++removed;
        else if (log)
            log(u"WARN: could not delete %1"_s.arg(QDir::toNativeSeparators(path)));
    }
    return removed;
}

} // namespace quorrin
