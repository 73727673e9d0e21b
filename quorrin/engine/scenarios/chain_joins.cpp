/*
 * Joins the clips of each auto-join chain into one video and points the chain's results at it.
 * join_chains gathers a chain's clips from the session's results, and when a reference image is
 * known it first tries the colour-matching join; if there is none, or that join finds nothing to
 * change, it writes a concat list, probes the clips and runs ffmpeg on the list. Results are
 * edited in place through pointers, so s.results must not gain or lose elements while a chain is
 * being joined. The list text and the ffmpeg arguments come from two functions in the outer
 * namespace that need no session.
 */
#include "quorrin/engine/scenarios/chain_joins.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/media/media.h"
#include "quorrin/engine/scenarios/hand_over.h"
#include "quorrin/engine/scenarios/scenarios.h"
#include "quorrin/engine/scenarios/seam_guard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace Qt::StringLiterals;

namespace quorrin::runner {

namespace {

// The bar's share of the chain joins, after the renders' 0..80.
constexpr int JOIN_PROGRESS_START = 80;
constexpr int JOIN_PROGRESS_END = 95;

// What the chain join needs to know of its clips: whether all have the scenario's rate (stream copy),
// and their frames together (the join's progress). A clip that cannot be probed counts as not matching
// and adds no frames.
struct JoinProbe {
    bool rates_match = true;
    long long total_frames = 0;
};

JoinProbe probe_for_join(const QStringList &videos, int fps)
{
    // An fps of 0 starts as not matching, and the loop can only clear the flag, so such a scenario
    // is re-encoded whatever its clips report.
    JoinProbe probe{.rates_match = fps != 0};
    for (const QString &video : videos) {
        try {
            const VideoInfo info = get_video_info(video);
            probe.total_frames += info.total_frames;
            // The tolerance absorbs rounding in the probed rate but keeps near rates apart: 23.976
            // against 24 differs by 0.024 and forces a re-encode.
            if (std::abs(info.fps - fps) >= 0.01)
                probe.rates_match = false;
        } catch (const std::exception &e) {
            logger()->warn("Probing {} for the chain join failed: {}", u8(video), e.what());
            probe.rates_match = false;
        }
    }
    return probe;
}

// The guarded join of one chain: each clip colour-matched to the reference (reference_frame, or the
// source image when that is missing) and repeated first frames left out, through one filter graph.
// False when no clip needs a change: the chain is then joined as without the guard. The clips' tables
// and frames live in a private temporary folder for the join's duration.
bool join_chain_seamlessly(RunSession &s, const QString &reference, const QStringList &videos,
                           const std::vector<ScenarioEventResult *> &members, const QString &output)
{
    QTemporaryDir work;
    if (!work.isValid())
        throw Error(u"Could not create a temporary folder: "_s + work.errorString());
    const SeamJoinPlan plan = plan_seamless_join(reference, videos, work.path(), debug_log, s.callbacks.cancel);
    int dropped = 0;
    // Members and plan records are matched by position, so both must follow the order of videos;
    // plan.clips is read with the same index.
    for (size_t i = 0; i < members.size() && i < plan.records.size(); ++i) {
        ordered_json &record = members[i]->seam_guard;
        // A record that is already an object keeps its keys and only gains the two set below. The
        // writes go straight into the session's results and stay there even when this function
        // then returns false.
        if (!record.is_object()) {
            record = ordered_json::object();
            record["reference_image"] = u8(native(s.chain_references.value(members[i]->event_id)));
        }
        record["reference_frame"] = u8(native(reference));
        record["join"] = plan.records[i];
        dropped += plan.clips[i].drop_first_frame ? 1 : 0;
    }
    if (!plan.needs_reencode()) {
        s.log(u"Seamless chains: the clips already match; joining without changes."_s);
        return false;
    }
    s.log(u"Seamless chains: %1 clip(s) colour-matched, %2 repeated first frame(s) left out."_s
              .arg(std::count_if(plan.clips.begin(), plan.clips.end(),
                                 [](const SeamClip &clip) { return !clip.lut_file.isEmpty(); }))
              .arg(dropped));
    const QString filter = seamless_join_filter(plan.clips, plan.with_audio);
    run_process(
        ffmpeg_args(seamless_join_arguments(plan.clips, filter, plan.with_audio, s.project.fps, native(output))),
        {.log = s.media_log_fn(), .cancel = s.callbacks.cancel, .timeout_seconds = CHAIN_JOIN_TIMEOUT_SECONDS});
    return true;
}

} // namespace

void join_chains(RunSession &s, QStringList &joined_outputs)
{
    const QString joined_folder = QDir(paths().output_dir).filePath(u"scenarios/joined"_s);
    const QString run_folder_name = QFileInfo(s.run_folder).fileName();
    for (const ChainInfo &chain : detect_last_frame_chains(s.project.events)) {
        if (!chain.auto_join)
            continue;
        std::vector<ScenarioEventResult *> members;
        QStringList videos;
        // Walking the chain's ids, not the results, gives the clips in chain order even if the
        // events finished in another order. An id without a clip adds to neither list, so members
        // and videos stay parallel.
        for (const QString &event_id : chain.event_ids) {
            for (ScenarioEventResult &result : s.results) {
                if (result.event_id == event_id && !result.primary_video_path.isEmpty()) {
                    members.push_back(&result);
                    videos << result.primary_video_path;
                    break;
                }
            }
        }
        if (videos.size() < 2)
            continue;

        if (!QDir().mkpath(joined_folder))
            throw Error(u"Could not create the folder %1"_s.arg(native(joined_folder)));
        const QString output = QDir(joined_folder).filePath(u"%1_%2_joined.mp4"_s.arg(run_folder_name, chain.chain_id));
        // Cuts the four characters of ".mp4", so "a_b_joined.mp4" gets its list "a_b_joined.txt"
        // beside it.
        const QString list_file = output.left(output.size() - 4) + u".txt"_s;
        s.log(u"Auto-joining chain "_s + chain.chain_id);
        // An empty reference, from a disabled guard or a first event with no entry, makes the
        // condition below skip the seamless join.
        QString reference = s.seam_guard ? s.chain_references.value(chain.event_ids.front()) : QString();
        if (!reference.isEmpty()) {
            if (const QString frame = reference_frame(s, chain.event_ids.front()); !frame.isEmpty())
                reference = frame;
        }
        const QString step = u"Joining %1"_s.arg(chain.chain_id);
        s.progress(JOIN_PROGRESS_START, step);
        if (reference.isEmpty() || !join_chain_seamlessly(s, reference, videos, members, output)) {
            {
                // The enclosing block destroys the QFile, which flushes and closes it, before
                // ffmpeg reads the list.
                QFile file(list_file);
                if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(concat_list_text(videos)) < 0)
                    throw Error(u"Could not write %1: %2"_s.arg(native(list_file), file.errorString()));
            }
            try {
                const JoinProbe probe = probe_for_join(videos, s.project.fps);
                run_process(ffmpeg_args(chain_join_arguments(native(list_file), native(output), probe.rates_match,
                                                             s.project.fps)),
                            {.log = s.media_log_fn(),
                             .cancel = s.callbacks.cancel,
                             .timeout_seconds = CHAIN_JOIN_TIMEOUT_SECONDS,
                             .progress =
                                 [&s, step](int percent, const QString &frames) {
                                     // Maps ffmpeg's 0..100 onto 80..95, multiplying before the
                                     // integer division: 50 percent gives 80 + 750 / 100 = 87.
                                     s.progress(JOIN_PROGRESS_START +
                                                    percent * (JOIN_PROGRESS_END - JOIN_PROGRESS_START) / 100,
                                                step + u": "_s + frames);
                                 },
                             .progress_total_frames = probe.total_frames});
            } catch (...) {
                QFile::remove(list_file);
                throw;
            }
            QFile::remove(list_file);
        }

        joined_outputs << native(output);
        int order = 0;
        for (ScenarioEventResult *member : members) {
            member->chain_id = chain.chain_id;
            // Numbers only the clips that were joined, replacing any earlier position: if the
            // second of three events has no clip, the third becomes 2.
            member->chain_order = ++order;
            member->joined_output_path = native(output);
            member->represented_by_joined_output = true;
        }
    }
}

} // namespace quorrin::runner

namespace quorrin {

QByteArray concat_list_text(const QStringList &videos)
{
    QByteArray out;
    for (const QString &video : videos) {
        const QFileInfo info(video);
        // The canonical path is empty for a file that does not exist; the absolute path then
        // stands in.
        QString path = info.canonicalFilePath();
        if (path.isEmpty())
            path = info.absoluteFilePath();
        // Slashes must be converted before quotes are escaped, because the escape itself contains
        // a backslash. A name such as it's.mp4 becomes it'\''s.mp4: close the quote, add a literal
        // one, open it again.
        path.replace(u'\\', u'/');
        path.replace(u"'"_s, u"'\\''"_s);
        out += "file '" + path.toUtf8() + "'\n";
    }
    return out;
}

QStringList chain_join_arguments(const QString &list_file, const QString &output, bool rates_match, int fps)
{
    // The list holds absolute paths, which the concat demuxer refuses unless safe is 0; -y
    // overwrites an existing output without asking.
    QStringList args{u"-y"_s, u"-f"_s, u"concat"_s, u"-safe"_s, u"0"_s, u"-i"_s, list_file};
    if (rates_match)
        args << u"-c"_s << u"copy"_s;
    else
        args << u"-r"_s << QString::number(fps == 0 ? DEFAULT_FPS : fps) << u"-c:v"_s << u"libx264"_s << u"-pix_fmt"_s
             << u"yuv420p"_s;
    // The output goes last because ffmpeg applies options to the file named after them.
    args << output;
    return args;
}

} // namespace quorrin
