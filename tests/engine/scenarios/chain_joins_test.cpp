// The joins' pure pieces: the concat demuxer's list file and the join's ffmpeg arguments.
#include "quorrin/engine/scenarios/scenario_runner.h"

#include "support/temp_install.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace quorrin;
using namespace quorrin::test;
using namespace Qt::StringLiterals;

// The expected argument lists are written out in full because ffmpeg reads them by position: the
// input's options stand before -i, the output's before the output path.
TEST(ScenarioChainJoins, ArgumentsAndListFile)
{
    // A stream copy keeps the clips' own timing, so the given rate of 18 appears nowhere in the
    // arguments.
    EXPECT_EQ(chain_join_arguments(u"l.txt"_s, u"o.mp4"_s, true, 18),
              (QStringList{u"-y"_s, u"-f"_s, u"concat"_s, u"-safe"_s, u"0"_s, u"-i"_s, u"l.txt"_s, u"-c"_s, u"copy"_s,
                           u"o.mp4"_s}));
    // Re-encoding needs a rate: 0 counts as not set and becomes -r 18.
    EXPECT_EQ(chain_join_arguments(u"l.txt"_s, u"o.mp4"_s, false, 0),
              (QStringList{u"-y"_s, u"-f"_s, u"concat"_s, u"-safe"_s, u"0"_s, u"-i"_s, u"l.txt"_s, u"-r"_s, u"18"_s,
                           u"-c:v"_s, u"libx264"_s, u"-pix_fmt"_s, u"yuv420p"_s, u"o.mp4"_s}));

    // The list file: absolute, link-resolved paths, quotes escaped for the concat demuxer.
    TempInstall install;
    const QString quoted = install.path(u"it's here/a.mp4"_s);
    write_file(quoted, "x");
    const QString linked = install.path(u"link.mp4"_s);
    ASSERT_TRUE(QFile::link(quoted, linked));
    const QByteArray text = concat_list_text({quoted, linked});
    // The link resolves to the quoted file, so both lines are equal and the repeat is kept. A
    // quote is closed, escaped and reopened: it's becomes it'\''s.
    const QByteArray expected_line =
        "file '" + QFileInfo(quoted).canonicalFilePath().replace(u"'"_s, u"'\\''"_s).toUtf8() + "'\n";
    EXPECT_EQ(text, expected_line + expected_line);
    EXPECT_TRUE(text.contains("it'\\''s here"));
}
