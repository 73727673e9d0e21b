// The run's clip folder for Encode Merge (write_run_clips in scenario_runner.h): hard links to (or
// copies of) the run's clips, numbered in scenario order, in OUTPUT_DIR/scenarios/joined/<run folder>.
#include "quorrin/engine/scenarios/runner_internal.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <filesystem>
#include <system_error>

using namespace Qt::StringLiterals;

namespace quorrin::runner {

namespace {

// Links path to target (a hard link where the file system allows one, else a copy); target does not exist.
void link_or_copy(const QString &path, const QString &target)
{
    std::error_code error;
    std::filesystem::create_hard_link(std::filesystem::path(path.toStdU16String()),
                                      std::filesystem::path(target.toStdU16String()), error);
    if (!error)
        return;
    if (!QFile::copy(path, target))
        throw Error(u"Could not copy %1 to %2"_s.arg(native(path), native(target)));
}

} // namespace

} // namespace quorrin::runner

namespace quorrin {

QString run_clips_folder(const QString &run_folder)
{
    return QDir(paths().output_dir).filePath(u"scenarios/joined/"_s + QFileInfo(run_folder).fileName());
}

QString write_run_clips(const QString &run_folder, const std::vector<ScenarioEventResult> &results)
{
    QStringList clips;
    for (const ScenarioEventResult &result : results) {
        const QString clip =
            result.represented_by_joined_output ? result.joined_output_path : result.primary_video_path;
        if (!clip.isEmpty() && !clips.contains(clip))
            clips << clip;
    }
    const QString folder = run_clips_folder(run_folder);
    if (!QDir().mkpath(folder))
        throw Error(u"Could not create the folder %1"_s.arg(runner::native(folder)));
    // A resumed run may have written the folder before, with clips since rendered again under other
    // names: only this attempt's clips stay. (Encode Merge writes here only after the run is complete,
    // and a complete run is never resumed.)
    static const QRegularExpression numbered(u"^\\d{2,}_"_s);
    for (const QFileInfo &earlier : QDir(folder).entryInfoList(QDir::Files)) {
        if (numbered.match(earlier.fileName()).hasMatch())
            QFile::remove(earlier.filePath());
    }
    // Encode Merge sorts its clips by file name: the number keeps the scenario's order.
    const int digits = std::max(2, int(QString::number(clips.size()).size()));
    for (qsizetype i = 0; i < clips.size(); ++i) {
        const QString name =
            u"%1_%2"_s.arg(qlonglong(i + 1), digits, 10, QChar(u'0')).arg(QFileInfo(clips[i]).fileName());
        runner::link_or_copy(clips[i], QDir(folder).filePath(name));
    }
    return runner::native(folder);
}

} // namespace quorrin
