// What seamless chains cost per clip: a chain of clips at the default scenario size (1080 x 768, 121
// frames at 18 FPS, H.264) is joined as the runner joins it with the guard off (stream copy) and on
// (the hand-over correction of each continuing clip's last frame, the join plan that reads every
// clip's first and last frames, and the re-encode through the filter graph with a colour table per clip
// and a dropped first frame per continuing clip). Reported: each part's time per clip and the time the
// guard adds per clip in all.
//
// Usage (builds nothing else):
//   cmake --build build --target seam_guard_timing
//   build/bench/seam_guard_timing [clips=4]

#include "quorrin/engine/image/colour_match.h"
#include "quorrin/engine/image/image_io.h"
#include "quorrin/engine/media/media.h"
#include "quorrin/engine/scenarios/scenario_runner.h"
#include "quorrin/engine/scenarios/seam_guard.h"

#include "support/clips.h"
#include "support/temp_install.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <exception>

using namespace quorrin;
using namespace quorrin::test;
using namespace Qt::StringLiterals;

namespace {

double seconds_of(QElapsedTimer &clock)
{
    return double(clock.nsecsElapsed()) / 1e9;
}

int run(int count)
{
    TempInstall install;
    QStringList videos;
    for (int i = 0; i < count; ++i) {
        videos << make_clip(install.path(u"clips/clip %1.mp4"_s.arg(i + 1)),
                            {.seconds = 121.0 / 18.0, .width = 1080, .height = 768, .fps = 18});
    }
    const QString reference = install.path(u"reference.png"_s);
    run_process(ffmpeg_args("-y", "-i", videos[0], "-vframes", "1", reference));

    // Guard off: the plain join.
    QElapsedTimer clock;
    const QString list = install.path(u"list.txt"_s);
    {
        QFile file(list);
        if (!file.open(QIODevice::WriteOnly) || file.write(concat_list_text(videos)) < 0)
            throw std::runtime_error("could not write the list file");
    }
    clock.start();
    run_process(ffmpeg_args(chain_join_arguments(list, install.path(u"plain.mp4"_s), true, 18)));
    const double plain_join = seconds_of(clock);

    // Guard on: the hand-over of every continuing clip (the last frame is extracted either way).
    double hand_over = 0;
    for (int i = 0; i + 1 < count; ++i) {
        const QString last = install.path(u"last %1.png"_s.arg(i + 1));
        run_process(ffmpeg_args("-y", "-sseof", "-0.1", "-i", videos[i], "-vframes", "1", last));
        clock.restart();
        correct_hand_over(reference, last);
        hand_over += seconds_of(clock);
    }

    QTemporaryDir work;
    clock.restart();
    SeamJoinPlan plan = plan_seamless_join(reference, videos, work.path(), {}, nullptr);
    const double planning = seconds_of(clock);
    // The test clips match already; give every clip a table and every continuing clip a dropped frame,
    // as a drifting chain has them.
    ColourTransform warmer;
    warmer.target_mean = {2.0, 1.5, 1.0};
    for (size_t i = 0; i < plan.clips.size(); ++i) {
        plan.clips[i].lut_file = QDir(work.path()).filePath(u"forced_%1.cube"_s.arg(i + 1));
        QFile file(plan.clips[i].lut_file);
        if (!file.open(QIODevice::WriteOnly) || file.write(cube_lut_text(warmer)) < 0)
            throw std::runtime_error("could not write a table");
        plan.clips[i].drop_first_frame = i > 0;
    }
    clock.restart();
    run_process(ffmpeg_args(seamless_join_arguments(plan.clips, seamless_join_filter(plan.clips, plan.with_audio),
                                                    plan.with_audio, 18, install.path(u"guarded.mp4"_s))));
    const double guarded_join = seconds_of(clock);

    const double per_clip_hand_over = count > 1 ? hand_over / (count - 1) : 0;
    const double per_clip_plan = planning / count;
    const double per_clip_join = (guarded_join - plain_join) / count;
    std::printf("%d clips of 1080x768, 121 frames at 18 FPS\n", count);
    std::printf("  hand-over correction   %7.3f s per continuing clip\n", per_clip_hand_over);
    std::printf("  join plan (frames)     %7.3f s per clip\n", per_clip_plan);
    std::printf("  join: stream copy      %7.3f s for the chain\n", plain_join);
    std::printf("  join: guarded re-encode%7.3f s for the chain\n", guarded_join);
    std::printf("  the guard adds         %7.3f s per clip\n", per_clip_hand_over + per_clip_plan + per_clip_join);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(2, std::atoi(argv[1])) : 4;
    try {
        return run(count);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "seam_guard_timing: %s\n", e.what());
        return 1;
    }
}
