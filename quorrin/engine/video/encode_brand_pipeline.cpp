/*
 * Brands one video: cuts its opening seconds, lays the logo over them and joins this intro to the
 * whole video, with a faint watermark on top if wanted. Settings pass refusal() first; then the
 * frame and image sizes feed the graph builders, whose text the argument builders put into up to
 * three ffmpeg calls. Graph and command belong together: the input numbers in the one must match
 * the order of the -i options in the other. The steps share their list of output files with
 * run_pipeline(), whose clean-up needs it after a failure or Stop.
 */
#include "quorrin/engine/video/encode_brand_pipeline.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/file_names.h"
#include "quorrin/engine/core/resources.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/media/media.h"
#include "quorrin/engine/video/brand_overlays.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace quorrin::encode_brand {

namespace {

namespace key = keys::encode_brand;

QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// The form of arg() that fills several places at once takes strings only, so numbers are turned
// into text first.
QString num(int value)
{
    return QString::number(value);
}

// The watermark at a fifth of its own opacity, scaled to tw x th, as the pad label.
QString faint(int input, int tw, int th, const QString &label)
{
    // format=rgba comes first so that an image without transparency has an alpha channel to lower:
    // a solid pixel goes from 255 to 51. The colours are passed through unchanged.
    return u"[%1:v]format=rgba,scale=%2:%3,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='0.2*alpha(X,Y)'%4"_s.arg(
        num(input), num(tw), num(th), label);
}

RunOptions run_options(const LogFn &log, CancelFlag &cancel, int timeout_seconds)
{
    RunOptions options;
    options.log = log;
    options.cancel = &cancel;
    options.timeout_seconds = timeout_seconds;
    return options;
}

// The files a run writes. Each is named before the step that writes it starts, so that the clean-up
// finds a partly written file as well.
struct RunFiles {
    QString intro_temp;
    std::optional<QString> logo_intro; // only when the run makes one
    QString result;
};

void remove_file(const QString &path, const LogFn &log)
{
    // exists() follows links and is false for a link whose target is gone, hence the second test.
    // A failed deletion is only logged, so that it cannot hide the error that ended the run.
    const QFileInfo info(path);
    if ((info.exists() || info.isSymLink()) && !QFile::remove(path))
        log(u"WARN: could not delete %1"_s.arg(native(path)));
}

QString brand_of(const EncodeBrandSettings &settings)
{
    return settings.brand.isEmpty() ? qs(brand::ZELMARK) : settings.brand;
}

QString run_steps(const ordered_json &section, const QString &overlays, CancelFlag &cancel, const LogFn &log,
                  const ProgressFn &progress, const QString &work, std::optional<RunFiles> &files)
{
    const EncodeBrandSettings settings = EncodeBrandSettings::from_section(section);
    // Also guards the look-ups below: a run that wants a logo its kit cannot give ends here, and
    // *kit.logo further down relies on that.
    if (const std::optional<QString> problem = refusal(settings, overlays))
        throw Error(*problem);
    const QString video = QDir::cleanPath(QFileInfo(settings.video_path.trimmed()).absoluteFilePath());

    const VideoInfo info = check_video_inputs({video}, &cancel).front();
    const QSize frame(info.width, info.height);

    const brand::BrandFiles kit = brand::brand_files(overlays, brand_of(settings));
    // Empty when the box is unticked, even if the kit has a watermark; from here on this value
    // alone decides whether one is drawn.
    const std::optional<QString> watermark = settings.include_watermark ? kit.watermark : std::nullopt;
    // Read before anything is written, so that an unreadable image leaves no files behind.
    const QSize logo_size = settings.include_logo ? brand::overlay_image_size(*kit.logo) : QSize();
    const QSize watermark_size = watermark ? brand::overlay_image_size(*watermark) : QSize();

    const QString branded = QFileInfo(video).absolutePath() + u'/' + qs(BRANDED_FOLDER);
    if (!QDir().mkpath(branded))
        throw Error(u"Could not create the folder %1"_s.arg(native(branded)));
    // Filled in before the first ffmpeg call; until then the clean-up has nothing to do. The
    // result keeps the video's name but takes the extension .mp4: trip.mov becomes trip.mp4 in the
    // branded folder.
    files = RunFiles{
        .intro_temp = work + u'/' + qs(INTRO_TEMP_FILE),
        .logo_intro = settings.include_logo ? std::optional(branded + u'/' + qs(LOGO_INTRO_FILE)) : std::nullopt,
        .result = branded + u'/' + split_file_name(QFileInfo(video).fileName()).stem + u".mp4"_s,
    };

    if (settings.include_logo) {
        log(u"Extracting intro"_s);
        run_process(intro_args(video, files->intro_temp), run_options(log, cancel, INTRO_TIMEOUT_SECONDS));
        progress(25, u"Intro extracted"_s);

        const OverlayGraph graph = logo_graph(frame, logo_size, settings.is_3d);
        log(u"Adding intro logo"_s);
        run_process(logo_intro_args(files->intro_temp, *kit.logo, graph, *files->logo_intro),
                    run_options(log, cancel, INTRO_TIMEOUT_SECONDS));
        progress(50, u"Logo added"_s);
    }
    // The intro's own length, not the 4 s asked for: a shorter video gives a shorter intro.
    const double intro_seconds = files->logo_intro ? get_video_info(*files->logo_intro).duration : 0.0;

    const FinalInputs final_inputs{.video = video,
                                   .logo_intro = files->logo_intro,
                                   .watermark = watermark,
                                   .frame = frame,
                                   .watermark_size = watermark_size,
                                   .is_3d = settings.is_3d,
                                   .has_audio = info.has_audio,
                                   .intro_seconds = intro_seconds,
                                   .result = files->result};
    log(u"Concatenating and watermarking"_s);
    run_process(final_args(final_inputs), run_options(log, cancel, FINAL_TIMEOUT_SECONDS));
    progress(100, u"Brand complete"_s);
    return files->result;
}

} // namespace

std::optional<QString> refusal(const EncodeBrandSettings &settings, const QString &overlays)
{
    const QString video = settings.video_path.trimmed();
    if (video.isEmpty() || !QFileInfo(video).isFile())
        return u"Select a valid video."_s;
    const QString brand = brand_of(settings);
    const brand::BrandFiles kit = brand::brand_files(overlays, brand);
    if (settings.include_logo && !kit.logo)
        return u"No logo found for %1 in %2. Add it from Settings."_s.arg(brand, native(overlays));
    // The brand zelmark has no watermark by definition, so asking for one with it, or with an
    // empty brand, ends here.
    if (settings.include_watermark && !kit.watermark)
        return u"Brand %1 has no watermark image; untick Watermark or add one in Settings."_s.arg(brand);
    return std::nullopt;
}

EncodeBrandSettings EncodeBrandSettings::from_section(const ordered_json &section_in)
{
    const ordered_json section = section_in.is_object() ? section_in : ordered_json::object();
    const auto text = [&](SettingKey k) {
        const auto it = section.find(k.name);
        return it != section.end() && it->is_string() ? qs(it->get_ref<const std::string &>())
                                                      : json_text(default_setting(k));
    };
    // A stored value that is no boolean, such as the text "true", gives way to the default; a
    // default that is no boolean counts as false.
    const auto flag = [&](SettingKey k) {
        const auto it = section.find(k.name);
        const ordered_json &value = it != section.end() && it->is_boolean() ? *it : default_setting(k);
        return value.is_boolean() && value.get<bool>();
    };
    EncodeBrandSettings s;
    s.video_path = text(key::VIDEO_PATH);
    s.brand = text(key::BRAND);
    s.include_logo = flag(key::INCLUDE_LOGO);
    s.include_watermark = flag(key::INCLUDE_WATERMARK);
    s.is_3d = flag(key::IS_3D);
    return s;
}

OverlayGraph logo_graph(QSize frame, QSize logo, bool is_3d)
{
    // Every division is exact and every conversion truncates toward zero, as the casts do.
    const int width = frame.width();
    const int height = frame.height();
    // Kept as doubles so that the ratio below is not cut to a whole number; the limit of 1 avoids
    // a division by zero.
    const double lw = std::max(1, logo.width());
    const double lh = logo.height();
    if (!is_3d) {
        // Three quarters of the frame's width, height in proportion, centred. A 1000x500 logo on a
        // 1920x1080 frame becomes 1440x720 at x 240, y 180. A smaller logo is enlarged.
        const int tw = int(width * 0.75);
        const int th = int(tw * lh / lw);
        const int x = int((width - tw) / 2.0);
        const int y = int((height - th) / 2.0);
        return {u"[1:v]scale=%1:%2[logo];[0:v][logo]overlay=%3:%4:format=auto[outv]"_s.arg(num(tw), num(th), num(x),
                                                                                           num(y)),
                1};
    }
    // Each half of the frame gets its own logo, sized and centred as if the half were the whole
    // picture. With the same logo and frame both are 720x360 at y 360, the left at x 120 and the
    // right at 960 + 120 = 1080. Each is a separate input, hence 2 copies.
    const int half = width / 2;
    const int tw = int(half * 0.75);
    const int th = int(tw * lh / lw);
    const int y = int((height - th) / 2.0);
    const int x1 = int((half - tw) / 2.0);
    const int x2 = int(half + (half - tw) / 2.0);
    return {u"[1:v]scale=%1:%2[l1];[2:v]scale=%1:%2[l2];[0:v][l1]overlay=%3:%4:format=auto[tmp];"
            u"[tmp][l2]overlay=%5:%4:format=auto[outv]"_s.arg(num(tw), num(th), num(x1), num(y), num(x2)),
            2};
}

OverlayGraph watermark_graph(QSize frame, QSize watermark, int first_input, bool is_3d)
{
    const int width = frame.width();
    const int height = frame.height();
    const int ww = std::max(1, watermark.width());
    const double wh = watermark.height();
    if (!is_3d) {
        // At most 15 percent of the frame's width and never enlarged, 10 pixels from the right and
        // bottom edges. A 400x200 image on 1920x1080 becomes 288x144 at x 1622, y 926; one 100
        // pixels wide keeps its size.
        const int tw = std::min(ww, int(width * 0.15));
        const int th = int(tw * wh / ww);
        const int x = width - tw - 10;
        const int y = height - th - 10;
        return {faint(first_input, tw, th, u"[wm]"_s) +
                    u";[base][wm]overlay=%1:%2:shortest=1[outv]"_s.arg(num(x), num(y)),
                1};
    }
    // The same rule for each half: the 400x200 image becomes 144x72 at y 998, at x 806 and 1766.
    // The second overlay works on the output of the first, [tmpwm].
    const int half = width / 2;
    const int tw = std::min(ww, int(half * 0.15));
    const int th = int(tw * wh / ww);
    const int y = height - th - 10;
    const int x1 = half - tw - 10;
    const int x2 = width - tw - 10;
    return {faint(first_input, tw, th, u"[w1]"_s) + u';' + faint(first_input + 1, tw, th, u"[w2]"_s) +
                u";[base][w1]overlay=%1:%2:shortest=1[tmpwm];[tmpwm][w2]overlay=%3:%2:shortest=1[outv]"_s.arg(
                    num(x1), num(y), num(x2)),
            2};
}

QStringList intro_args(const QString &video, const QString &intro_temp)
{
    // Placed after the input, -t limits the output's length, so a shorter video simply ends
    // sooner. The sound is dropped because the final step takes it from the full video.
    return ffmpeg_args("-y", "-i", video, "-t", INTRO_SECONDS, "-c:v", "libx264", "-preset", "fast", "-crf", "23",
                       "-pix_fmt", "yuv420p", "-an", intro_temp);
}

QStringList logo_intro_args(const QString &intro_temp, const QString &logo, const OverlayGraph &graph,
                            const QString &logo_intro)
{
    QStringList args = ffmpeg_args("-y", "-i", intro_temp);
    // The graph names each logo by its own input number, [1:v] and [2:v], so the same file is
    // opened once per copy.
    for (int i = 0; i < graph.copies; ++i)
        args << u"-i"_s << logo;
    args << u"-filter_complex"_s << graph.graph << u"-map"_s << u"[outv]"_s << u"-c:v"_s << u"libx264"_s << u"-preset"_s
         << u"medium"_s << u"-crf"_s << u"18"_s << u"-pix_fmt"_s << u"yuv420p"_s << u"-an"_s << logo_intro;
    return args;
}

QStringList final_args(const FinalInputs &in)
{
    QStringList args = ffmpeg_args("-y");
    QString graph;
    int audio_source = 0;
    if (in.logo_intro) {
        // The whole video follows the intro, so its opening is shown twice, first with the logo
        // and then without: a 60 s video with a 4 s intro gives 64 s. The video is now input 1,
        // and its sound is taken from there.
        graph = u"[0:v][1:v]concat=n=2:v=1:a=0[base]"_s;
        args << u"-i"_s << *in.logo_intro << u"-i"_s << in.video;
        audio_source = 1;
    } else {
        // null changes nothing; it only gives the video the label [base], which the watermark
        // graph expects in both cases.
        graph = u"[0:v]null[base]"_s;
        args << u"-i"_s << in.video;
    }
    QString output_label = u"[base]"_s;
    const bool delayed_audio = in.has_audio && in.logo_intro;
    if (in.watermark) {
        // Watermark inputs come after the others: number 2 follows intro and video, number 1
        // follows the video alone.
        const OverlayGraph wm = watermark_graph(in.frame, in.watermark_size, in.logo_intro ? 2 : 1, in.is_3d);
        // The watermark is a still image: read once it ends after its single frame, and the overlay's
        // shortest=1 would then end the whole video after one frame. Looped, it lasts as long as
        // [base], which then decides the length.
        for (int i = 0; i < wm.copies; ++i)
            args << u"-loop"_s << u"1"_s << u"-i"_s << *in.watermark;
        graph += u';' + wm.graph;
        output_label = u"[outv]"_s;
    }
    if (delayed_audio) {
        // The sound has to start with the full video, after a silent intro: an intro of 4.004 s
        // delays it by 4004 ms.
        const long long delay_ms = std::llround(std::max(0.0, in.intro_seconds) * 1000.0);
        graph += u";[%1:a]adelay=delays=%2:all=1[outa]"_s.arg(audio_source).arg(delay_ms);
    }
    args << u"-filter_complex"_s << graph << u"-map"_s << output_label;
    // Delayed sound has passed through a filter and must be encoded again. Without an intro it is
    // copied unchanged, and the "?" lets ffmpeg go on if the stream turns out to be missing.
    if (delayed_audio)
        args << u"-map"_s << u"[outa]"_s << u"-c:a"_s << u"aac"_s << u"-b:a"_s << u"192k"_s;
    else if (in.has_audio)
        args << u"-map"_s << u"%1:a?"_s.arg(audio_source) << u"-c:a"_s << u"copy"_s;
    else
        args << u"-an"_s;
    args << u"-c:v"_s << u"libx264"_s << u"-preset"_s << u"fast"_s << u"-crf"_s << u"23"_s << u"-pix_fmt"_s
         << u"yuv420p"_s << u"-movflags"_s << u"+faststart"_s << in.result;
    return args;
}

QString run_pipeline(const ordered_json &section, const QString &overlays, CancelFlag &cancel, const LogFn &log_fn,
                     const ProgressFn &progress_fn)
{
    // Callers may leave out either callback; empty ones are replaced here, so the steps can call
    // both without testing them.
    const LogFn log = log_fn ? log_fn : LogFn([](const QString &) {});
    const ProgressFn progress = progress_fn ? progress_fn : ProgressFn([](int, const QString &) {});
    std::optional<RunFiles> files;
    // The working folder goes when this function ends, the cut intro in it with it.
    std::optional<QTemporaryDir> work;
    // Runs after success, failure and Stop alike. The cut intro goes in each case, but the files
    // in the branded folder only when the cancel flag is set, so a finished run keeps its logo
    // intro beside the result.
    const auto clean_up = [&] {
        if (!files)
            return;
        remove_file(files->intro_temp, log);
        if (cancel.is_set()) {
            if (files->logo_intro)
                remove_file(*files->logo_intro, log);
            remove_file(files->result, log);
        }
    };
    try {
        work.emplace(make_work_dir());
        QString result = run_steps(section, overlays, cancel, log, progress, work->path(), files);
        // A Stop that arrives after the last step still counts: the clean-up removes the result, so
        // the run must not report it.
        if (cancel.is_set())
            throw MediaError(u"Process cancelled."_s);
        clean_up();
        return result;
    } catch (...) {
        // A Stop raised as an exception, by a step or by the check above, arrives here with the
        // flag set, so the branded files go before the error is passed on.
        clean_up();
        throw;
    }
}

QString run_pipeline(const ordered_json &section, CancelFlag &cancel, const LogFn &log, const ProgressFn &progress)
{
    // Uses the application's own overlay folder; the longer form takes any folder.
    return run_pipeline(section, ResourceLocator().overlays_dir(), cancel, log, progress);
}

} // namespace quorrin::encode_brand
