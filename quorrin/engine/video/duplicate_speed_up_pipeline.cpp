/*
 * Turns a folder of mp4 clips into a longer numbered series, and undoes the numbering later. A run
 * reads its settings, numbers the clips or accepts the numbering a mapping file shows, then makes
 * crops, speed rounds and final copies, one ffmpeg call after another. Each output path enters the
 * run's record before its copy starts, and the clean-up after Stop works from that record alone.
 * The mapping file on disk links a run to a later revert: it has to exist before the first rename
 * and goes only after the last clip has its old name back.
 */
#include "quorrin/engine/video/duplicate_speed_up_pipeline.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/numbers.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/media/media.h"
#include "quorrin/engine/video/stoppable_run.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace quorrin::duplicate_speed_up {

namespace {

namespace key = keys::duplicate_speed_up;

constexpr NumberTolerance SETTING_NUMBERS{.text = true};

QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// Fixed notation with a decimal point whatever the system's language: 1.1 gives "1.100000". A
// decimal comma would be read by ffmpeg as the start of the next filter.
QString six(double value)
{
    return QString::number(value, 'f', 6);
}

// What a run has started writing, for the clean-up after Stop.
struct RunRecord {
    // Output paths in the order their copies were started. Numbered source clips and the mapping
    // file are not entered, so the clean-up after Stop leaves them in place.
    QStringList created;
};

void clean_up_after_stop(const RunRecord &record, const LogFn &log)
{
    const int removed = remove_created_files(record.created, log);
    log(u"Removed %1 generated file(s)."_s.arg(removed));
}

void write_mapping(const QString &path, const QString &text)
{
    // QSaveFile writes to a temporary file and puts it in place on commit(), so a failed write
    // leaves no half-written mapping under the real name.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
        throw Error(u"Could not write %1: %2"_s.arg(native(path), file.errorString()));
}

// Numbers the listed clips in list order and records the renaming. The mapping is written before the
// first rename, so a folder left half-renamed by a failure can still be reverted.
QStringList number_clips(const QString &folder, const QStringList &clips, const LogFn &log)
{
    std::vector<std::pair<QString, QString>> pairs;
    for (int i = 0; i < clips.size(); ++i) {
        const QString name = QFileInfo(clips[i]).fileName();
        pairs.emplace_back(name, numbered_name(i + 1, name));
    }
    write_mapping(folder + u'/' + qs(MAPPING_FILE_NAME), mapping_text(pairs));
    QStringList numbered;
    for (const auto &[source, target] : pairs) {
        const QString to = folder + u'/' + target;
        // QFile::rename does not overwrite: when the target name is taken it fails and the run
        // stops here, with the clips before this one already renamed.
        if (!QFile::rename(folder + u'/' + source, to))
            throw Error(u"Could not rename %1 to %2."_s.arg(source, target));
        numbered.append(to);
    }
    log(u"Numbered %1 clip(s)."_s.arg(numbered.size()));
    return numbered;
}

// Takes the place of number_clips() when the folder already has a mapping. The name pattern alone
// decides, so generated clips of an earlier run join the series too.
QStringList numbered_clips(const QString &folder)
{
    QStringList numbered;
    for (const QString &clip : list_mp4_files(folder)) {
        if (is_numbered_name(QFileInfo(clip).fileName()))
            numbered.append(clip);
    }
    return numbered;
}

RunOptions run_options(const LogFn &log, CancelFlag &cancel)
{
    RunOptions options;
    options.log = log;
    options.cancel = &cancel;
    options.timeout_seconds = COPY_TIMEOUT_SECONDS;
    return options;
}

QString run_steps(const ordered_json &section, CancelFlag &cancel, const LogFn &log, const ProgressFn &progress,
                  RunRecord &record)
{
    const DuplicateSpeedUpSettings settings = DuplicateSpeedUpSettings::from_section(section);
    const QStringList listed = list_mp4_files(settings.folder);
    if (listed.isEmpty())
        throw Error(no_clips_message(settings.folder));
    const QString folder = QDir::cleanPath(QFileInfo(settings.folder).absoluteFilePath());
    // The first clip's frame rate becomes the rate of every copy. It is read before the numbering,
    // which renames the files and leaves the paths in listed out of date.
    const double fps = get_video_info(listed.front()).fps;

    // A mapping file means the clips already carry their numbers. Numbering again would give names
    // like 001_001_a.mp4 and replace the source names in the mapping, which revert_folder needs.
    const QStringList numbered = QFileInfo::exists(folder + u'/' + qs(MAPPING_FILE_NAME))
                                     ? numbered_clips(folder)
                                     : number_clips(folder, listed, log);

    // The file name of the next output: its number follows the mp4 files present now.
    const auto next_output = [&](const QString &middle, const QString &clip) {
        // Counts every mp4 file in the folder, numbered or not: with five present the next name
        // starts with 006. The previous copy has to be finished by then, or its number would be
        // given out again.
        const int number = int(list_mp4_files(folder).size()) + 1;
        return folder + u'/' + numbered_name(number, middle + QFileInfo(clip).fileName());
    };
    // Every copy the run makes, for the bar: the two crops, the rounds, the final copies.
    const int duplicates = settings.duplicates;
    const int series_length = int(numbered.size()) + (numbered.isEmpty() ? 0 : 2);
    const int finals = final_clip_count(settings.final_count, series_length);
    // With 3 clips, 2 duplicates and a final count of 4, the series has 5 clips and the run 2 + 2
    // * 5 + 4 = 16 copies. The lower limit of 1 keeps the percentages from dividing by zero.
    const int copies = std::max(1, (numbered.isEmpty() ? 0 : 2) + std::max(0, duplicates) * series_length + finals);
    int copies_done = 0;
    const auto make_copy = [&](const QString &input, const QString &filter, const QString &output, double multiplier) {
        // Recorded before ffmpeg starts, so that Stop during this copy removes the partial file.
        record.created.append(output);
        RunOptions options = run_options(log, cancel);
        // ffmpeg's frame counter moves the bar through this copy's share of the run.
        options.progress = step_progress(progress, copies_done * 100 / copies, (copies_done + 1) * 100 / copies,
                                         u"Copy %1/%2"_s.arg(copies_done + 1).arg(copies));
        // The frames ffmpeg is expected to write, not those it reads: 10 s at 24 fps and
        // multiplier 1.25 make 192. The limits keep the divisor above zero and the total at least
        // 1.
        options.progress_total_frames =
            std::max(1LL, std::llround(get_video_info(input).duration * fps / std::max(0.01, multiplier)));
        run_process(copy_args(input, filter, output), options);
        ++copies_done;
    };

    QStringList series = numbered;
    if (!numbered.isEmpty()) {
        const struct {
            QString middle;
            QString clip;
        } crops[] = {{u"crop_first_"_s, numbered.front()}, {u"crop_last_"_s, numbered.back()}};
        for (const auto &c : crops) {
            // Here the series length gives the number: after three clips come
            // 004_crop_first_001_a.mp4 and 005_crop_last_003_c.mp4. Each crop is appended below,
            // so the next one counts on and both take part in the speed rounds.
            const QString output =
                folder + u'/' + numbered_name(int(series.size()) + 1, c.middle + QFileInfo(c.clip).fileName());
            log(u"Cropping %1"_s.arg(QFileInfo(c.clip).fileName()));
            make_copy(c.clip, crop_filter(settings.crop, fps), output, 1.0);
            series.append(output);
        }
    }

    const int total = std::max(1, duplicates * int(series.size()));
    int done = 0;
    for (int round = 1; round <= duplicates; ++round) {
        // Speeds grow by equal steps, not by compounding, because each round copies the series
        // clips and not the round before: a speed_up of 5 gives 1.05, 1.10, 1.15.
        const double multiplier = 1.0 + settings.speed_up * round / 100.0;
        for (const QString &clip : series) {
            ++done;
            const QString output = next_output(u"dup%1_"_s.arg(round), clip);
            log(u"Speed %1 x%2"_s.arg(QFileInfo(clip).fileName(), QString::number(multiplier, 'f', 3)));
            make_copy(clip, speed_filter(multiplier, fps), output, multiplier);
            progress(copies_done * 100 / copies, u"Duplicate %1/%2"_s.arg(done).arg(total));
        }
    }

    const double multiplier = final_multiplier(settings.final_speed);
    // finals is at most series_length, which equals series.size() once the crops are in, so the
    // index stays in range.
    for (int i = 0; i < finals; ++i) {
        const QString &clip = series[i];
        const QString output = next_output(u"final_"_s, clip);
        log(u"Speed %1 x%2"_s.arg(QFileInfo(clip).fileName(), QString::number(multiplier, 'f', 3)));
        make_copy(clip, speed_filter(multiplier, fps), output, multiplier);
    }
    return u"Duplicate Speed Up complete."_s;
}

} // namespace

DuplicateSpeedUpSettings DuplicateSpeedUpSettings::from_section(const ordered_json &section_in)
{
    const ordered_json section = section_in.is_object() ? section_in : ordered_json::object();
    const auto number = [&](SettingKey k) {
        if (const auto it = section.find(k.name); it != section.end()) {
            if (const std::optional<int> value = json_int(*it, SETTING_NUMBERS))
                return *value;
        }
        return json_int(default_setting(k)).value_or(0);
    };
    DuplicateSpeedUpSettings s;
    if (const auto it = section.find(key::FOLDER_PATH.name); it != section.end() && it->is_string())
        s.folder = qs(it->get_ref<const std::string &>()).trimmed();
    s.duplicates = number(key::DUPLICATES);
    s.speed_up = number(key::SPEED_UP);
    s.final_count = number(key::FINAL);
    s.final_speed = number(key::FINAL_SPEED);

    const auto crop_it = section.find(key::CROP.name);
    // The default crop is used only when the stored value is missing or is no object. Inside a
    // stored object, a side that is missing or unreadable becomes 0, not its default.
    const ordered_json crop = crop_it != section.end() && crop_it->is_object() ? *crop_it : default_setting(key::CROP);
    const auto side = [&](const char *name) {
        const auto it = crop.find(name);
        return it != crop.end() ? json_int(*it, SETTING_NUMBERS).value_or(0) : 0;
    };
    s.crop = {.top = side("top"), .bottom = side("bottom"), .left = side("left"), .right = side("right")};
    return s;
}

QStringList list_mp4_files(const QString &folder)
{
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return {};
    QStringList clips;
    for (const QFileInfo &entry : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name)) {
        if (entry.isFile() && entry.fileName().endsWith(u".mp4"_s, Qt::CaseInsensitive))
            clips.append(QDir::cleanPath(entry.absoluteFilePath()));
    }
    // Puts "a.mp4" before "B.mp4". Being stable, the sort leaves names that differ only in letter
    // case in the order of the folder listing.
    std::stable_sort(clips.begin(), clips.end(), [](const QString &a, const QString &b) {
        return QFileInfo(a).fileName().toLower() < QFileInfo(b).fileName().toLower();
    });
    return clips;
}

QString no_clips_message(const QString &folder)
{
    if (!folder.isEmpty() && !QFileInfo(folder).isDir())
        return u"Folder not found: "_s + QDir::toNativeSeparators(folder);
    return u"No mp4 files found."_s;
}

QString numbered_name(int number, const QString &name)
{
    // Three is a minimum width, so 1000 stays "1000". The name is filled in last, so a "%1" inside
    // it is kept as it is.
    return u"%1_%2"_s.arg(number, 3, 10, QChar(u'0')).arg(name);
}

bool is_numbered_name(const QString &file_name)
{
    static const QRegularExpression pattern(u"^[0-9]{3,}_.*\\.mp4$"_s,
                                            QRegularExpression::CaseInsensitiveOption |
                                                QRegularExpression::DotMatchesEverythingOption);
    return pattern.match(file_name).hasMatch();
}

QString crop_filter(const CropPercent &crop, double fps)
{
    const double t = crop.top / 100.0;
    const double b = crop.bottom / 100.0;
    const double l = crop.left / 100.0;
    const double r = crop.right / 100.0;
    // Left 60 and right 50 would keep -0.1 of the width; the limit makes it 0.1.
    const double width_factor = std::max(0.1, 1.0 - l - r);
    const double height_factor = std::max(0.1, 1.0 - t - b);
    return u"crop=iw*%1:ih*%2:iw*%3:ih*%4,fps=%5"_s.arg(six(width_factor), six(height_factor), six(l), six(t),
                                                        six(fps));
}

QString speed_filter(double multiplier, double fps)
{
    return u"setpts=PTS/%1,fps=%2"_s.arg(six(multiplier), six(fps));
}

QStringList copy_args(const QString &input, const QString &filter, const QString &output)
{
    return ffmpeg_args("-y", "-i", input, "-vf", filter, "-an", "-c:v", "libx264", "-preset", "veryfast", "-crf", "18",
                       output);
}

int final_clip_count(int final_count, int series_length)
{
    // For a series of 5, a count of 3 gives 3, 9 gives 5, -2 gives 3 and -7 gives 0.
    if (final_count >= 0)
        return std::min(final_count, series_length);
    return std::max(0, series_length + final_count);
}

double final_multiplier(int final_speed)
{
    return std::max(1, final_speed) / 100.0;
}

QString mapping_text(const std::vector<std::pair<QString, QString>> &pairs)
{
    QString text;
    for (const auto &[source, numbered] : pairs)
        text += source + u'|' + numbered + u'\n';
    return text;
}

std::vector<std::pair<QString, QString>> parse_mapping(const QString &text)
{
    std::vector<std::pair<QString, QString>> pairs;
    for (QString line : text.split(u'\n')) {
        // A mapping saved with CRLF line ends would otherwise leave a CR on each numbered name,
        // which would then match no file.
        if (line.endsWith(u'\r'))
            line.chop(1);
        const qsizetype bar = line.indexOf(u'|');
        if (bar >= 0)
            pairs.emplace_back(line.left(bar), line.mid(bar + 1));
    }
    return pairs;
}

QString run_pipeline(const ordered_json &section, CancelFlag &cancel, const LogFn &log_fn,
                     const ProgressFn &progress_fn)
{
    // Declared outside the steps, so that the clean-up still sees every path recorded before the
    // run was broken off.
    RunRecord record;
    return run_stoppable(
        cancel, log_fn, progress_fn,
        [&](const LogFn &log, const ProgressFn &progress) { return run_steps(section, cancel, log, progress, record); },
        [&](const LogFn &log) { clean_up_after_stop(record, log); });
}

QString revert_folder(const QString &folder_text)
{
    const QString folder = folder_text.trimmed();
    const QString mapping_path = folder + u'/' + qs(MAPPING_FILE_NAME);
    if (folder.isEmpty() || !QFileInfo(mapping_path).isFile())
        return u"No mapping file found."_s;

    QFile file(mapping_path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(u"Could not read %1: %2"_s.arg(native(mapping_path), file.errorString()));
    const auto pairs = parse_mapping(QString::fromUtf8(file.readAll()));
    file.close();

    // The names the mapping vouches for: these are source clips and must survive the deletion
    // below. That deletion has to run before the renaming back, because a source clip first called
    // 123_trip.mp4 would look like a generated one as soon as it had its old name again.
    QSet<QString> numbered_names;
    for (const auto &pair : pairs)
        numbered_names.insert(pair.second);
    // Only what this tool generates goes: a file of any other name (a clip added after numbering, the
    // user's own merged video) is not ours to delete.
    for (const QString &clip : list_mp4_files(folder)) {
        const QString name = QFileInfo(clip).fileName();
        if (is_numbered_name(name) && !numbered_names.contains(name) && !QFile::remove(clip))
            throw Error(u"Could not delete %1."_s.arg(native(clip)));
    }
    for (const auto &[source, numbered] : pairs) {
        const QString from = folder + u'/' + numbered;
        if (QFileInfo::exists(from) && !QFile::rename(from, folder + u'/' + source))
            throw Error(u"Could not rename %1 back to %2."_s.arg(numbered, source));
    }
    // Goes last, so that after a failure above the mapping is still there for another try; clips
    // already renamed back are then skipped, as their numbered names no longer exist.
    if (!QFile::remove(mapping_path))
        throw Error(u"Could not delete %1."_s.arg(native(mapping_path)));
    return u"Revert complete."_s;
}

} // namespace quorrin::duplicate_speed_up
