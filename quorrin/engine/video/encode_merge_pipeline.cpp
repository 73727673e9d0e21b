/*
 * Turns a folder of mp4 clips into one video: each clip is encoded to the same size and frame
 * rate, a logo and title may be laid over the first, the results are joined with cross-fades, and
 * a song can be put under them. run_pipeline() runs run_steps() through run_stoppable(), and the
 * RunRecord they share tells the clean-up what to remove. Settings, clip choice and probes are
 * dealt with before the first folder is made. After that each step reads what the step before it
 * wrote, so their order is fixed.
 */
#include "quorrin/engine/video/encode_merge_pipeline.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/file_names.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/input_checks.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/core/resources.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/video/brand_overlays.h"
#include "quorrin/engine/video/stoppable_run.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <climits>
#include <cmath>

using namespace Qt::StringLiterals;

namespace quorrin::encode_merge {

namespace {

// Also the last resort on other systems, when title_font_file() finds neither a listed font nor a
// fontconfig match.
constexpr auto WINDOWS_TITLE_FONT = "C:/Windows/Fonts/times.ttf";

// For log lines, error texts and the returned path; the paths the steps build keep forward
// slashes.
QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// QString::number() ignores the system locale, so 0.5 gives 0.500000. A decimal comma would break
// a graph, where a comma separates two filters.
QString six(double value)
{
    return QString::number(value, 'f', 6);
}

// The identity of a file for comparing paths from different sources: absolute, links resolved where
// the file exists, letter case ignored (the application's home is Windows).
QString resolved_key(const QString &path)
{
    const QFileInfo info(path);
    QString resolved = info.canonicalFilePath();
    // canonicalFilePath() is empty for a file that does not exist; without this fallback all
    // missing files would share one key.
    if (resolved.isEmpty())
        resolved = QDir::cleanPath(info.absoluteFilePath());
    return resolved.toLower();
}

// The sort is stable, so names that differ only in letter case keep the order the list came in
// with.
void sort_by_file_name(QStringList &files)
{
    std::stable_sort(files.begin(), files.end(), [](const QString &a, const QString &b) {
        return QFileInfo(a).fileName().toLower() < QFileInfo(b).fileName().toLower();
    });
}

// The output path must come last, because ffmpeg applies the options before it to that file.
// yuv420p needs an even width and height, which is why the settings check asks for even numbers.
// "-an" drops the clips' own sound, so music can only come in through add_audio().
QStringList x264_output_args(const QString &output)
{
    return {u"-c:v"_s,     u"libx264"_s, u"-preset"_s,   u"medium"_s,     u"-crf"_s, u"18"_s,
            u"-pix_fmt"_s, u"yuv420p"_s, u"-movflags"_s, u"+faststart"_s, u"-an"_s,  output};
}

// The options hold a pointer to the cancel flag, which therefore has to outlive the process run.
// Progress is passed on only with a callback and a positive total, as a share of zero frames
// cannot be worked out.
RunOptions run_options(const LogFn &log, CancelFlag &cancel, int timeout_seconds, const ProgressFn &progress = {},
                       long long total_frames = 0)
{
    RunOptions options;
    options.log = log;
    options.cancel = &cancel;
    options.timeout_seconds = timeout_seconds;
    if (progress && total_frames > 0) {
        options.progress = progress;
        options.progress_total_frames = total_frames;
    }
    return options;
}

// Frames of a video of duration seconds at fps, at least 1: the total ffmpeg's frame counter runs to.
long long frames_for(double duration, int fps)
{
    // A clip of 0.01 s at 30 fps rounds to 0 frames; raised to 1 it still passes the total_frames
    // > 0 test in run_options().
    return std::max(1LL, std::llround(duration * std::max(1, fps)));
}

// The first problem of a whole settings record, as first_problem() describes it.
std::optional<QString> settings_problem(const EncodeMergeSettings &settings)
{
    InputChecks checks;
    const QString source = settings.source_folder.trimmed();
    checks.require(!source.isEmpty() && QFileInfo(source).isDir(), u"Select a valid source folder."_s)
        .require(settings.title.trimmed().size() >= 3, u"Title must be at least 3 characters."_s)
        .positive_even(u"Width"_s, settings.width)
        .positive_even(u"Height"_s, settings.height)
        .positive(u"FPS"_s, settings.fps);
    // The folder is listed only once the checks above have passed: QDir takes an empty path as the
    // current folder, and the tool's own outputs are recognised by the title.
    if (!checks.failed())
        checks.require(!without_own_outputs(list_source_clips(source), settings.title.trimmed()).isEmpty(),
                       u"No mp4 files found in source folder."_s);
    const QString audio = settings.audio_path.trimmed();
    // An empty field is valid and means a merge without music.
    checks.require(audio.isEmpty() || QFileInfo(audio).isFile(),
                   u"Select a valid audio file or clear the Audio file field."_s);
    if (checks.failed())
        return checks.problem();
    return std::nullopt;
}

// What a run has written so far, for the clean-up after Stop.
struct RunRecord {
    QStringList created; // every file the run has started, or is about to start, writing
    // Stays empty until run_steps() has the folder in place; both clean-up paths skip it while it
    // is empty.
    QString encoded_dir;

    void add(const QString &path)
    {
        // A path recorded twice is kept once, so the clean-up does not try to remove the same file
        // again.
        if (!created.contains(path))
            created.append(path);
    }
};

void clean_up_after_stop(const RunRecord &record, const LogFn &log)
{
    // The files go first: rmdir below can only succeed once this run's clips are out of the
    // folder.
    const int removed = remove_created_files(record.created, log);
    // rmdir only removes an empty folder: a folder that still holds files (an earlier run's clips
    // reused today, say) stays.
    if (!record.encoded_dir.isEmpty() && QFileInfo(record.encoded_dir).isDir())
        QDir().rmdir(record.encoded_dir);
    log(u"Removed %1 generated file(s)."_s.arg(removed));
}

// Lays the logo and the title over the first encoded clip, which already has the final size and
// frame rate, and returns the new file. Returns nothing for brand None or when the logo is not
// found; the caller then merges the encoded clips as they are. A failing ffmpeg run is not turned
// into "no intro" here: its exception ends the run.
std::optional<QString> make_intro_clip(const QString &first_encoded, const QString &encoded_dir, const QString &brand,
                                       const QString &title, int width, int height, CancelFlag &cancel,
                                       const LogFn &log, const ProgressFn &progress, RunRecord &record)
{
    if (brand == QLatin1StringView(BRAND_NONE)) {
        log(u"Brand None selected: merging encoded clips as-is."_s);
        return std::nullopt;
    }
    // The built-in brand's logo, whatever brand is chosen.
    const QString overlays = ResourceLocator().overlays_dir();
    const std::optional<QString> found = brand::brand_files(overlays, qs(brand::ZELMARK)).logo;
    // The path put together here only gives the warning below something to show; past that check
    // logo is the file brand_files() found.
    const QString logo = found.value_or(overlays + u'/' + qs(brand::ZELMARK_LOGO_FILE));
    if (!found) {
        log(u"WARN: overlay not found for %1: %2. Merging without intro overlay."_s.arg(brand, native(logo)));
        return std::nullopt;
    }
    const QSize logo_size = brand::overlay_image_size(logo);

    // The brand is a setting and ends up in a file name: keep it from naming another folder.
    const QString intro =
        encoded_dir + u'/' + qs(INTRO_FILE_PREFIX) + safe_name(brand) + u'_' + QFileInfo(first_encoded).fileName();
    const QString graph = intro_filter_graph(intro_geometry(logo_size, width, height), title, title_font_file());

    // Recorded before ffmpeg starts, so that Stop during this step removes the partial file as well.
    record.add(intro);
    log(u"Adding %1 overlay/title to first clip"_s.arg(brand));
    QStringList args = ffmpeg_args("-y", "-i", first_encoded, "-i", logo, "-filter_complex", graph, "-map", "[outv]");
    args += x264_output_args(intro);
    // The intro is as long as the first encoded clip; its frame count drives the step's progress.
    const long long frames = progress ? get_video_info(first_encoded).total_frames : 0;
    run_process(args, run_options(log, cancel, CLIP_TIMEOUT_SECONDS, progress, frames));
    return intro;
}

// Does the whole job and returns the final path. It throws on the first problem and cleans nothing
// up itself: whatever it creates goes into record, which the caller acts on.
QString run_steps(const ordered_json &section_in, CancelFlag &cancel, const LogFn &log, const ProgressFn &progress,
                  RunRecord &record)
{
    const EncodeMergeSettings settings = EncodeMergeSettings::from_section(section_in);

    // Everything the user can get wrong is refused here, before any folder is made or ffmpeg runs.
    if (const std::optional<QString> problem = settings_problem(settings))
        throw Error(*problem);
    // Made absolute once, so that the paths built from it do not depend on the program's current
    // folder.
    const QString source = QDir::cleanPath(QFileInfo(settings.source_folder.trimmed()).absoluteFilePath());
    const QString title = settings.title.trimmed();
    const int width = settings.width;
    const int height = settings.height;
    const int fps = settings.fps;
    // Negative values count as 0. For the cross-fade that still means the shortest fade of
    // crossfade_seconds(), not a hard cut.
    const int cross_x = std::max(0, settings.cross_x);
    const int truncate = std::max(0, settings.truncate);

    QStringList left_out;
    const QStringList clips =
        scenario_preferred_files(without_own_outputs(list_source_clips(source), title, &left_out), log);
    // settings_problem() has already found a clip, but this is a second listing and the folder may
    // have changed since. encoded.first() further down needs at least one.
    if (clips.isEmpty())
        throw Error(u"No mp4 files found in source folder."_s);
    log(u"Source: %1"_s.arg(native(source)));
    if (!left_out.isEmpty())
        log(u"Left out this tool's own output (not a source clip): %1"_s.arg(left_out.join(u", "_s)));
    log(u"Found %1 mp4 file(s)."_s.arg(clips.size()));

    const QString audio_text = settings.audio_path.trimmed();
    const bool has_audio = !audio_text.isEmpty();

    // Every input is read by ffprobe before anything is written: a damaged clip or a song that is no
    // audio is named with ffprobe's reason now, not as an exit code halfway through the run.
    log(u"Checking %1 clip(s)."_s.arg(clips.size()));
    // The encoding loop reads probes[i] as the data of clips[i], so clips must not be reordered or
    // filtered after this line.
    const std::vector<VideoInfo> probes = check_video_inputs(clips, &cancel);
    if (has_audio && !get_video_info(audio_text).has_audio)
        throw MediaError(u"Could not read %1: it holds no audio stream"_s.arg(QFileInfo(audio_text).fileName()));

    const QString encoded_dir = source + u'/' + encoded_folder_name(QDate::currentDate(), width, height, fps);
    if (!QDir().mkpath(encoded_dir) || !QFileInfo(encoded_dir).isDir())
        throw Error(u"Could not create folder: %1"_s.arg(native(encoded_dir)));
    record.encoded_dir = encoded_dir;

    QStringList encoded;
    const qsizetype count = clips.size();
    for (qsizetype i = 0; i < count; ++i) {
        const QString &clip = clips[i];
        const QString target = encoded_dir + u'/' + QFileInfo(clip).fileName();
        // Recorded ahead of the encode, so a half-written clip is known to the clean-up. A file of
        // this name from an earlier run in the same folder is overwritten and then counts as this
        // run's.
        record.add(target);
        log(u"Encoding %1"_s.arg(QFileInfo(clip).fileName()));
        // ffmpeg's frame counter moves the bar through this clip's share of 0..50.
        const qsizetype number = i + 1;
        // With three clips the second one moves the bar from 16 to 33 (1 * 50 / 3 and 2 * 50 / 3,
        // cut to whole numbers), and the last one ends at exactly 50.
        run_process(clip_encode_args(clip, target, width, height, fps, truncate),
                    run_options(log, cancel, CLIP_TIMEOUT_SECONDS,
                                step_progress(progress, int(i * 50 / count), int(number * 50 / count),
                                              u"Encoding %1/%2"_s.arg(number).arg(count)),
                                frames_for(probes[size_t(i)].duration, fps)));
        encoded.append(target);
        progress(int(number * 50 / count), u"Encoded %1/%2"_s.arg(number).arg(count));
    }

    const QString &brand = settings.brand;
    const QString final_output = source + u'/' + safe_name(title) + u".mp4"_s;
    // The steps after the encodes report ffmpeg's frame counter inside their share of 50..95, so a
    // long merge moves instead of sitting at 50 %.
    const int merge_from = 55;
    // With music the merge stops at 85 and leaves 85 to 95 to add_audio(); without it the merge
    // fills the whole stretch up to the verification.
    const int merge_to = has_audio ? 85 : 95;
    progress(50, u"Adding intro"_s);
    const std::optional<QString> intro =
        make_intro_clip(encoded.first(), encoded_dir, brand, title, width, height, cancel, log,
                        step_progress(progress, 50, merge_from, u"Adding intro"_s), record);

    QStringList to_merge;
    if (!intro) {
        to_merge = encoded;
    } else if (settings.brand_intro_mode == QLatin1StringView(INTRO_DUPLICATE_FIRST)) {
        to_merge = QStringList{*intro} + encoded;
    } else {
        to_merge = QStringList{*intro} + encoded.mid(1);
    }

    // With music the merge is a working file in a private folder of this run, gone when the run
    // ends however it ends; only the step that adds the music writes the final file.
    std::optional<QTemporaryDir> work;
    if (has_audio)
        work.emplace(make_work_dir());
    const QString merged = has_audio ? work->filePath(safe_name(title) + u".noaudio.mp4"_s) : final_output;

    // The final file is recorded only when ffmpeg is about to replace it: a Stop before that
    // point leaves a file of the same name from an earlier run alone.
    if (!has_audio)
        record.add(final_output);
    progress(merge_from, u"Merging"_s);
    merge_files(to_merge, merged, fps, cross_x, brand, cancel, log,
                step_progress(progress, merge_from, merge_to, u"Merging"_s));

    if (has_audio) {
        record.add(final_output);
        progress(merge_to, u"Adding audio"_s);
        add_audio(merged, audio_text, final_output, cancel, log,
                  step_progress(progress, merge_to, 95, u"Adding audio"_s));
    }

    // Verification.
    progress(95, u"Verifying final output"_s);
    // Throws when the file is not as ordered, so 100 % is reported only for a result that passed.
    verify_final_output(final_output, width, height, fps, has_audio, log);
    progress(100, u"Merged %1"_s.arg(brand));
    return native(final_output);
}

} // namespace

// The match is exact, letter case included. The result points into the constant table, so the
// caller must not free it; an unknown name gives null.
const WigglePreset *find_wiggle_preset(const QString &name)
{
    for (const WigglePreset &preset : WIGGLE_PRESETS) {
        if (name == qs(preset.name))
            return &preset;
    }
    return nullptr;
}

QStringList wiggle_modes()
{
    return {u"Flow"_s, u"Scatter"_s};
}

// The custom entry comes first, then the presets in table order.
QStringList wiggle_preset_names()
{
    QStringList names{qs(PRESET_CUSTOM)};
    for (const WigglePreset &preset : WIGGLE_PRESETS)
        names.append(qs(preset.name));
    return names;
}

QStringList brand_choices()
{
    return {qs(BRAND_NONE), qs(BRAND_ZELMARK)};
}

// run_steps() tests only for the duplicate mode; any other text in the setting, even one not in
// this list, acts as the overlay mode.
QStringList intro_modes()
{
    return {qs(INTRO_OVERLAY_FIRST), qs(INTRO_DUPLICATE_FIRST)};
}

// Reads the record without judging it: ranges, folders and the title's length are left to
// settings_problem(), and texts are not trimmed here. Anything that is not a JSON object is read
// as an empty section, so every value takes its fallback.
EncodeMergeSettings EncodeMergeSettings::from_section(const ordered_json &section_in)
{
    namespace key = keys::encode_merge;
    const ordered_json section = section_in.is_object() ? section_in : ordered_json::object();
    // A missing key and an explicit null both give the fallback.
    const auto text = [&](SettingKey k, const ordered_json &fallback) {
        const auto it = section.find(k.name);
        return json_text(it != section.end() && !it->is_null() ? *it : fallback);
    };
    const auto number = [&](SettingKey k) {
        const auto it = section.find(k.name);
        // Only a missing key takes the default. A value that is present but unusable throws below,
        // so a run does not go ahead with a size or frame rate the user did not enter.
        if (it == section.end())
            return json_int(default_setting(k)).value_or(0);
        const std::optional<int> value = json_int(*it, SETTING_NUMBERS);
        if (!value)
            throw Error(u"The Encode Merge setting %1 is not a whole number: %2"_s.arg(qs(k.name), qs(it->dump())));
        return *value;
    };
    EncodeMergeSettings s;
    s.source_folder = text(key::SOURCE_FOLDER, default_setting(key::SOURCE_FOLDER));
    s.audio_path = text(key::AUDIO_PATH, default_setting(key::AUDIO_PATH));
    s.title = text(key::TITLE, default_setting(key::TITLE));
    // A section without a brand at all (a hand-made one) is branded: only an explicit "None" skips it.
    s.brand = text(key::BRAND, BRAND_ZELMARK);
    s.brand_intro_mode = text(key::BRAND_INTRO_MODE, default_setting(key::BRAND_INTRO_MODE));
    s.width = number(key::WIDTH);
    s.height = number(key::HEIGHT);
    s.fps = number(key::FPS);
    s.cross_x = number(key::CROSS_X);
    s.truncate = number(key::TRUNCATE);
    return s;
}

// The final video is written into the source folder itself, so without this filter a second run
// would merge the first run's result as one more clip. Where safe_name() leaves the title Trip
// unchanged, trip.mp4 and Trip.noaudio.mp4 are both dropped, as is any name with the intro prefix.
// The dropped file names, without their folders, are appended to left_out when it is given.
QStringList without_own_outputs(const QStringList &clips, const QString &title, QStringList *left_out)
{
    const QString final_name = safe_name(title.trimmed());
    const QString final_file = (final_name + u".mp4"_s).toLower();
    const QString no_audio_file = (final_name + u".noaudio.mp4"_s).toLower();
    const QString intro_prefix = qs(INTRO_FILE_PREFIX).toLower();
    QStringList kept;
    for (const QString &clip : clips) {
        const QString name = QFileInfo(clip).fileName();
        const QString lower = name.toLower();
        if (lower == final_file || lower == no_audio_file || lower.startsWith(intro_prefix)) {
            if (left_out)
                left_out->append(name);
            continue;
        }
        kept.append(clip);
    }
    return kept;
}

// An unreadable number makes from_section() throw; here that becomes the same kind of answer as a
// failed check, so the caller has one result to look at. Nothing means the settings are usable.
std::optional<QString> first_problem(const ordered_json &section)
{
    try {
        return settings_problem(EncodeMergeSettings::from_section(section));
    } catch (const Error &e) {
        return e.message();
    }
}

// Looks at the folder itself and not below it, so the encoded clips in their dated subfolder are
// not picked up as sources.
QStringList list_source_clips(const QString &folder)
{
    QStringList clips;
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::NoSort);
    for (const QFileInfo &entry : entries) {
        if (entry.isFile() && entry.fileName().toLower().endsWith(u".mp4"_s))
            clips.append(QDir::cleanPath(entry.absoluteFilePath()));
    }
    // The listing comes in no set order. Sorting by full path first gives the stable sort a fixed
    // start, so A.mp4 and a.mp4 come out in the same order each time.
    std::sort(clips.begin(), clips.end());
    sort_by_file_name(clips);
    return clips;
}

// Replaces clips that are segments of a longer joined video by that video, as told by the
// metadata.json files under runs_dir. With clips a1, a2 and b, and records that name j as the
// joined output of a1 and a2, the result is b and j. When no record applies the list comes back
// unchanged.
QStringList scenario_preferred_files(const QStringList &clips, const QString &runs_dir, const LogFn &log)
{
    if (clips.isEmpty() || !QFileInfo(runs_dir).isDir())
        return clips;

    // Records cover other runs too; only segments found in this set count, so a joined video with
    // no part in the source folder is not pulled in.
    QSet<QString> clip_keys;
    for (const QString &clip : clips)
        clip_keys.insert(resolved_key(clip));

    QStringList records;
    QDirIterator it(runs_dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileName() == u"metadata.json"_s)
            records.append(path);
    }
    // QDirIterator promises no order. Sorting makes the outcome repeatable, since a later record
    // can overwrite an entry in joined_by_key.
    records.sort();

    QSet<QString> represented;
    QStringList joined_keys; // in the order first seen
    QHash<QString, QString> joined_by_key;
    for (const QString &path : records) {
        const std::optional<ordered_json> doc = read_json_file(path);
        if (!doc)
            continue;
        // Stays an empty array when the record has no run object or no events, and the loop below
        // then does nothing.
        ordered_json events = ordered_json::array();
        if (doc->is_object()) {
            const auto run = doc->find("run");
            if (run != doc->end() && run->is_object()) {
                const auto found = run->find("events");
                if (found != run->end())
                    events = *found;
            }
        }
        if (!events.is_array())
            continue;
        for (const ordered_json &event : events) {
            if (!event.is_object())
                continue;
            const auto flag = event.find("represented_by_joined_output");
            // Only a JSON true counts; a text such as "true" or a number does not.
            if (flag == event.end() || !flag->is_boolean() || !flag->get<bool>())
                continue;
            const QString segment = json_text_field(event, "primary_video_path", {});
            const QString joined = json_text_field(event, "joined_output_path", {});
            // The joined file has to exist now. Otherwise its segments would be dropped with
            // nothing to take their place.
            if (joined.isEmpty() || !QFileInfo(joined).isFile() || segment.isEmpty())
                continue;
            const QString segment_key = resolved_key(segment);
            if (!clip_keys.contains(segment_key))
                continue;
            represented.insert(segment_key);
            const QString joined_key = resolved_key(joined);
            if (!joined_by_key.contains(joined_key))
                joined_keys.append(joined_key);
            // The key is lower case and may not open on a file system that tells case apart, so
            // the path as written in the record is kept for the result.
            joined_by_key.insert(joined_key, QDir::cleanPath(QFileInfo(joined).absoluteFilePath()));
        }
    }
    if (represented.isEmpty())
        return clips;

    QStringList result;
    // Keys already in the result: a joined video that lies in the source folder itself is listed
    // as a clip and must not be added a second time.
    QSet<QString> listed;
    for (const QString &clip : clips) {
        const QString key = resolved_key(clip);
        if (represented.contains(key))
            continue;
        result.append(clip);
        listed.insert(key);
    }
    for (const QString &key : joined_keys) {
        if (listed.contains(key))
            continue;
        result.append(joined_by_key.value(key));
        listed.insert(key);
    }
    // The joined videos were appended at the end; sorting again puts them where their names
    // belong, and this order is the order of the merge.
    sort_by_file_name(result);
    if (log)
        log(u"Scenario metadata: preferred joined chain videos and skipped %1 represented segment(s)."_s.arg(
            represented.size()));
    return result;
}

QStringList scenario_preferred_files(const QStringList &clips, const LogFn &log)
{
    return scenario_preferred_files(clips, paths().scenario_runs_dir, log);
}

// Runs on the same day with the same size and frame rate share a folder; a change in any of them
// gives a new one, so clips of different formats do not mix.
QString encoded_folder_name(const QDate &date, int width, int height, int fps)
{
    return u"%1_%2_%3_%4"_s.arg(date.toString(u"yyyy-MM-dd"_s)).arg(width).arg(height).arg(fps);
}

// Scales the picture until it covers the target and cuts off the rest, so there are no bars and no
// distortion. A 1440x1080 clip for 1920x1080 becomes 1920x1440 and loses 180 rows at the top and
// at the bottom.
QString clip_filter_chain(int width, int height, int fps, int truncate)
{
    QStringList parts;
    // Cutting comes before the fps filter, so truncate counts the clip's own frames: 12 drops
    // frames 0 to 11. trim keeps the old timestamps, and setpts moves the first kept frame back to
    // zero; without it the clip would start with a gap.
    if (truncate > 0)
        parts << u"trim=start_frame=%1"_s.arg(truncate) << u"setpts=PTS-STARTPTS"_s;
    parts << u"scale=%1:%2:force_original_aspect_ratio=increase"_s.arg(width).arg(height)
          << u"crop=%1:%2"_s.arg(width).arg(height) << u"fps=%1"_s.arg(fps);
    return parts.join(u',');
}

// Each source clip goes through the same chain and encoder settings, because xfade later accepts
// only inputs of equal size and frame rate.
QStringList clip_encode_args(const QString &clip, const QString &encoded, int width, int height, int fps, int truncate)
{
    QStringList args = ffmpeg_args("-y", "-i", clip, "-vf", clip_filter_chain(width, height, fps, truncate));
    args += x264_output_args(encoded);
    return args;
}

// Places the logo in the lower middle and the title above it. For a 1920x1080 frame and an 800x400
// logo: logo 810x405 (0.75 of the shorter side) at x 555 and y 445 (648 - 202.5, cut), title at y
// 216, font size 76.
IntroGeometry intro_geometry(QSize logo, int width, int height)
{
    IntroGeometry g;
    // Every conversion truncates toward zero, as the casts below do.
    g.target_w = int(std::min(width, height) * 0.75);
    // The height follows the logo's proportions; a logo of width 0 gives 0 instead of a division
    // by zero.
    g.target_h = logo.width() > 0 ? int(g.target_w * double(logo.height()) / logo.width()) : 0;
    g.logo_x = int((width - g.target_w) / 2.0);
    g.logo_y = int(height * 0.6 - g.target_h / 2.0);
    g.title_y = int(height * 0.2);
    // Frames up to 774 px wide get the smallest size, 30.
    g.font_size = std::max(30, int(width / 25.0));
    return g;
}

// Escapes for the option level of a filter, where a colon separates options: C:/x becomes C\:/x.
// The result still has to be quoted for the graph level, which is a separate step.
QString escape_filter_option(const QString &value)
{
    QString out;
    out.reserve(value.size() * 2);
    for (const QChar c : value) {
        if (c == u'\\' || c == u'\'' || c == u':')
            out += u'\\';
        out += c;
    }
    return out;
}

// Inside single quotes ffmpeg's graph parser has no escape, so a quote in the text closes the
// quoted part, adds an escaped quote and opens a new part: it's becomes 'it'\''s'.
QString quote_for_filter_graph(const QString &value)
{
    QString body = value;
    body.replace(u"'"_s, u"'\\''"_s);
    return u'\'' + body + u'\'';
}

QString drawtext_text_value(const QString &title)
{
    // drawtext expands %{...} sequences in its text and takes a backslash as an escape of the next
    // character, so both are escaped before the option and graph levels.
    QString literal;
    literal.reserve(title.size() * 2);
    for (const QChar c : title) {
        if (c == u'\\' || c == u'%')
            literal += u'\\';
        literal += c;
    }
    // The levels are undone from the outside in, so they must be applied in this order. The title
    // 5% becomes 5\%, then 5\\%, then '5\\%'. The graph parser takes off the quotes, the option
    // parser makes one backslash of two, and drawtext reads \% as a plain percent sign.
    return quote_for_filter_graph(escape_filter_option(literal));
}

// A path is not expanded by drawtext, so it needs only the option and graph levels. The drive
// colon of a Windows path would otherwise end the option.
QString drawtext_fontfile_value(const QString &font_file)
{
    return quote_for_filter_graph(escape_filter_option(font_file));
}

// On Windows the fixed path is returned without checking that it exists. Elsewhere the first
// listed file that exists wins, and after those fontconfig is asked for a serif font.
QString title_font_file()
{
#ifdef Q_OS_WIN
    return qs(WINDOWS_TITLE_FONT);
#else
    static const QString candidates[] = {
        u"/usr/share/fonts/truetype/liberation/LiberationSerif-Regular.ttf"_s,
        u"/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf"_s,
        u"/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"_s,
    };
    for (const QString &candidate : candidates) {
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    try {
        RunOptions options;
        // A hanging fc-match can hold the run up for 10 seconds at most; the cancel flag is not
        // passed to this call.
        options.timeout_seconds = 10;
        const ProcessResult found = run_process({u"fc-match"_s, u"--format=%{file}"_s, u"serif"_s}, options);
        const QString file = found.standard_output.trimmed();
        if (!file.isEmpty() && QFileInfo(file).isFile())
            return file;
    } catch (const Error &) {
        // No fontconfig: fall through to the fixed path, whose failure ffmpeg then reports.
    }
    return qs(WINDOWS_TITLE_FONT);
#endif
}

// Input 1 is the logo and input 0 the clip; the result ends in [outv], which the caller maps. All
// values go into one arg() call, which replaces the markers in a single pass. With chained calls a
// title containing %7 would have that part replaced by the font size.
QString intro_filter_graph(const IntroGeometry &g, const QString &title, const QString &font_file)
{
    return u"[1:v]scale=%1:%2[logo];[0:v][logo]overlay=%3:%4:format=auto[v1];"
           u"[v1]drawtext=fontfile=%5:text=%6:fontcolor=#E8E0E0:fontsize=%7:x=(w-text_w)/2:y=%8:"
           u"shadowcolor=black:shadowx=3:shadowy=3[outv]"_s.arg(
               QString::number(g.target_w), QString::number(g.target_h), QString::number(g.logo_x),
               QString::number(g.logo_y), drawtext_fontfile_value(font_file), drawtext_text_value(title),
               QString::number(g.font_size), QString::number(g.title_y));
}

// Turns frames into seconds: 12 frames at 30 fps are 0.4 s. The lower limit of 0.05 s keeps xfade
// from getting a duration of zero.
double crossfade_seconds(int cross_x, int fps)
{
    return std::max(0.05, double(cross_x) / double(std::max(1, fps)));
}

// Chains the clips pairwise: inputs 0 and 1 give [x1], then [x1] and input 2 give [x2]. end is the
// length of what is joined so far. For 5, 4 and 3 s with a fade of 0.5 s the offsets are 4.5 and
// 8.0 and the result lasts 11 s. last_label receives the label to map; with fewer than two clips
// it is [0:v] and the graph is empty.
QString xfade_filter_graph(const std::vector<double> &durations, double fade, QString *last_label)
{
    QString label = u"[0:v]"_s;
    QStringList lines;
    double end = durations.empty() ? 0.0 : durations.front();
    for (std::size_t k = 1; k < durations.size(); ++k) {
        // A joined part shorter than the fade would give a negative offset.
        const double offset = std::max(0.0, end - fade);
        // The marker %2 stands here twice, and the one arg(k) fills both the input number and the
        // output label.
        lines.append(u"%1[%2:v]xfade=transition=fade:duration=%3:offset=%4[x%2]"_s.arg(label).arg(k).arg(six(fade),
                                                                                                         six(offset)));
        label = u"[x%1]"_s.arg(k);
        end = offset + durations[k];
    }
    if (last_label)
        *last_label = label;
    return lines.join(u';');
}

// The song is looped without end and then cut to the video's length, so a short song repeats and a
// long one is cut off. For a 60 s video the fade-out starts at 55 s; under 5 s it starts at 0 and
// overlaps the fade-in. aloop's size is a limit in samples, about 11 hours at 48 kHz, so a song of
// normal length loops as a whole.
QString audio_filter_graph(double duration)
{
    return u"[1:a]aloop=loop=-1:size=2e+09,atrim=0:%1,volume=0.8,afade=t=in:st=0:d=5,"
           u"afade=t=out:st=%2:d=5[audio]"_s.arg(six(duration), six(std::max(0.0, duration - 5.0)));
}

// Joins the clips in list order into one video without sound. The clips must already share size
// and frame rate.
void merge_files(const QStringList &clips, const QString &output, int fps, int cross_x, const QString &brand,
                 CancelFlag &cancel, const LogFn &log, const ProgressFn &progress)
{
    if (clips.isEmpty())
        throw Error(u"No clips to merge."_s);
    // A single clip has no joint to fade, so it is only encoded again. The scale rounds odd sides
    // down, 1921 to 1920, because yuv420p output needs even ones.
    if (clips.size() == 1) {
        QStringList args = ffmpeg_args("-y", "-i", clips.front(), "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2");
        args += x264_output_args(output);
        const long long frames = progress ? get_video_info(clips.front()).total_frames : 0;
        run_process(args, run_options(log, cancel, MERGE_TIMEOUT_SECONDS, progress, frames));
        return;
    }
    const double fade = crossfade_seconds(cross_x, fps);
    std::vector<double> durations;
    QStringList args = ffmpeg_args("-y");
    for (const QString &clip : clips) {
        // Measured on the files being merged and not taken from the source probes, since cut
        // frames change the length. The order has to match the -i arguments, because the graph
        // addresses the clips by input number.
        durations.push_back(get_video_info(clip).duration);
        args << u"-i"_s << clip;
    }
    QString last_label;
    const QString graph = xfade_filter_graph(durations, fade, &last_label);
    args << u"-filter_complex"_s << graph << u"-map"_s << last_label;
    args += x264_output_args(output);
    log(u"Merging %1 encoded files (%2)"_s.arg(clips.size()).arg(brand));
    // Each joint overlaps two clips by the fade, so the output is shorter than the clips together.
    double output_seconds = 0;
    for (const double d : durations)
        output_seconds += d;
    // Three clips have two joints: 5 + 4 + 3 s less 2 * 0.5 s gives 11 s, or 330 frames at 30 fps.
    // The figure only drives the progress bar.
    output_seconds -= fade * double(durations.size() - 1);
    run_process(args, run_options(log, cancel, MERGE_TIMEOUT_SECONDS, progress, frames_for(output_seconds, fps)));
}

void add_audio(const QString &no_audio, const QString &audio, const QString &output, CancelFlag &cancel,
               const LogFn &log, const ProgressFn &progress)
{
    const VideoInfo info = get_video_info(no_audio);
    const double duration = info.duration;
    // The picture is copied without a new encode, so this step costs no quality. The song is
    // trimmed to the length just probed, and -shortest ends the file with the shorter of the two
    // streams.
    const QStringList args =
        ffmpeg_args("-y", "-i", no_audio, "-i", audio, "-filter_complex", audio_filter_graph(duration), "-map", "0:v:0",
                    "-map", "[audio]", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-shortest", output);
    log(u"Adding audio"_s);
    run_process(args, run_options(log, cancel, CLIP_TIMEOUT_SECONDS, progress, info.total_frames));
}

// Checks the finished file against the settings and throws when something differs. A missing or
// empty file is refused before ffprobe is asked; the later findings are collected, so that one
// message names them all.
VideoInfo verify_final_output(const QString &path, int width, int height, int fps, bool expect_audio, const LogFn &log)
{
    const QFileInfo file(path);
    if (!file.isFile())
        throw Error(u"Final output was not created: %1"_s.arg(native(path)));
    if (file.size() <= 0)
        throw Error(u"Final output is empty: %1"_s.arg(native(path)));

    const VideoInfo info = get_video_info(path);
    const auto audio_text = [](bool present) { return present ? u"an audio stream"_s : u"no audio stream"_s; };
    QStringList problems;
    if (info.width != width || info.height != height)
        problems.append(u"expected %1x%2, found %3x%4"_s.arg(width).arg(height).arg(info.width).arg(info.height));
    // The tolerance absorbs rounding in the probed rate; it would also accept 29.97 for 30.
    if (std::fabs(info.fps - fps) > 0.05)
        problems.append(u"expected %1 FPS, found %2 FPS"_s.arg(fps).arg(info.fps, 0, 'f', 3));
    if (info.duration <= 0)
        problems.append(u"video duration is zero"_s);
    // Works both ways: missing music is a fault, and so is sound in a result ordered without it.
    if (info.has_audio != expect_audio)
        problems.append(u"expected %1, found %2"_s.arg(audio_text(expect_audio), audio_text(info.has_audio)));
    if (!problems.isEmpty())
        throw Error(u"Final output verification failed for %1: %2"_s.arg(file.fileName(), problems.join(u"; "_s)));

    if (log)
        log(u"Verified final output: %1 (%2x%3, %4 FPS, %5s, %6)"_s.arg(
            file.fileName(), QString::number(info.width), QString::number(info.height),
            QString::number(info.fps, 'f', 3), QString::number(info.duration, 'f', 2),
            info.has_audio ? u"audio"_s : u"no audio"_s));
    return info;
}

QString run_pipeline(const ordered_json &section, CancelFlag &cancel, const LogFn &log_fn,
                     const ProgressFn &progress_fn)
{
    // Lives outside the try block because both the clean-up after Stop and the catch block below
    // need what run_steps() had recorded when it ended.
    RunRecord record;
    try {
        return run_stoppable(
            cancel, log_fn, progress_fn,
            [&](const LogFn &log, const ProgressFn &progress) {
                return run_steps(section, cancel, log, progress, record);
            },
            [&](const LogFn &log) { clean_up_after_stop(record, log); });
    } catch (...) {
        // A failed run keeps what it wrote (the encoded clips can be looked at), but a folder it made
        // and never filled is only clutter; rmdir removes nothing else.
        if (!record.encoded_dir.isEmpty())
            QDir().rmdir(record.encoded_dir);
        // The same exception goes on to the caller; only the empty folder is dealt with here.
        throw;
    }
}

} // namespace quorrin::encode_merge
