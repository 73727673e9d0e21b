// ctest-labels: ffmpeg
// The Organizer's engine: roots, classification, the folder listing with its remembered records, and
// the thumbnail cache with its index (keys, stale thumbnails, damaged index and records files, the
// exact ffmpeg command).

#include "quorrin/engine/organizer/organizer.h"

#include "quorrin/engine/core/json_io.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/media/media.h"

#include "support/clips.h"
#include "support/temp_install.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

using namespace quorrin;
using namespace quorrin::organizer;
using namespace Qt::StringLiterals;
using quorrin::test::TempInstall;

namespace {

namespace fs = std::filesystem;

// Goes through UTF-16 so that names such as "Été take.mov" reach the file system without depending
// on the narrow character encoding of the platform.
fs::path fs_path(const QString &path)
{
    return fs::path(path.toStdU16String());
}

// Creates the parent folders first, because QImage::save does not. The format is fixed to PNG
// whatever the extension says, which lets a test put PNG content under a .JPG name. A failed
// ASSERT in here only leaves this helper, not the calling test.
void write_png(const QString &path, int width = 32, int height = 24)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    ASSERT_TRUE(image.save(path, "PNG"));
}

// Sets a file's modification time to an exact count of nanoseconds since the epoch.
void set_mtime_ns(const QString &path, long long nanoseconds)
{
    // The epoch of file_clock is not fixed by the standard, so the count is first taken as system
    // time and then converted. Tests that move a file by a single nanosecond need a file system
    // that stores times that finely.
    const auto system_time = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(nanoseconds));
    fs::last_write_time(fs_path(path), std::chrono::file_clock::from_sys(system_time));
}

// If nothing could be read the result is a null document, so a comparison fails normally instead
// of touching an empty optional.
ordered_json index_document()
{
    return read_json_file(index_path()).value_or(ordered_json());
}

// How many times the fake tool ran, from the lines its "count:" step appended.
int runs(const QString &count_file)
{
    return int(test::read_file(count_file).count('\n'));
}

// What the fake ffprobe prints for every file: a 2-second 640 x 360 clip at 24 frames per second.
const QString PROBE_ANSWER =
    uR"({"streams": [{"codec_type": "video", "width": 640, "height": 360, "r_frame_rate": "24/1"}], )"
    uR"("format": {"duration": "2.000000"}})"_s;

// GoogleTest builds a new fixture object for each test, so each one starts with its own
// TempInstall. cache_dir() asks paths() at every call and keeps no copy.
class Organizer : public ::testing::Test {
protected:
    TempInstall install;
    QString path(const QString &relative) const { return install.path(relative); }
    QString cache_dir() const { return paths().organizer_cache_dir; }
};

} // namespace

TEST(OrganizerPaths, NormalisedPathIsResolvedAndFullyCaseFolded)
{
    const QTemporaryDir dir;
    // The temporary folder may itself be reached through a symbolic link. Without resolving it
    // here, the expected paths would differ from the resolved ones for a reason that has nothing
    // to do with the test.
    const QString base = QDir(dir.path()).canonicalPath();
    QDir(base).mkpath(u"Real/Straße"_s);
    ASSERT_TRUE(QFile::link(base + u"/Real"_s, base + u"/Link"_s));
    // "strasse" is spelled out because full case folding turns "ß" into "ss", which simple
    // lower-casing does not. The toCaseFolded() call takes care of the letters in the base path.
    const QString expected = QDir::toNativeSeparators(base + u"/real/strasse"_s).toCaseFolded();

    // One input combines the link, a step cancelled by "..", and a trailing slash; it must still
    // meet the plain spelling of the real folder.
    EXPECT_EQ(normalized_path(base + u"/Link/STRASSE/../Straße/"_s), normalized_path(base + u"/Real/Straße"_s));
    EXPECT_EQ(normalized_path(base + u"/Real/Straße"_s), expected);
    // A path that does not exist is still made absolute and folded.
    EXPECT_EQ(normalized_path(base + u"/Link/Gone/./ẞ.mp4"_s),
              QDir::toNativeSeparators(base + u"/real/gone/ss.mp4"_s).toCaseFolded());
    EXPECT_EQ(normalized_path(u"~"_s), normalized_path(QDir::homePath()));
    EXPECT_EQ(IMAGE_EXTENSIONS.size(), 9);
}

TEST(OrganizerPaths, RootsAreDeduplicatedByIdentityKeepingTheFirstSpelling)
{
    const QTemporaryDir dir;
    const QString base = QDir(dir.path()).canonicalPath();
    const QString media = QDir::toNativeSeparators(base + u"/Media"_s);
    // The second entry differs from the first only in letter case and the final slash, so it has
    // the same identity and is dropped. Blank entries are skipped. The Media folder is never
    // created, so this must also work for roots that do not exist.
    EXPECT_EQ(unique_roots({media, base + u"/media/"_s, u""_s, u"   "_s}), QStringList{media});
    // The surviving root is cleaned of "b/.." but keeps its capital M: folding serves the
    // comparison only and does not leak into the result.
    EXPECT_EQ(unique_roots({base + u"/b/../Media"_s, media}), QStringList{media});
    EXPECT_EQ(unique_roots({}), QStringList{});
    EXPECT_EQ(unique_roots({u"~"_s}), QStringList{QDir::toNativeSeparators(QDir(QDir::homePath()).canonicalPath())});
}

TEST(OrganizerPaths, DefaultRootIsTheComfyUIOutputFolderWhenItExists)
{
    const QTemporaryDir dir;
    EXPECT_EQ(default_roots(u""_s), QStringList{});
    EXPECT_EQ(default_roots(u"  "_s), QStringList{});
    EXPECT_EQ(default_roots(dir.path()), QStringList{}) << "no output folder yet";
    // Only the disk changes between the two calls with the same argument, so the folder has to be
    // looked up at each call.
    QDir(dir.path()).mkpath(u"output"_s);
    EXPECT_EQ(default_roots(dir.path()), QStringList{QDir::toNativeSeparators(dir.path() + u"/output"_s)});
}

TEST(OrganizerThumbnails, GrabTimeIsHalfTheDurationWithinOneSecond)
{
    // Half of 10 seconds is 5, which is capped at 1.000; half of 1.5 is 0.750 and passes through;
    // a negative duration is raised to 0.000. The three decimals are the text ffmpeg receives
    // after -ss.
    const std::pair<double, const char *> cases[] = {
        {10.0, "1.000"}, {0.4, "0.200"}, {0.0, "0.000"}, {1.5, "0.750"}, {2.0, "1.000"}, {-3.0, "0.000"},
    };
    for (const auto &[duration, expected] : cases)
        EXPECT_EQ(thumbnail_grab_time(duration), QString::fromLatin1(expected)) << duration;
}

TEST(OrganizerGrid, ColumnGapsGiveWaySoThatThreeWholeColumnsFit)
{
    // Three cells of 162 take 486 pixels, and the rest is split over two gaps, between 0 and the
    // preferred 11. At 508 the rest is 22, so 11 each; at 507 it is 21, and whole-number division
    // gives 10; at 490 it is 4, so 2.
    const struct {
        int width;
        int spacing;
    } cases[] = {
        {600, 11},                     // room to spare: the preferred gap
        {508, 11},                     // exactly three cells and two preferred gaps
        {507, 10},                     // one pixel short: the gaps shrink, not the last column
        {490, 2},  {486, 0}, {400, 0}, // narrower than three cells: no gap, nothing more to give
    };
    for (const auto &c : cases)
        EXPECT_EQ(grid_column_spacing(c.width, 162, 11), c.spacing) << c.width;
}

TEST_F(Organizer, CacheKeyHashesPathSizeAndNanosecondModificationTime)
{
    const QString video = path(u"clips/Clip.mp4"_s);
    test::write_file(video, "12345");
    set_mtime_ns(video, 1'700'000'000'123'456'789LL);
    // The key text is the folded path, the size in bytes and the time in nanoseconds, joined by
    // "|". Changing its form in any way would give all videos new keys, and thumbnails already in
    // the cache would no longer be found.
    const QString text = normalized_path(video) + u"|5|1700000000123456789"_s;
    const QString expected =
        QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());

    EXPECT_EQ(cache_key(video), expected);
    EXPECT_EQ(thumbnail_path(video), QDir(cache_dir()).filePath(expected + u".jpg"_s));
    // A missing file has no size or time to hash, so there is no key at all, and this is not an
    // error.
    EXPECT_EQ(cache_key(path(u"clips/missing.mp4"_s)), std::nullopt);
    EXPECT_EQ(cached_thumbnail(video), std::nullopt);
    // Four bytes that are no picture are enough: a cached thumbnail is recognised by its name and
    // existence, not by decoding it.
    test::write_file(*thumbnail_path(video), "jpeg");
    EXPECT_EQ(cached_thumbnail(video), thumbnail_path(video));
    // Touching the video (one nanosecond later) moves it to another key.
    set_mtime_ns(video, 1'700'000'000'123'456'790LL);
    EXPECT_NE(cache_key(video), expected);
    EXPECT_EQ(cached_thumbnail(video), std::nullopt);
}

TEST_F(Organizer, ClassificationVerifiesImagesAndProbesEverythingElse)
{
    const QString folder = path(u"mixed"_s);
    write_png(folder + u"/photo.png"_s);
    write_png(folder + u"/UPPER.JPG"_s); // a PNG under a JPEG name: the content decides
    test::write_file(folder + u"/clip.PNG"_s, "not an image at all\n");
    test::write_file(folder + u"/notes.txt"_s, "plain notes\n");
    test::write_file(folder + u"/empty.webp"_s, "");
    {
        write_png(folder + u"/damaged.png"_s, 64, 64);
        QByteArray bytes = test::read_file(folder + u"/damaged.png"_s);
        // A PNG ends with a 12-byte IEND chunk, and the 4 bytes before it are the checksum of the
        // last data chunk, so the 20th byte from the end still belongs to the compressed pixels.
        // The header stays intact, and a check that only reads the picture size would accept the
        // file.
        bytes[bytes.size() - 20] = char(bytes[bytes.size() - 20] ^ 0x5A); // inside the image data
        test::write_file(folder + u"/damaged.png"_s, bytes);
        write_png(folder + u"/truncated.png"_s, 64, 64);
        // The signature and the IHDR chunk take 33 bytes, so the first 60 keep a readable size but
        // not the whole picture.
        test::write_file(folder + u"/truncated.png"_s, test::read_file(folder + u"/truncated.png"_s).left(60));
    }
    test::make_clip(folder + u"/movie.mp4"_s);
    test::make_clip(folder + u"/sound.m4a"_s, {.video = false, .audio = true});

    // Sound alone also counts as video, since the kind stands for whatever ffprobe accepts as
    // media. A path that does not exist is a plain file, not an error.
    const std::pair<const char *, const char *> cases[] = {
        {"photo.png", KIND_IMAGE}, {"UPPER.JPG", KIND_IMAGE},  {"clip.PNG", KIND_FILE},      {"notes.txt", KIND_FILE},
        {"empty.webp", KIND_FILE}, {"damaged.png", KIND_FILE}, {"truncated.png", KIND_FILE}, {"movie.mp4", KIND_VIDEO},
        {"sound.m4a", KIND_VIDEO}, {"missing.mov", KIND_FILE},
    };
    for (const auto &[name, kind] : cases)
        EXPECT_EQ(classify_file(folder + u'/' + QString::fromLatin1(name)), QString::fromLatin1(kind)) << name;
}

TEST_F(Organizer, ClassificationTreatsAMissingFfprobeAsFileWithoutRememberingIt)
{
    const QString video = test::make_clip(path(u"v/movie.mp4"_s));
    // No bundled ffprobe and none on the search path: the start failure is not a video either, but
    // says nothing lasting about the file, so the listing asks again once ffprobe is there.
    test::EnvOverride path_env("PATH", u"/nonexistent"_s);
    EXPECT_EQ(classify_file(video), QString::fromLatin1(KIND_FILE));
    EXPECT_EQ(list_folder_files(path(u"v"_s)).front().kind, QString::fromLatin1(KIND_FILE));
    // A remembered "file" would stick to the movie until its size or time changed, even with
    // ffprobe back in place.
    EXPECT_TRUE(load_file_records().empty());
}

TEST_F(Organizer, ListingProbesAFileAgainOnlyWhenItChanged)
{
    const QString folder = path(u"Renders"_s);
    const QString clip = folder + u"/clip.mp4"_s;
    const QString other = folder + u"/Été take.mov"_s;
    // The bytes need not be a real clip: the fake ffprobe gives the same answer for any file, and
    // only size and time decide whether it is asked again.
    test::write_file(clip, "clip bytes");
    test::write_file(other, "other bytes");
    write_png(folder + u"/photo.png"_s, 40, 30);
    test::install_fake_tool(u"ffprobe"_s);
    const QString probes = path(u"probes.txt"_s);
    // Runs a fresh listing at each call and joins name and kind, so one comparison covers the
    // order as well.
    const auto listed_kinds = [&] {
        QStringList kinds;
        for (const OrganizerFile &file : list_folder_files(folder))
            kinds.append(QFileInfo(file.path).fileName() + u'=' + file.kind);
        return kinds;
    };
    const QStringList all_media = {u"clip.mp4=video"_s, u"photo.png=image"_s, u"Été take.mov=video"_s};

    test::EnvOverride env("QRN_FAKE_PROCESS", u"count:"_s + probes + u";out:"_s + PROBE_ANSWER);
    EXPECT_EQ(listed_kinds(), all_media);
    // One run for each of the two clips.
    EXPECT_EQ(runs(probes), 2) << "the image is verified, not probed";
    const FileRecords records = load_file_records();
    ASSERT_EQ(records.size(), 3U);
    const auto stamp = file_stamp(clip);
    ASSERT_TRUE(stamp);
    // The record is stored under the normalised path, together with the size and time the facts
    // were read at; a later listing trusts the facts only while both still match. The rate "24/1"
    // in the answer becomes 24.0.
    EXPECT_EQ(records.at(normalized_path(clip)),
              (FileRecord{.folder = normalized_path(folder),
                          .size = stamp->size,
                          .modified_ns = stamp->modified_ns,
                          .facts = {.kind = u"video"_s, .duration = 2.0, .width = 640, .height = 360, .fps = 24.0}}));
    // Width and height come from the picture itself, not from the fake answer of 640 x 360;
    // duration and rate stay at their defaults.
    EXPECT_EQ(records.at(normalized_path(folder + u"/photo.png"_s)).facts,
              (FileFacts{.kind = u"image"_s, .width = 40, .height = 30}));
    EXPECT_TRUE(test::read_file(records_path()).endsWith("}\n"));
    // The key is folded, so the capital É is stored as é, and it is written as an escape.
    EXPECT_TRUE(test::read_file(records_path()).contains("\\u00e9t\\u00e9 take.mov"));

    // Unchanged: the second listing runs no ffprobe at all.
    EXPECT_EQ(listed_kinds(), all_media);
    EXPECT_EQ(runs(probes), 2);

    // Touched (a nanosecond later), or replaced by other bytes under the old time: probed again.
    set_mtime_ns(clip, stamp->modified_ns + 1);
    // The stamp is taken before the rewrite so that the old time can be put back. Only the size
    // then gives the change away: 11 bytes become 19.
    const auto other_stamp = file_stamp(other);
    test::write_file(other, "other, longer bytes");
    set_mtime_ns(other, other_stamp->modified_ns);
    EXPECT_EQ(listed_kinds(), all_media);
    // Two changed files add two runs to the earlier two; the untouched picture adds none.
    EXPECT_EQ(runs(probes), 4);
    // The record must carry the new time, or the next listing would probe the clip once more.
    EXPECT_EQ(load_file_records().at(normalized_path(clip)).modified_ns, stamp->modified_ns + 1);
    EXPECT_EQ(listed_kinds(), all_media);
    EXPECT_EQ(runs(probes), 4);

    // A file ffprobe refuses is remembered as a plain file all the same.
    {
        test::EnvOverride refuse("QRN_FAKE_PROCESS", u"count:"_s + probes + u";exit:1"_s);
        test::write_file(folder + u"/notes.txt"_s, "shot list");
        // Index 1 because "notes.txt" sorts between "clip.mp4" and "photo.png".
        EXPECT_EQ(listed_kinds().at(1), u"notes.txt=file"_s);
        EXPECT_EQ(listed_kinds().at(1), u"notes.txt=file"_s);
        // Only the first of the two listings ran ffprobe, 4 + 1: a refusal is a lasting answer
        // about the file, unlike a probe that could not start or was stopped.
        EXPECT_EQ(runs(probes), 5);
    }

    // A stopped probe tells nothing lasting: no record of it.
    {
        test::EnvOverride hang("QRN_FAKE_PROCESS", u"hang"_s);
        test::write_file(folder + u"/new.mp4"_s, "new");
        CancelFlag cancel;
        // Set before the call, so the hanging probe is stopped instead of blocking the test.
        cancel.set();
        const Examination examined = examine_file(folder + u"/new.mp4"_s, load_file_records(), &cancel);
        EXPECT_EQ(examined.facts.kind, u"file"_s);
        // An empty "learned" tells the caller that there is nothing to store, although the facts
        // still carry a kind that can be shown.
        EXPECT_FALSE(examined.learned.has_value());
        // Taken away again so that the listing further down does not meet it.
        QFile::remove(folder + u"/new.mp4"_s);
    }

    // Files that left the folder lose their records when the folder is reconciled; another
    // folder's records stay.
    const QString elsewhere = test::make_clip(path(u"Elsewhere/keep.mp4"_s));
    // Called for its side effect: it adds the record of the other folder to the same records file.
    list_folder_files(path(u"Elsewhere"_s));
    QFile::remove(other);
    // The listing has to be made after the removal, because reconciling takes it as the truth
    // about what the folder still holds.
    reconcile_folder_cache(folder, list_folder_files(folder));
    const FileRecords after = load_file_records();
    EXPECT_FALSE(after.contains(normalized_path(other)));
    EXPECT_TRUE(after.contains(normalized_path(clip)));
    EXPECT_TRUE(after.contains(normalized_path(elsewhere)));
}

TEST_F(Organizer, DamagedRecordsReadAsEmptyAndAreWrittenAnew)
{
    const QString folder = path(u"d"_s);
    test::write_file(folder + u"/clip.mp4"_s, "x");
    test::install_fake_tool(u"ffprobe"_s);
    const QString probes = path(u"probes.txt"_s);
    test::EnvOverride env("QRN_FAKE_PROCESS", u"count:"_s + probes + u";out:"_s + PROBE_ANSWER);
    // The damage differs in depth: JSON cut off in the middle, valid JSON of the wrong type, bytes
    // that are not UTF-8, and an object whose record lacks a field.
    const QByteArray damages[] = {
        QByteArray("{\"half\": "),
        QByteArray("[1, 2]"),
        QByteArray("\xff\xfe"),
        // An object, but its one member is no whole record (no size): as good as empty.
        QByteArray(R"({")") + normalized_path(folder + u"/clip.mp4"_s).toUtf8() +
            R"(": {"folder": "x", "kind": "video", "modified_ns": 1}})",
    };
    int expected_runs = 0;
    for (const QByteArray &damage : damages) {
        test::write_file(records_path(), damage);
        EXPECT_TRUE(load_file_records().empty()) << damage.constData();
        EXPECT_EQ(list_folder_files(folder).front().kind, u"video"_s);
        // Every round must cost exactly one probe. If any of the damaged record were believed, the
        // count would fall behind.
        EXPECT_EQ(runs(probes), ++expected_runs) << damage.constData();
        // The listing must have replaced the damaged text with a whole document, not added to it.
        const auto rewritten = read_json_file(records_path());
        ASSERT_TRUE(rewritten && rewritten->is_object()) << damage.constData();
        EXPECT_EQ(load_file_records().size(), 1U);
    }
}

TEST(OrganizerFacts, DetailsLineNamesDurationSizeAndRate)
{
    // Parts that are zero are left out together with their separators, so sound alone shows just
    // its duration and a picture without a known size shows nothing. Rates are rounded to two
    // decimals without trailing zeros: 30000 / 1001 gives 29.97, while 24.0 gives 24.
    const std::pair<FileFacts, QString> cases[] = {
        {{.kind = u"video"_s, .duration = 2.0, .width = 640, .height = 360, .fps = 24.0},
         u"2.00 s, 640 × 360, 24 fps"_s},
        {{.kind = u"video"_s, .duration = 10.5, .width = 1920, .height = 1080, .fps = 30000.0 / 1001},
         u"10.50 s, 1920 × 1080, 29.97 fps"_s},
        {{.kind = u"video"_s, .duration = 3.456}, u"3.46 s"_s}, // sound alone
        {{.kind = u"image"_s, .width = 1920, .height = 1080}, u"1920 × 1080"_s},
        {{.kind = u"image"_s}, QString()}, // a format that could not tell its size
        {{.kind = u"file"_s}, QString()},
    };
    for (const auto &[facts, text] : cases)
        EXPECT_EQ(describe_facts(facts), text) << text.toStdString();
}

TEST_F(Organizer, ListingSortsByFoldedNameAndLeavesSubFoldersOut)
{
    const QString folder = path(u"list"_s);
    for (const char *name : {"b.txt", "A.txt", "c.txt", "Äpfel.txt", "ss.txt", "Straße.txt"})
        test::write_file(folder + u'/' + QString::fromUtf8(name), "x");
    QDir(folder).mkpath(u"sub"_s);
    QStringList names;
    for (const QString &entry : list_folder_entries(folder))
        names.append(QFileInfo(entry).fileName());
    // Names are compared folded and by character code, not by the rules of a language. "Straße"
    // counts as "strasse" and follows "ss" because t comes after s, and "ä" lies beyond the ASCII
    // letters, so "Äpfel" comes last.
    EXPECT_EQ(names, (QStringList{u"A.txt"_s, u"b.txt"_s, u"c.txt"_s, u"ss.txt"_s, u"Straße.txt"_s, u"Äpfel.txt"_s}));

    const std::vector<OrganizerFile> files = list_folder_files(folder);
    ASSERT_EQ(files.size(), 6U);
    EXPECT_EQ(files[0], (OrganizerFile{QDir::toNativeSeparators(folder + u"/A.txt"_s), u"file"_s}));
    EXPECT_TRUE(list_folder_files(path(u"nowhere"_s)).empty());
    // A path to a file instead of a folder gives an empty list, just like a folder that does not
    // exist.
    EXPECT_TRUE(list_folder_entries(folder + u"/A.txt"_s).isEmpty());
}

TEST_F(Organizer, ThumbnailIsMadeRecordedAndFoundAgainUntilTheVideoChanges)
{
    const QString folder = path(u"Clips"_s);
    const QString video = test::make_clip(folder + u"/wide.mp4"_s, {.seconds = 0.4, .width = 320, .height = 160});

    const QString thumbnail = generate_video_thumbnail(video);
    EXPECT_EQ(cached_thumbnail(video), thumbnail);
    // The clip is 320 x 160, so fitting it into a box of 150 x 150 makes the width the limit: 150
    // x 75.
    EXPECT_EQ(QImageReader(thumbnail).size(), QSize(150, 75));
    // The picture is first written under a temporary name; none of that may remain after success.
    EXPECT_FALSE(QFileInfo::exists(QString(thumbnail).replace(u".jpg"_s, u".tmp.jpg"_s)));
    const QByteArray bytes = test::read_file(index_path());
    EXPECT_TRUE(bytes.endsWith("}\n"));
    ordered_json expected = ordered_json::object();
    // The folder is stored beside each thumbnail so that reconciling can pick out the entries of
    // one folder. The thumbnail is a bare file name, relative to the cache folder.
    expected[normalized_path(video).toStdString()] = {{"folder", normalized_path(folder).toStdString()},
                                                      {"thumbnail", QFileInfo(thumbnail).fileName().toStdString()}};
    EXPECT_EQ(index_document(), expected);

    // Touched: no thumbnail for the new state; reconciling the folder removes the old one and its
    // entry; the next thumbnail goes under the new key.
    set_mtime_ns(video, 1'600'000'000'000'000'000LL);
    EXPECT_EQ(cached_thumbnail(video), std::nullopt);
    // The video is still in the folder, yet its entry must go: the thumbnail it names belongs to
    // the earlier time and so to a key that no longer applies.
    reconcile_folder_cache(folder, list_folder_files(folder));
    EXPECT_FALSE(QFileInfo::exists(thumbnail));
    EXPECT_EQ(index_document(), ordered_json::object());
    const QString again = generate_video_thumbnail(video);
    EXPECT_NE(again, thumbnail);
    EXPECT_TRUE(QFileInfo(again).isFile());
}

TEST_F(Organizer, ThumbnailCardCarriesTheFittedPictureOfTheMadeThumbnail)
{
    const QString video = test::make_clip(path(u"c/tall.mp4"_s), {.seconds = 0.4, .width = 160, .height = 320});
    const FileCard card = thumbnail_card(video);
    EXPECT_EQ(card.facts.kind, u"video"_s);
    EXPECT_TRUE(card.has_cached_thumbnail);
    // A tall clip of 160 x 320 is limited by its height instead, which gives 75 x 150.
    EXPECT_EQ(card.thumbnail.size(), QSize(75, 150));
    ASSERT_TRUE(cached_thumbnail(video).has_value());
    EXPECT_EQ(card.thumbnail.size(), QImageReader(*cached_thumbnail(video)).size());
    // Cached now: the same card again, without a new thumbnail.
    EXPECT_EQ(thumbnail_card(video).thumbnail, card.thumbnail);
    // Unlike classification, which calls a missing path a plain file, asking for its card is an
    // error.
    EXPECT_THROW(thumbnail_card(path(u"c/missing.mp4"_s)), MediaError);
}

TEST_F(Organizer, ReconcileRemovesOnlyTheListedFoldersStaleEntries)
{
    // An index as earlier runs left it: two folders, each with a kept and a vanished video, plus an
    // entry whose thumbnail name tries to leave the cache folder.
    const QString one = path(u"one"_s);
    const QString two = path(u"two"_s);
    const QString kept = test::make_clip(one + u"/kept.mp4"_s);
    const QString other_kept = test::make_clip(two + u"/kept.mp4"_s);
    const QString victim = path(u"victim.jpg"_s);
    test::write_file(victim, "precious");
    // Dereferences the result without a check, so it may be used only for videos that exist. The
    // vanished ones below get made-up thumbnail names instead.
    const auto thumb_name = [](const QString &video) { return QFileInfo(*thumbnail_path(video)).fileName(); };
    ordered_json index = ordered_json::object();
    const auto add = [&](const QString &video, const QString &folder, const QString &thumbnail) {
        index[normalized_path(video).toStdString()] = {{"folder", normalized_path(folder).toStdString()},
                                                       {"thumbnail", thumbnail.toStdString()}};
        // A name with a slash would land outside the cache folder, so no file is made for it; the
        // victim file already exists.
        if (!thumbnail.contains(u'/'))
            test::write_file(QDir(cache_dir()).filePath(thumbnail), "jpeg");
    };
    add(kept, one, thumb_name(kept));
    add(one + u"/gone.mp4"_s, one, u"gone-one.jpg"_s);
    add(one + u"/evil.mp4"_s, one, u"../../victim.jpg"_s);
    add(other_kept, two, thumb_name(other_kept));
    add(two + u"/gone.mp4"_s, two, u"gone-two.jpg"_s);
    // A member that is not an object belongs to no folder, so reconciling must neither fail on it
    // nor drop it.
    index["not an entry"] = 42;
    write_json_file_atomic(index_path(), index);

    reconcile_folder_cache(one, list_folder_files(one));

    const ordered_json after = index_document();
    EXPECT_TRUE(after.contains(normalized_path(kept).toStdString()));
    EXPECT_FALSE(after.contains(normalized_path(one + u"/gone.mp4"_s).toStdString()));
    EXPECT_FALSE(after.contains(normalized_path(one + u"/evil.mp4"_s).toStdString()));
    // Just as stale as the entry removed from the first folder, but nothing was listed for this
    // folder, so nothing is known about it and the entry stays with its thumbnail.
    EXPECT_TRUE(after.contains(normalized_path(two + u"/gone.mp4"_s).toStdString()));
    EXPECT_TRUE(after.contains("not an entry"));
    EXPECT_FALSE(QFileInfo::exists(QDir(cache_dir()).filePath(u"gone-one.jpg"_s)));
    EXPECT_TRUE(QFileInfo::exists(QDir(cache_dir()).filePath(u"gone-two.jpg"_s)));
    EXPECT_TRUE(QFileInfo::exists(QDir(cache_dir()).filePath(thumb_name(kept))));
    // The entry that pointed here is gone, but the file outside the cache folder must not be
    // deleted with it.
    EXPECT_EQ(test::read_file(victim), "precious");
    // Keys come back sorted whatever order the file had.
    std::vector<std::string> keys;
    // ordered_json keeps the order found in the file, so this sees the order in which reconciling
    // wrote the keys. A plain json object would sort them itself and prove nothing.
    for (const auto &[key, value] : after.items())
        keys.push_back(key);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST_F(Organizer, DamagedIndexCountsAsEmptyAndIsReplaced)
{
    const QString video = test::make_clip(path(u"d/clip.mp4"_s));
    for (const QByteArray &damage : {QByteArray("{\"half\": "), QByteArray("[1, 2]"), QByteArray("\xff\xfe")}) {
        test::write_file(index_path(), damage);
        // Reconciling meets the damaged index first and has to get through it before the thumbnail
        // call writes a new entry.
        reconcile_folder_cache(path(u"d"_s), list_folder_files(path(u"d"_s)));
        const QString thumbnail = generate_video_thumbnail(video);
        const ordered_json index = index_document();
        ASSERT_TRUE(index.is_object()) << damage.constData();
        EXPECT_EQ(index.size(), 1U);
        // The key does not change between rounds, so a thumbnail left here would be found in the
        // next round and not made again.
        QFile::remove(thumbnail);
    }
}

TEST_F(Organizer, ThumbnailCommandLineAndFailures)
{
    // Two seconds long, so the grab time expected below is 1.000.
    const QString video = test::make_clip(path(u"v/short clip.mp4"_s), {.seconds = 2.0});
    const QString frame = path(u"frame.jpg"_s);
    // Stands in for the frame: the fake ffmpeg copies this small JPEG to where the output is
    // expected.
    QImage(8, 8, QImage::Format_RGB32).save(frame, "JPEG");
    test::install_fake_tool(u"ffmpeg"_s);
    const QString args_file = path(u"args.txt"_s);

    {
        test::EnvOverride env("QRN_FAKE_PROCESS", u"args:"_s + args_file + u";copy:"_s + frame);
        const QString thumbnail = generate_video_thumbnail(video);
        const QString temporary = QString(thumbnail).replace(u".jpg"_s, u".tmp.jpg"_s);
        // Seek before the input, no audio, one decoder thread, one frame scaled in the same run.
        const QStringList expected = {u"-y"_s,   u"-ss"_s,      u"1.000"_s,
                                      u"-an"_s,  u"-threads"_s, u"1"_s,
                                      u"-i"_s,   video,         u"-frames:v"_s,
                                      u"1"_s,    u"-vf"_s,      u"scale=150:150:force_original_aspect_ratio=decrease"_s,
                                      u"-q:v"_s, u"3"_s,        temporary};
        // The arguments are recorded one to a line, so the path with a space in it must show up as
        // a single entry.
        EXPECT_EQ(QString::fromUtf8(test::read_file(args_file)).split(u'\n', Qt::SkipEmptyParts), expected);
        EXPECT_TRUE(QFileInfo(thumbnail).isFile());
        // Made once: the next call finds it without running ffmpeg.
        QFile::remove(args_file);
        EXPECT_EQ(generate_video_thumbnail(video), thumbnail);
        EXPECT_FALSE(QFileInfo::exists(args_file));
        QFile::remove(thumbnail);
        // Both the picture and the index go, so that the next call starts from nothing.
        QFile::remove(index_path());
        // A duration the caller knows already (from the listing's records) is used without a probe:
        // with a broken ffprobe the grab time still comes from it.
        test::install_fake_tool(u"ffprobe"_s);
        // Half of the given 0.4 seconds is 0.200, while probing the real clip would have led to
        // 1.000.
        EXPECT_EQ(generate_video_thumbnail(video, nullptr, 0.4), thumbnail);
        // Index 2 is the value after -y and -ss.
        EXPECT_EQ(QString::fromUtf8(test::read_file(args_file)).split(u'\n').at(2), u"0.200"_s);
        QFile::remove(thumbnail);
        // The index has to be gone before the failing runs below, or the last check for its
        // absence would find this entry.
        QFile::remove(index_path());
        QFile::remove(paths().ffprobe_path);
    }
    {
        test::EnvOverride env("QRN_FAKE_PROCESS", u"exit:1"_s);
        EXPECT_THROW(generate_video_thumbnail(video), MediaError);
    }
    {
        test::EnvOverride env("QRN_FAKE_PROCESS", u"hang"_s);
        CancelFlag cancel;
        // The flag is set from a second thread after a pause, so the cancel arrives while the call
        // is waiting for the hanging process and not before it has begun.
        std::thread stopper([&cancel] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            cancel.set();
        });
        try {
            generate_video_thumbnail(video, &cancel);
            ADD_FAILURE() << "no failure";
        } catch (const MediaError &e) {
            EXPECT_EQ(e.message(), u"Process cancelled."_s);
        }
        // Reached both after the expected error and after an unexpected success. Destroying a
        // thread that was not joined would end the whole test program.
        stopper.join();
    }
    // Neither failure may leave a file under the final name, since its mere existence would pass
    // for a finished thumbnail.
    EXPECT_EQ(cached_thumbnail(video), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(index_path())) << "failed runs write no index entry";
    EXPECT_THROW(generate_video_thumbnail(path(u"v/missing.mp4"_s)), MediaError);
}
