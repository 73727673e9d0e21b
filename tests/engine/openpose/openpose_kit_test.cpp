/*
 * Checks the helpers that turn poses and bridge data into names, script text and files on disk.
 * The table-driven cases compare results row by row, while the cases that touch the disk work in a
 * QTemporaryDir of their own, so one test never sees another's files. Within a test the order of
 * calls matters: output numbering depends on what is already in the folder, so files left by an
 * earlier call or table row decide the names expected later. Refused input is expected as an
 * Error, whose message is compared where a user would need it to find the culprit.
 */
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/openpose/openpose_kit.h"

#include "support/temp_install.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quorrin;
using namespace quorrin::openpose;
using namespace Qt::StringLiterals;
using quorrin::test::read_file;
using quorrin::test::write_file;

TEST(OpenPoseKit, SafePoseNames)
{
    // Anything that is not a letter, digit, mark, "_" or "-" acts as a separator, and a run of
    // separators gives one "_". In "  My pose #1  " the space and the "#" before the 1 form one
    // run, hence "My_pose_1". In "x/../y" the four characters "/../" collapse the same way, so no
    // path step survives into a file name.
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {u"  My pose #1  "_s, u"My_pose_1"_s},
        {u"Hero"_s, u"Hero"_s},
        {u"a  b\t\tc"_s, u"a_b_c"_s}, // a run becomes one "_"
        {u"--_x_--"_s, u"x"_s},       // "_" and "-" stripped from both ends
        {u"a-b_c"_s, u"a-b_c"_s},     // kept inside
        {u"#!?"_s, QString()},        // only punctuation: empty
        // Letters and digits of every script are kept, combining marks with them.
        {u"Pose \u00e9t\u00e9 1"_s, u"Pose_\u00e9t\u00e9_1"_s},
        {u"\u30dd\u30fc\u30ba \u0661"_s, u"\u30dd\u30fc\u30ba_\u0661"_s},
        {u"\u041f\u043e\u0437\u0430: e\u0301"_s, u"\u041f\u043e\u0437\u0430_e\u0301"_s},
        {u"\U0001D49C pose \U0001F600"_s, u"\U0001D49C_pose"_s}, // a letter beyond the BMP stays, an emoji goes
        {u"x/../y"_s, u"x_y"_s},
        {u"a:b*c?\"<>|\\d"_s, u"a_b_c_d"_s},
        {QString(), QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(safe_pose_name(c.in), c.out) << c.in.toStdString();
}

TEST(OpenPoseKit, FreeOutputNames)
{
    QTemporaryDir dir;
    const QString wanted = dir.filePath(u"openpose_pose.png"_s);
    EXPECT_EQ(free_output_path(wanted), wanted);
    write_file(wanted, "x");
    EXPECT_EQ(free_output_path(wanted), dir.filePath(u"openpose_pose_001.png"_s));
    // The field width of 3 is a minimum: 7 becomes 007, but the number after 999 is written as
    // 1000 rather than ending the search.
    for (int n = 1; n <= 999; ++n)
        write_file(dir.filePath(u"openpose_pose_%1.png"_s.arg(n, 3, 10, QChar(u'0'))), "x");
    EXPECT_EQ(free_output_path(wanted), dir.filePath(u"openpose_pose_1000.png"_s));
    // A name without an extension takes the number at its end.
    write_file(dir.filePath(u"scene"_s), "x");
    // With no dot to insert before, "scene" becomes "scene_001".
    EXPECT_EQ(free_output_path(dir.filePath(u"scene"_s)), dir.filePath(u"scene_001"_s));
}

TEST(OpenPoseKit, FreeOutputNamesExhausted)
{
    QTemporaryDir dir;
    const QString wanted = dir.filePath(u"p.txt"_s);
    write_file(wanted, "x");
    // Occupies p_001 to p_9999 next to p.txt, so the search has to give up. Opening for writing is
    // enough to create an empty file, and the temporary QFile closes it at the end of the
    // statement; only existence counts here.
    for (int n = 1; n <= 9999; ++n)
        QFile(dir.filePath(u"p_%1.txt"_s.arg(n, 3, 10, QChar(u'0')))).open(QIODevice::WriteOnly);
    // Caught by hand instead of with EXPECT_THROW because the message is checked too: it must name
    // the path asked for, not the last candidate tried.
    try {
        free_output_path(wanted);
        FAIL() << "no error";
    } catch (const Error &e) {
        EXPECT_EQ(e.message(), u"Could not find available output name for "_s + wanted);
    }
}

TEST(OpenPoseKit, DataUrls)
{
    const struct {
        QString url;
        QByteArray bytes; // empty: refused
    } cases[] = {
        {u"data:image/png;base64,aGVsbG8="_s, "hello"},
        {u"data:text/plain;charset=utf-8;base64,aGk="_s, "hi"},
        {u"data:image/png;base64,aGVs\nbG8=\r"_s, "hello"},   // characters outside the alphabet are ignored
        {u"data:image/png;base64,a,GVsbG8="_s, QByteArray()}, // only the first comma splits; the rest is data
        {u"data:image/png,aGVsbG8="_s, QByteArray()},         // not Base64
        {u"data:image/png;base64,"_s, QByteArray()},          // nothing after the comma
        {u"aGVsbG8="_s, QByteArray()},                        // no comma
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        // This row has empty bytes but must decode, so it has to be handled before the isEmpty()
        // branch, which would expect a refusal. The data after the first comma is "a,GVsbG8="; the
        // second comma lies outside the Base64 alphabet and is skipped, which leaves "aGVsbG8=".
        if (c.url == u"data:image/png;base64,a,GVsbG8="_s) {
            EXPECT_EQ(decode_data_url(c.url, u"x.png"_s), QByteArray::fromBase64("aGVsbG8="));
            continue;
        }
        if (c.bytes.isEmpty()) {
            try {
                // The second argument serves the error message, so a failure among several files
                // can be traced to one of them.
                decode_data_url(c.url, u"Hero_pose.png"_s);
                // ADD_FAILURE does not leave the test, so the remaining rows still run.
                ADD_FAILURE() << "accepted";
            } catch (const Error &e) {
                EXPECT_EQ(e.message(), u"Unsupported data URL for Hero_pose.png"_s);
            }
        } else {
            EXPECT_EQ(decode_data_url(c.url, u"x.png"_s), c.bytes);
        }
    }
}

TEST(OpenPoseKit, TokensAndScripts)
{
    // The time is written as two digits per field and the last number is padded to six: 09:05:03
    // and 42 give 090503 and 000042, twelve digits in a row.
    EXPECT_EQ(bridge_token(7, QTime(9, 5, 3), 42), u"qrn_7_090503000042"_s);
    EXPECT_EQ(bridge_token(12, QTime(23, 59, 59), 999999), u"qrn_12_235959999999"_s);
    // This variant reads the clock itself, so only the shape of the token can be checked.
    const QString now = bridge_token_now(3);
    EXPECT_TRUE(QRegularExpression(u"^qrn_3_\\d{12}$"_s).match(now).hasMatch()) << now.toStdString();
    // Arguments are inlined as JSON literals; quotes in names cannot break out of the script.
    const QString call =
        bridge_call_script(u"qrn_1_000000000001"_s, u"RestoreScene"_s, ordered_json::array({"{\"a\":\"</script>\"}"}));
    EXPECT_TRUE(call.contains(u"\"RestoreScene\""_s));
    // The argument is a string that itself holds JSON. Its inner quotes must appear escaped
    // exactly once, so that the script receives the same string back.
    EXPECT_TRUE(call.contains(uR"(["{\"a\":\"</script>\"}"])"_s)) << call.toStdString();
    EXPECT_TRUE(export_preset_script(u"All \"maps\""_s, u"Hero"_s).contains(uR"("All \"maps\"", "Hero")"_s));
}

TEST(OpenPoseKit, SceneBodyCounts)
{
    // Bodies are counted only when "object" is an object and its "bodies" is an array. Any other
    // shape here, such as bodies given as {} or a document that is just a string, must count as 0
    // instead of throwing.
    const struct {
        const char *scene;
        int bodies;
    } cases[] = {
        {R"({"object": {"bodies": [{}, {}]}})", 2},
        {R"({"object": {"bodies": []}})", 0},
        {R"({"object": {"bodies": {}}})", 0},
        {R"({"object": []})", 0},
        {R"({"bodies": [1]})", 0},
        {R"([1, 2])", 0},
        {R"("text")", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(scene_body_count(ordered_json::parse(c.scene)), c.bodies) << c.scene;
}

TEST(OpenPoseKit, OutputFolder)
{
    QTemporaryDir dir;
    const QString fallback = dir.filePath(u"app/output/openpose_3d"_s);
    const QString good = dir.filePath(u"comfy"_s);
    // Has output but no models folder, which must not be enough to be accepted as a root.
    const QString no_models = dir.filePath(u"half"_s);
    QDir().mkpath(good + u"/output"_s);
    QDir().mkpath(good + u"/models"_s);
    QDir().mkpath(no_models + u"/output"_s);
    const struct {
        QString root;
        QString folder;
        // Tells a rejected root from one that was never set: both end in the fallback folder, but
        // an empty root is not reported as falling back.
        bool fell_back;
    } cases[] = {
        {good, QDir(good).filePath(u"output"_s), false},
        {no_models, fallback, true},
        {dir.filePath(u"missing"_s), fallback, true},
        {QString(), fallback, false},
    };
    for (const auto &c : cases) {
        const OutputFolder out = resolve_output_folder(c.root, fallback);
        EXPECT_EQ(out.folder, c.folder) << c.root.toStdString();
        EXPECT_EQ(out.fell_back, c.fell_back) << c.root.toStdString();
        // The test never creates the fallback folder, so for those rows this holds only if
        // resolve_output_folder made it, missing parents included.
        EXPECT_TRUE(QFileInfo(out.folder).isDir());
    }
}

TEST(OpenPoseKit, DownloadNames)
{
    // The time is passed in, which makes the stamped names predictable: 5:06:07 ends up as 050607.
    const QDateTime now(QDate(2026, 3, 4), QTime(5, 6, 7));
    // The generic name "download", in any letter case, gives way to the pose name and keeps its
    // extension in lower case, or gets ".bin" if it has none. Other names win over the pose, cut
    // to their last part at "/" or "\". If nothing usable is left, as with "dir/", the pose name
    // or "openpose" is stamped with the time.
    const struct {
        QString suggested;
        QString pose;
        QString name;
    } cases[] = {
        {u"download.png"_s, u"Hero"_s, u"Hero.png"_s},
        {u"Download.PNG"_s, u"Hero"_s, u"Hero.png"_s},
        {u"download"_s, u"Hero"_s, u"Hero.bin"_s},
        {u"download.png"_s, QString(), u"download.png"_s}, // no pose name: unchanged
        {u"scene.json"_s, u"Hero"_s, u"scene.json"_s},
        {u"a/b/pose.png"_s, u"Hero"_s, u"pose.png"_s},
        {u"..\\evil.png"_s, u"Hero"_s, u"evil.png"_s},
        {u"dir/"_s, u"Hero"_s, u"Hero_20260304_050607.bin"_s},
        {u".."_s, QString(), u"openpose_20260304_050607.bin"_s},
        {QString(), QString(), u"openpose_20260304_050607.bin"_s},
    };
    for (const auto &c : cases)
        EXPECT_EQ(download_file_name(c.suggested, c.pose, now), c.name) << c.suggested.toStdString();
}

TEST(OpenPoseKit, BridgeFiles)
{
    QTemporaryDir dir;
    // One entry of each form: a data URL that is decoded, text that is written as it stands, and
    // neither, which still gives an empty file.
    const ordered_json files = ordered_json::parse(R"([
        {"suffix": "_pose.png", "dataUrl": "data:image/png;base64,aGVsbG8="},
        {"suffix": "_keypoints.json", "text": "{\"people\": []}"},
        {"suffix": "_empty.txt"}
    ])");
    const QStringList first = write_bridge_files(dir.path(), u"Hero"_s, files);
    // Must be an ASSERT: the checks below index into the list, and the returned paths follow the
    // order of the entries.
    ASSERT_EQ(first.size(), 3);
    EXPECT_EQ(QFileInfo(first[0]).fileName(), u"Hero_pose.png"_s);
    EXPECT_EQ(read_file(first[0]), "hello");
    EXPECT_EQ(read_file(first[1]), "{\"people\": []}");
    EXPECT_EQ(read_file(first[2]), "");
    // The same pose again must not overwrite anything. The number goes between suffix and
    // extension, so "_pose.png" becomes "_pose_001.png".
    const QStringList second = write_bridge_files(dir.path(), u"Hero"_s, files);
    EXPECT_EQ(QFileInfo(second[0]).fileName(), u"Hero_pose_001.png"_s);
    EXPECT_EQ(QFileInfo(second[1]).fileName(), u"Hero_keypoints_001.json"_s);
    // A bad data URL stops the writing; the files written before it stay.
    const ordered_json bad = ordered_json::parse(R"([{"suffix": "_a.txt", "text": "a"},
        {"suffix": "_b.png", "dataUrl": "data:image/png,xyz"}])");
    EXPECT_THROW(write_bridge_files(dir.path(), u"Bad"_s, bad), Error);
    EXPECT_TRUE(QFileInfo::exists(dir.filePath(u"Bad_a.txt"_s)));
}

TEST(OpenPoseKit, StockImages)
{
    QTemporaryDir dir;
    const ordered_json images = ordered_json::parse(R"({
        "pose": "data:image/png;base64,cG9zZQ==", "normal": "data:image/png;base64,bm9ybWFs",
        "canny": "data:image/png;base64,Y2Fubnk=", "extra": "data:image/png;base64,eA==",
        "depth": "not an image"})");
    // The rows share one folder and cannot be reordered: the pose number climbs from none to 003,
    // while normal and canny are still free at the third row and stay unnumbered. An unknown
    // preset is treated like the pose-only one, and "extra" is never written.
    const struct {
        QString preset;
        QStringList names;
    } cases[] = {
        {u"Pose PNG only"_s, {u"openpose_pose.png"_s}},
        {u"Pose PNG only"_s, {u"openpose_pose_001.png"_s}},
        // depth is not a data URL: skipped.
        {u"All maps"_s, {u"openpose_pose_002.png"_s, u"openpose_normal.png"_s, u"openpose_canny.png"_s}},
        {u"Unknown preset"_s, {u"openpose_pose_003.png"_s}},
    };
    for (const auto &c : cases) {
        QStringList names;
        for (const QString &path : write_stock_images(dir.path(), u"openpose"_s, c.preset, images))
            names << QFileInfo(path).fileName();
        EXPECT_EQ(names, c.names) << c.preset.toStdString();
    }
    EXPECT_EQ(read_file(dir.filePath(u"openpose_normal.png"_s)), "normal");
    EXPECT_TRUE(write_stock_images(dir.path(), u"x"_s, u"All maps"_s, ordered_json::object()).isEmpty());
}

TEST(OpenPoseKit, SavedPoses)
{
    QTemporaryDir dir;
    // The poses folder does not exist yet, so write_saved_pose has to create it.
    write_saved_pose(dir.filePath(u"poses/b.json"_s), ordered_json::parse(R"({"object": {"name": "\u00e9"}})"));
    // The name is parsed into a real "é" and must be written back as an escape, which keeps the
    // file plain ASCII.
    EXPECT_EQ(read_file(dir.filePath(u"poses/b.json"_s)), "{\n  \"object\": {\n    \"name\": \"\\u00e9\"\n  }\n}\n");
    write_file(dir.filePath(u"poses/A.JSON"_s), "{}");
    write_file(dir.filePath(u"poses/c.json"_s), "{}");
    write_file(dir.filePath(u"poses/notes.txt"_s), "x");
    // The extension is matched in any letter case and cut off, and the names come back sorted, not
    // in the order b, A, c in which the files were written.
    EXPECT_EQ(saved_pose_names(dir.filePath(u"poses"_s)), (QStringList{u"A"_s, u"b"_s, u"c"_s}));
    EXPECT_TRUE(saved_pose_names(dir.filePath(u"missing"_s)).isEmpty());
}

TEST(OpenPoseKit, Presets)
{
    EXPECT_EQ(output_presets().size(), 7);
    EXPECT_EQ(output_presets().first(), u"Pose PNG only"_s);
    // This preset has no image key of its own for masks or details; it maps to the four plain
    // maps.
    EXPECT_EQ(stock_image_keys(u"Masks/details bundle"_s),
              (QStringList{u"pose"_s, u"depth"_s, u"normal"_s, u"canny"_s}));
    EXPECT_EQ(stock_image_keys(u"Pose + hands/face detail"_s), QStringList{u"pose"_s});
}
