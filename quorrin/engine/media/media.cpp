#include "quorrin/engine/media/media.h"

#include "quorrin/engine/core/numbers.h"

#include "quorrin/engine/core/logging_setup.h"
#include "quorrin/engine/core/resources.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/platform/process.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>

#include <algorithm>
#include <climits>
#include <cmath>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// How much of standard error a failed run writes to the log.
constexpr qsizetype FAILURE_TAIL_CHARS = 4000;

QString right_trimmed(const QString &line)
{
    qsizetype end = line.size();
    while (end > 0 && line.at(end - 1).isSpace())
        --end;
    return line.left(end);
}

// The last n characters, not starting in the middle of a surrogate pair.
QString tail(const QString &text, qsizetype n)
{
    if (text.size() <= n)
        return text;
    qsizetype start = text.size() - n;
    if (text.at(start).isLowSurrogate())
        ++start;
    return text.mid(start);
}

// A floating number written as text, with surrounding blanks allowed; nothing when it is none.
std::optional<double> read_double(const QString &text)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

// Stops a running child and waits until it has ended. With graceful, the child first gets a
// terminate request and TERMINATE_GRACE to end on its own. QProcess keeps reading both pipes while
// it waits, so a child that writes while shutting down cannot block on a full pipe.
void stop_child(QProcess &process, bool graceful)
{
    if (process.state() == QProcess::NotRunning)
        return;
    if (graceful) {
        process.terminate();
        if (process.waitForFinished(int(TERMINATE_GRACE.count())))
            return;
    }
    process.kill();
    process.waitForFinished(-1);
}

[[noreturn]] void invalid_probe_value(const QString &path, const char *field, const ordered_json &value)
{
    throw MediaError(
        u"ffprobe reported an invalid %1 for %2: %3"_s.arg(QLatin1StringView(field), path, qs(value.dump())));
}

// "format"/"duration": a decimal text (or number); missing, null or empty text gives 0.
double probe_duration(const ordered_json &doc, const QString &path)
{
    const auto format = doc.find("format");
    if (format == doc.end() || !format->is_object())
        return 0.0;
    const auto value = format->find("duration");
    if (value == format->end() || value->is_null())
        return 0.0;
    if (value->is_string() && qs(value->get_ref<const std::string &>()).trimmed().isEmpty())
        return 0.0;
    const std::optional<double> seconds = json_decimal(*value, /*text=*/true);
    // A length of time is never negative; callers derive frame counts and seek positions from it.
    if (!seconds || *seconds < 0)
        invalid_probe_value(path, "duration", *value);
    return *seconds;
}

// A stream's "width" or "height": a whole number (or its text); missing or null gives 0. A
// fractional number is truncated.
int probe_dimension(const ordered_json &stream, const char *key, const QString &path)
{
    const auto value = stream.find(key);
    if (value == stream.end() || value->is_null())
        return 0;
    // A size is never negative; one beyond int's range is no size either.
    const auto n = json_int(*value, {.text = true, .fractions = NumberTolerance::Fractions::Truncate});
    if (n && *n >= 0)
        return *n;
    invalid_probe_value(path, key, *value);
}

} // namespace

ProcessStartError::ProcessStartError(const QString &program, const QString &reason)
    : Error(u"Could not start %1: %2"_s.arg(program, reason)), m_program(program)
{
}

QString tool_path(const QString &name)
{
    const ResourceLocator locator;
    return name == u"ffprobe"_s ? locator.ffprobe() : locator.ffmpeg();
}

namespace media_detail {

void append_arg(QStringList &out, const QString &value)
{
    out.append(value);
}

void append_arg(QStringList &out, const QStringList &values)
{
    out.append(values);
}

void append_arg(QStringList &out, const char *utf8)
{
    out.append(QString::fromUtf8(utf8));
}

void append_arg(QStringList &out, const std::string &utf8)
{
    out.append(qs(utf8));
}

void append_arg(QStringList &out, const std::filesystem::path &path)
{
    out.append(QString::fromStdU16String(path.u16string()));
}

void append_arg(QStringList &out, double value)
{
    // Shortest text that reads back as the same number; a whole number keeps ".0" so that rates and
    // durations look like the fractions they are ("30.0", "12.5").
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    if (std::isfinite(value) && !text.contains(u'.') && !text.contains(u'e'))
        text += u".0"_s;
    out.append(text);
}

QString format_command(const QStringList &args)
{
    QStringList shown;
    shown.reserve(args.size());
    for (const QString &arg : args)
        shown.append(arg.contains(u' ') ? u'"' + arg + u'"' : arg);
    return shown.join(u' ');
}

QStringList LineSplitter::feed(QByteArrayView bytes)
{
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (m_skip_lf) {
            m_skip_lf = false;
            if (c == '\n') { // second half of a CRLF whose CR already ended the line
                start = i + 1;
                continue;
            }
        }
        if (c != '\n' && c != '\r')
            continue;
        m_partial.append(bytes.sliced(start, i - start));
        // CR and LF never occur inside a multi-byte UTF-8 sequence, so decoding per line is exact.
        lines.append(QString::fromUtf8(m_partial) + u'\n');
        m_partial.clear();
        m_skip_lf = c == '\r';
        start = i + 1;
    }
    m_partial.append(bytes.sliced(start));
    return lines;
}

std::optional<QString> LineSplitter::finish()
{
    m_skip_lf = false;
    if (m_partial.isEmpty())
        return std::nullopt;
    QString last = QString::fromUtf8(m_partial);
    m_partial.clear();
    return last;
}

} // namespace media_detail

std::optional<long long> parse_ffmpeg_frame(QStringView line)
{
    const qsizetype marker = line.indexOf(u"frame=");
    if (marker < 0)
        return std::nullopt;
    const QStringView rest = line.sliced(marker + 6).trimmed();
    qsizetype first = 0;
    while (first < rest.size() && !(rest[first] >= u'0' && rest[first] <= u'9'))
        ++first;
    if (first == rest.size())
        return std::nullopt;
    long long frame = 0;
    for (qsizetype i = first; i < rest.size() && rest[i] >= u'0' && rest[i] <= u'9'; ++i) {
        const int digit = rest[i].unicode() - u'0';
        if (frame > (LLONG_MAX - digit) / 10)
            return LLONG_MAX; // absurdly long digit run: saturate instead of overflowing
        frame = frame * 10 + digit;
    }
    return frame;
}

ProcessResult run_process(const QStringList &args, const RunOptions &options)
{
    if (args.isEmpty() || args.first().isEmpty())
        throw MediaError("No program to run.");

    const auto logger = get_logger("media");
    const QString command = media_detail::format_command(args);
    if (options.log)
        options.log(u"Running: "_s + command);
    logger->debug("Running: {}", u8(command));

    const auto cancelled = [&] { return options.cancel && options.cancel->is_set(); };
    if (cancelled()) // nothing to stop yet, so do not start anything
        throw MediaError("Process cancelled.");

    QElapsedTimer clock;
    clock.start();

    // QProcess used only through its waitFor* calls: no event loop is needed, so this works on job
    // threads, on the GUI thread and in command mode without any application object.
    QProcess process;
    process.setProgram(args.first());
    process.setArguments(args.mid(1));
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.setReadChannel(QProcess::StandardError);
    platform::prepare_child_process(process);
    process.start();
    if (!process.waitForStarted(-1)) {
        logger->error("Could not start {}: {}", u8(args.first()), u8(process.errorString()));
        throw ProcessStartError(args.first(), process.errorString());
    }

    media_detail::LineSplitter out_lines;
    media_detail::LineSplitter err_lines;
    QString out_text;
    QString err_text;
    int last_percent = -1;
    const bool wants_progress = options.progress && options.progress_total_frames != 0;

    const auto take_error_line = [&](const QString &line) {
        err_text += line;
        const bool status = line.contains(u"frame="_s);
        // The tool's own words are for the debug log; a user reads the failure message made of them.
        if (!status && line.contains(u"error"_s, Qt::CaseInsensitive))
            logger->debug("{}", u8(right_trimmed(line)));
        if (!wants_progress || !status)
            return;
        const auto frame = parse_ffmpeg_frame(line);
        if (!frame)
            return;
        const double share = double(*frame) / double(options.progress_total_frames) * 100.0;
        const int percent = int(std::clamp(share, 0.0, 100.0));
        if (percent == last_percent)
            return;
        last_percent = percent;
        options.progress(percent, u"frame %1/%2"_s.arg(*frame).arg(options.progress_total_frames));
    };
    const auto drain = [&] {
        for (const QString &line : out_lines.feed(process.readAllStandardOutput()))
            out_text += line;
        for (const QString &line : err_lines.feed(process.readAllStandardError()))
            take_error_line(line);
    };

    for (;;) {
        if (cancelled()) {
            stop_child(process, true);
            logger->info("Process cancelled: {}", u8(command));
            throw MediaError("Process cancelled.");
        }
        if (options.timeout_seconds && clock.elapsed() > qint64(*options.timeout_seconds) * 1000) {
            stop_child(process, false);
            logger->warn("Process timed out after {} seconds: {}", *options.timeout_seconds, u8(command));
            throw MediaError(u"Process timed out after %1 seconds."_s.arg(*options.timeout_seconds));
        }
        // Returns as soon as standard error has new data or the child has ended, else after the
        // poll interval. Meanwhile QProcess also reads standard output into its buffer, so neither
        // pipe can fill up and stall the child.
        if (process.state() != QProcess::NotRunning)
            process.waitForReadyRead(int(POLL_INTERVAL.count()));
        drain();
        if (process.state() == QProcess::NotRunning)
            break;
    }
    if (const auto last = out_lines.finish())
        out_text += *last;
    if (const auto last = err_lines.finish())
        take_error_line(*last);

    const int exit_code =
        process.exitStatus() == QProcess::NormalExit ? process.exitCode() : platform::crash_exit_code(process);
    if (exit_code != 0) {
        logger->warn("Command failed with exit code {}: {}", exit_code, u8(command));
        logger->debug("Last standard error of the failed command:\n{}", u8(tail(err_text, FAILURE_TAIL_CHARS)));
        throw MediaError(ffmpeg_failure_message(args, err_text, exit_code));
    }
    return ProcessResult{args, exit_code, out_text, err_text};
}

QString ffmpeg_failure_message(const QStringList &args, const QString &standard_error, int exit_code)
{
    const QString program = args.isEmpty() ? QString() : QFileInfo(args.first()).completeBaseName();
    const bool probe = program.compare(u"ffprobe"_s, Qt::CaseInsensitive) == 0;
    QStringList inputs;
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == u"-i"_s)
            inputs.append(args[i + 1]);
    }
    if (probe && args.size() > 1)
        inputs.append(args.last());
    const QString output = !probe && args.size() > 1 && !inputs.contains(args.last()) ? args.last() : QString();

    // What ffmpeg writes after the reason: its progress, and remarks that only say that it failed.
    const auto is_noise = [](const QString &line) {
        return line.isEmpty() || line.contains(u"frame="_s) || line.startsWith(u"size="_s) ||
               line == u"Conversion failed!"_s || line.startsWith(u"Exiting normally"_s);
    };
    const auto names = [](const QString &line, const QString &path) {
        return !path.isEmpty() && line.size() > path.size() + 2 && line.startsWith(path) &&
               QStringView(line).sliced(path.size()).startsWith(u": ");
    };
    // A reason is one line; an absurdly long one (binary garbage) is cut.
    const auto reason_of = [](QStringView text) { return text.trimmed().left(300).toString(); };

    QString last_line;
    const QStringList lines = standard_error.split(u'\n');
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QString line = it->trimmed();
        if (is_noise(line))
            continue;
        for (const QString &input : inputs) {
            if (names(line, input))
                return u"Could not read %1: %2"_s.arg(QFileInfo(input).fileName(),
                                                      reason_of(QStringView(line).sliced(input.size() + 2)));
        }
        if (names(line, output))
            return u"Could not write %1: %2"_s.arg(QFileInfo(output).fileName(),
                                                   reason_of(QStringView(line).sliced(output.size() + 2)));
        if (last_line.isEmpty())
            last_line = line;
    }
    if (last_line.isEmpty())
        return u"Command failed with exit code %1."_s.arg(exit_code);
    // "[mov,mp4,m4a @ 0x55d0c2a3c5c0] moov atom not found": the component is ffmpeg's business.
    if (last_line.startsWith(u'[')) {
        const qsizetype end = last_line.indexOf(u"] "_s);
        if (end > 0 && last_line.left(end).contains(u" @ "_s))
            last_line = last_line.mid(end + 2);
    }
    return u"%1 failed: %2"_s.arg(program.isEmpty() ? u"Command"_s : program, reason_of(last_line));
}

ordered_json ffprobe_json(const QString &path, const QString &entries, const std::optional<QString> &select_streams)
{
    QStringList args{tool_path(u"ffprobe"_s), u"-v"_s, u"error"_s};
    if (select_streams && !select_streams->isEmpty())
        args << u"-select_streams"_s << *select_streams;
    args << u"-show_entries"_s << entries << u"-of"_s << u"json"_s << path;
    return media_detail::parse_ffprobe_output(run_process(args).standard_output, path);
}

double parse_fps(const QString &value, double default_fps)
{
    if (value.isEmpty())
        return default_fps;
    std::optional<double> fps;
    const qsizetype slash = value.indexOf(u'/');
    if (slash >= 0) {
        const auto numerator = read_double(value.left(slash));
        const auto denominator = read_double(value.mid(slash + 1));
        if (!numerator || !denominator || *denominator == 0.0)
            return default_fps;
        fps = *numerator / *denominator;
    } else {
        fps = read_double(value);
    }
    // "inf" and "nan" read as numbers, but no frame count can be computed from them.
    return fps && std::isfinite(*fps) ? *fps : default_fps;
}

VideoInfo get_video_info(const QString &path)
{
    return media_detail::video_info_from_probe(
        ffprobe_json(path, u"stream=width,height,r_frame_rate,codec_type:format=duration"_s), path);
}

std::vector<VideoInfo> check_video_inputs(const QStringList &paths, const CancelFlag *cancel)
{
    std::vector<VideoInfo> probes;
    probes.reserve(size_t(paths.size()));
    for (const QString &path : paths) {
        if (cancel && cancel->is_set())
            throw MediaError("Process cancelled.");
        VideoInfo info = get_video_info(path);
        // ffprobe reads many things that are no video (a still, a song); none of them is a clip.
        if (info.width <= 0 || info.height <= 0)
            throw MediaError(u"Could not read %1: it holds no video stream"_s.arg(QFileInfo(path).fileName()));
        probes.push_back(std::move(info));
    }
    return probes;
}

namespace media_detail {

ordered_json parse_ffprobe_output(const QString &output, const QString &path)
{
    const QString text = output.trimmed();
    if (text.isEmpty())
        return ordered_json::object();
    auto doc = parse_json(text.toUtf8());
    if (!doc || !doc->is_object())
        throw MediaError(u"ffprobe returned invalid JSON for %1"_s.arg(path));
    return std::move(*doc);
}

VideoInfo video_info_from_probe(const ordered_json &doc, const QString &path)
{
    static const ordered_json no_video = ordered_json::object();
    const ordered_json *video = &no_video;
    bool has_audio = false;
    const auto streams = doc.find("streams");
    if (streams != doc.end() && streams->is_array()) {
        for (const auto &stream : *streams) {
            if (!stream.is_object())
                continue;
            const auto type = stream.find("codec_type");
            if (type == stream.end() || !type->is_string())
                continue;
            if (*type == "video" && video == &no_video)
                video = &stream;
            else if (*type == "audio")
                has_audio = true;
        }
    }

    VideoInfo info;
    info.path = path;
    info.has_audio = has_audio;
    info.duration = probe_duration(doc, path);
    const auto rate = video->find("r_frame_rate");
    if (rate != video->end() && rate->is_string())
        info.fps = parse_fps(qs(rate->get_ref<const std::string &>()));
    else if (rate != video->end() && rate->is_number())
        info.fps = parse_fps(QString::number(rate->get<double>(), 'g', QLocale::FloatingPointShortest));
    if (info.fps < 0)
        invalid_probe_value(path, "r_frame_rate", *rate);
    info.width = probe_dimension(*video, "width", path);
    info.height = probe_dimension(*video, "height", path);
    const double frames = round_half_even(info.duration * info.fps);
    info.total_frames = int(std::clamp(frames, 1.0, double(INT_MAX)));
    return info;
}

} // namespace media_detail

} // namespace quorrin
