// The run's clip folder for Encode Merge.
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/scenarios/scenario_runner.h"

#include "support/temp_install.h"

#include <QDir>

#include <gtest/gtest.h>

#include <vector>

using namespace quorrin;
using namespace quorrin::test;
using namespace Qt::StringLiterals;

// The run's clips for Encode Merge: each joined chain once, in the place of its first event, then
// the events outside chains, numbered in scenario order; an earlier attempt's numbered files go.
TEST(ScenarioRunClips, TheRunsOwnInScenarioOrder)
{
    TempInstall install;
    const QString renders = install.path(u"ComfyUI/output"_s);
    const auto clip = [&](const QString &name, const QByteArray &bytes) {
        write_file(renders + u'/' + name, bytes);
        return renders + u'/' + name;
    };
    const QString joined = clip(u"Run_1_chain_1_joined.mp4"_s, "joined");
    std::vector<ScenarioEventResult> results(4);
    results[0].primary_video_path = clip(u"Été 01.mp4"_s, "a");
    results[1].primary_video_path = clip(u"Été 02.mp4"_s, "b");
    results[2].primary_video_path = clip(u"lone.mp4"_s, "c");
    results[3].primary_video_path = clip(u"Été 03.mp4"_s, "d");
    for (size_t i : {size_t(0), size_t(1), size_t(3)}) {
        results[i].joined_output_path = joined;
        results[i].represented_by_joined_output = true;
    }
    const QString run_folder = install.path(u"runs/Run_20250301_143005"_s);
    const QString folder = run_clips_folder(run_folder);
    EXPECT_EQ(folder, paths().output_dir + u"/scenarios/joined/Run_20250301_143005"_s);
    write_file(folder + u"/02_stale render.mp4"_s, "old");
    write_file(folder + u"/notes.txt"_s, "mine");

    EXPECT_EQ(write_run_clips(run_folder, results), QDir::toNativeSeparators(folder));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name),
              (QStringList{u"01_Run_1_chain_1_joined.mp4"_s, u"02_lone.mp4"_s, u"notes.txt"_s}));
    EXPECT_EQ(read_file(folder + u"/01_Run_1_chain_1_joined.mp4"_s), "joined");
    EXPECT_EQ(read_file(folder + u"/02_lone.mp4"_s), "c");
    // Written again (a resumed run), the folder holds the same.
    write_run_clips(run_folder, results);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 3);
}
