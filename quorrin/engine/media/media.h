#pragma once

// Running ffmpeg and ffprobe, and probing videos.
//
// Every external media process of the application starts through run_process(): it logs the
// command, captures both output streams, reports ffmpeg's frame progress, and stops the child on
// cancellation or when its time limit passes. The functions here are safe on any thread, need no
// Qt application object and touch no widget; callbacks run on the calling thread.

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/json_io.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <chrono>
#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorrin {

// A media step failed: cancelled, timed out, non-zero exit code, or unreadable probe output. The
// message is the one line shown to the user ("Process cancelled.", "Could not read clip 3.mp4:
// Invalid data found when processing input", ...).
class MediaError : public Error {
public:
    using Error::Error;
};

// The program could not be started at all (missing, not executable, not on the search path). This
// is a set-up problem rather than a failed media step, so it is deliberately not a MediaError: code
// that tolerates failing media (a probe that may fail, a preview) does not hide a missing ffmpeg.
// The message names the program: "Could not start ffmpeg: No such file or directory".
class ProcessStartError : public Error {
public:
    ProcessStartError(const QString &program, const QString &reason);
    const QString &program() const { return m_program; }

private:
    QString m_program;
};

// What a probe found. A plain value: copy it, never patch it.
struct VideoInfo {
    QString path;         // the probed file, as given
    double duration = 0;  // container duration in seconds; 0 when the probe reports none
    double fps = 25.0;    // frame rate of the first video stream; 25 when absent or unusable
    int width = 0;        // of the first video stream; 0 without one
    int height = 0;       // of the first video stream; 0 without one
    int total_frames = 1; // duration * fps rounded half to even, never below 1
    bool has_audio = false;

    friend bool operator==(const VideoInfo &, const VideoInfo &) = default;
};

// A successful run (run_process throws for every other outcome).
struct ProcessResult {
    QStringList args;        // the command as run, program first
    int exit_code = 0;       // always 0 in a returned result
    QString standard_output; // complete, line ends turned into LF
    QString standard_error;  // complete, line ends turned into LF
};

// Optional parts of a run. Meant for designated initializers:
//   run_process(args, {.log = log, .cancel = &cancel, .timeout_seconds = 1800});
struct RunOptions {
    // Receives "Running: <command>" and nothing else: the tool's own output (status lines, error
    // lines, the last 4000 characters of standard error of a failed run) goes to the debug log, and
    // what a user needs of it comes back in the failure's message.
    LogFn log;
    // Read only. Once set, the child is asked to terminate, killed if it has not ended within
    // TERMINATE_GRACE, and the run fails with "Process cancelled.".
    const CancelFlag *cancel = nullptr;
    // Whole seconds from the start; once exceeded the child is killed and the run fails with
    // "Process timed out after {n} seconds.".
    std::optional<int> timeout_seconds;
    // With a non-zero progress_total_frames: called with the percentage of frames done (0..100) and
    // "frame {n}/{total}" whenever the whole percentage changes.
    ProgressFn progress;
    long long progress_total_frames = 0;
};

// How long a child may take to end after the terminate request of a cancellation before it is killed.
inline constexpr std::chrono::milliseconds TERMINATE_GRACE{3000};
// Longest wait between two checks of the cancel flag and the time limit. The child is watched
// whether or not it writes anything, so a silent, hanging child is still stopped promptly.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{50};

// Path of ffprobe for the name "ffprobe", of ffmpeg for any other name, as ResourceLocator finds them
// at this moment (the bundled copy, then the system copy, else the bare name for the search path).
QString tool_path(const QString &name);

namespace media_detail {
void append_arg(QStringList &out, const QString &value);
void append_arg(QStringList &out, const QStringList &values);
void append_arg(QStringList &out, const char *utf8);
void append_arg(QStringList &out, const std::string &utf8);
void append_arg(QStringList &out, const std::filesystem::path &path);
void append_arg(QStringList &out, double value);
template <std::integral T> void append_arg(QStringList &out, T value)
{
    static_assert(!std::same_as<T, bool>, "write flags as text");
    out.append(QString::number(value));
}
} // namespace media_detail

// The ffmpeg path followed by every argument as text: QString as is, char* and std::string as UTF-8,
// std::filesystem::path in its native form, integers in decimal, floating numbers in their shortest
// exact decimal form ("12.5", "30.0"). A QStringList contributes each of its items.
//   ffmpeg_args("-y", "-i", input, "-r", 30, output)
template <typename... Args> QStringList ffmpeg_args(const Args &...args)
{
    QStringList out{tool_path(QStringLiteral("ffmpeg"))};
    (media_detail::append_arg(out, args), ...);
    return out;
}

// Runs args (program path first) to its end and returns what it wrote.
//
// Standard output and standard error are captured through pipes and both drained continuously, so a
// chatty child never stalls; standard input is inherited. Both are decoded as UTF-8 (invalid bytes
// become U+FFFD) and split into lines at LF, CR or CRLF, each line end delivered as LF; ffmpeg ends
// its status lines with a bare CR, so every status update is a line of its own.
//
// The cancel flag and the time limit are checked at least every POLL_INTERVAL, whether or not the
// child writes anything. Throws MediaError for cancellation, time-out and a non-zero exit code (told
// in the words of ffmpeg_failure_message; a child ended by a signal reports minus the signal number
// as its code), ProcessStartError when the program cannot be started. Output files of a failed run
// are left in place: cleaning up is the caller's business.
ProcessResult run_process(const QStringList &args, const RunOptions &options = {});

// The one line that tells a user why a media tool ended with exit_code, read from its own last error
// line in standard_error:
//   - a line "<input>: <reason>" (an argument after "-i", or ffprobe's file) gives "Could not read
//     <input's file name>: <reason>", and one naming the output "Could not write <file name>: <reason>";
//     the last such line wins, since ffmpeg names the file it gave up on just before it ends;
//   - otherwise the last line that is no status line and no closing remark ("Conversion failed!")
//     gives "<program> failed: <line>", without the "[component @ 0x...] " prefix;
//   - with nothing to go on, "Command failed with exit code <code>.".
QString ffmpeg_failure_message(const QStringList &args, const QString &standard_error, int exit_code);

// The frame number of an ffmpeg status line: the first run of decimal digits after the first
// "frame=" ("frame=  120 fps=..." gives 120; "frame=N/A fps=0.0" gives 0). Nothing when the line
// has no "frame=" or no digit follows it.
std::optional<long long> parse_ffmpeg_frame(QStringView line);

// Runs ffprobe -v error [-select_streams <selector>] -show_entries <entries> -of json <path> and
// returns the JSON object it printed; empty output counts as {}. Throws MediaError "ffprobe returned
// invalid JSON for {path}" when the output is no JSON object, and whatever run_process throws.
ordered_json ffprobe_json(const QString &path, const QString &entries,
                          const std::optional<QString> &select_streams = std::nullopt);

// A frame rate text as ffprobe writes it ("30000/1001", "25/1", "24") in frames per second. An
// empty text, a zero denominator, text that is no number, or a result that is not finite gives
// default_fps.
double parse_fps(const QString &value, double default_fps = 25.0);

// Probes a video (or audio) file. A stream without width, height or rate and a file without a
// duration give the defaults of VideoInfo; a duration, width or height that is present but not a
// number throws MediaError, as do all failures of ffprobe_json (a file ffprobe cannot read gives
// "Could not read <file name>: <ffprobe's reason>").
VideoInfo get_video_info(const QString &path);

// Checks, before any work starts, that every path is a video ffprobe can read, in list order; the
// first that is not ends the check with MediaError "Could not read <file name>: <reason>" (ffprobe's
// reason, or "it holds no video stream"). Returns the probes in list order. A set cancel flag ends
// the check with "Process cancelled.".
std::vector<VideoInfo> check_video_inputs(const QStringList &paths, const CancelFlag *cancel = nullptr);

// Internals shared with the tests.
namespace media_detail {

// The command as written in the log: arguments joined with single blanks, an argument that contains
// a blank wrapped in double quotes (nothing else is escaped).
QString format_command(const QStringList &args);

// Splits a byte stream into UTF-8 decoded lines at LF, CR or CRLF, each returned with LF as its end.
// A line is complete as soon as its end byte arrives (a CR is not held back waiting for a possible
// LF), so ffmpeg's status lines are delivered without delay.
class LineSplitter {
public:
    QStringList feed(QByteArrayView bytes);
    // The unterminated rest, if any, as a last line without line end.
    std::optional<QString> finish();

private:
    QByteArray m_partial;
    bool m_skip_lf = false;
};

// The object ffprobe printed (output as run_process captured it); empty output counts as {}. Throws
// MediaError "ffprobe returned invalid JSON for {path}" for anything but a JSON object.
ordered_json parse_ffprobe_output(const QString &output, const QString &path);

// get_video_info's reading of ffprobe's answer for path (named in its errors).
VideoInfo video_info_from_probe(const ordered_json &doc, const QString &path);

} // namespace media_detail

} // namespace quorrin
