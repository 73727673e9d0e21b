// ctest-labels: ffmpeg
#include "quorrin/gui/widgets/video_preview.h"

#include "support/clips.h"
#include "support/temp_install.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace quorrin;
using namespace Qt::StringLiterals;

// Checks render_video_frame_to_label and setup_preview_label against one short generated clip. The
// clip is made once for the run, while each test gets its own temporary folder through TMPDIR, so
// a test can compare that folder's whole listing. Some tests run the ffmpeg that is found, others
// install a fake one whose behaviour is scripted through the QRN_FAKE_PROCESS variable.
class VideoPreviewTest : public QObject {
    Q_OBJECT

private:
    // Created with the test object, before init() redirects TMPDIR, so the clips never appear in
    // the listings of the per-test folder.
    QTemporaryDir m_clips;
    std::unique_ptr<QTemporaryDir> m_temp; // stands in for the system temporary folder
    // Declared after m_temp, so even without cleanup() the override is destroyed before the folder
    // it names.
    std::unique_ptr<test::EnvOverride> m_tmpdir;
    QString m_video;

    // Asks for the temporary path at each call, so it follows the override set by init().
    QString temp_file(const QString &name) const { return QDir(QDir::tempPath()).filePath(name); }

    static std::unique_ptr<QLabel> sized_label(int width, int height)
    {
        // The setup gives the label a minimum height of 260, and resize() respects it: a request
        // for 120 by 120 ends as 120 by 260. Pictures of the 2:1 shape used here are therefore
        // limited by the width.
        auto label = std::make_unique<QLabel>();
        setup_preview_label(label.get());
        label->resize(width, height);
        return label;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The clip lasts half a second, so 0.2 lies inside it and 30.0 far past its end. The blank
        // in the name also checks that the path reaches ffmpeg as one argument.
        m_video = test::make_clip(m_clips.filePath(u"clip one.mp4"_s), {.seconds = 0.5, .width = 64, .height = 32});
    }

    void init()
    {
        m_temp = std::make_unique<QTemporaryDir>();
        m_tmpdir = std::make_unique<test::EnvOverride>("TMPDIR", m_temp->path());
        // Proves that Qt follows the override. Without this the listing checks could look into the
        // real shared folder. Both sides are canonical because the folder may be reached through a
        // link.
        QCOMPARE(QDir::tempPath(), QDir(m_temp->path()).canonicalPath());
    }

    void cleanup()
    {
        // The override goes first, so TMPDIR never names a folder that is already deleted.
        m_tmpdir.reset();
        m_temp.reset();
    }

    void setup_centres_text_and_keeps_height()
    {
        QLabel label;
        // Switched on beforehand, because a fresh label has it off and the check below would pass
        // without any work by the setup.
        label.setScaledContents(true);
        setup_preview_label(&label);
        QCOMPARE(label.text(), u"No preview"_s);
        QCOMPARE(label.alignment(), Qt::AlignCenter);
        QVERIFY(!label.hasScaledContents());
        QCOMPARE(label.minimumHeight(), 260);
        // An empty text given explicitly is kept and is not replaced by the default one.
        setup_preview_label(&label, QString());
        QCOMPARE(label.text(), QString());
    }

    void shows_frame_scaled_to_label()
    {
        auto label = sized_label(400, 300);
        QVERIFY(render_video_frame_to_label(m_video, label.get(), 0.2));
        const QPixmap shown = label->pixmap();
        QVERIFY(!shown.isNull());
        QCOMPARE(label->size(), QSize(400, 300));
        QCOMPARE(shown.size(), QSize(400, 200)); // 64x32 scaled up to fit 400x300
        QVERIFY(label->text().isEmpty());
        // The grab's own folder went with it: nothing is left in the shared temporary folder for
        // another tool, another copy of the program or another user to pick up.
        QCOMPARE(QDir(QDir::tempPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
    }

    void a_file_planted_under_an_old_fixed_name_is_never_shown()
    {
        // Another user's picture (or link) where previews were once written must not be read back.
        QImage planted(8, 8, QImage::Format_RGB32);
        // A valid picture, so reading it back would succeed and show green instead of failing by
        // chance.
        planted.fill(Qt::green);
        QVERIFY(planted.save(temp_file(u"qrn_video_preview.jpg"_s)));
        auto label = sized_label(120, 120);
        QVERIFY(!render_video_frame_to_label(m_video, label.get(), 30.0)); // ffmpeg writes no frame
        QCOMPARE(label->text(), u"Preview unavailable"_s);
        // The planted file is left in place, and the failed grab leaves no folder of its own.
        QCOMPARE(QDir(QDir::tempPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{u"qrn_video_preview.jpg"_s});
    }

    void failures_leave_a_clear_text()
    {
        auto label = sized_label(120, 120);
        // Puts a picture in the label first, so the null pixmap checked after the failure shows
        // that the old frame was cleared.
        QVERIFY(render_video_frame_to_label(m_video, label.get()));

        QVERIFY(!render_video_frame_to_label(m_clips.filePath(u"missing.mp4"_s), label.get()));
        QCOMPARE(label->text(), u"No preview"_s);
        QVERIFY(label->pixmap().isNull());

        QVERIFY(!render_video_frame_to_label(m_clips.path(), label.get())); // a folder is no video
        QCOMPARE(label->text(), u"No preview"_s);

        const QString not_video = m_clips.filePath(u"notes.mp4"_s);
        // This path exists and is a file, so it gets a different text from the missing file and
        // the folder above: the grab itself is what fails.
        test::write_file(not_video, "just text");
        QVERIFY(render_video_frame_to_label(m_video, label.get()));
        QVERIFY(!render_video_frame_to_label(not_video, label.get()));
        QCOMPARE(label->text(), u"Preview unavailable"_s);
        QVERIFY(label->pixmap().isNull());
    }

    void timestamp_past_the_end_is_no_frame()
    {
        // ffmpeg ends successfully without writing anything; the previous grab under the same name
        // must not be shown as if it were this frame.
        auto label = sized_label(120, 120);
        QVERIFY(render_video_frame_to_label(m_video, label.get(), 0.0));
        QVERIFY(!render_video_frame_to_label(m_video, label.get(), 30.0));
        QCOMPARE(label->text(), u"Preview unavailable"_s);
        QVERIFY(label->pixmap().isNull());
    }

    // The seek time is written with six decimals, and a negative time or NaN becomes zero. NaN has
    // its own row because it compares false with every number, so passing the negative row says
    // nothing about it.
    void grab_command_line_data()
    {
        QTest::addColumn<double>("timestamp");
        QTest::addColumn<QString>("seek");
        QTest::newRow("fraction") << 12.5 << u"12.500000"_s;
        QTest::newRow("negative") << -3.0 << u"0.000000"_s;
        QTest::newRow("rounded") << 1.0 / 3.0 << u"0.333333"_s;
        QTest::newRow("not a number") << qQNaN() << u"0.000000"_s;
    }

    void grab_command_line()
    {
        QFETCH(double, timestamp);
        QFETCH(QString, seek);
        test::TempInstall install;
        test::install_fake_tool(u"ffmpeg"_s);
        const QString args_file = install.path(u"args.txt"_s);
        // The stand-in ffmpeg records its arguments and "grabs" a small red picture.
        auto label = sized_label(100, 100);
        // Kept outside the temporary folder, so only the grab itself can put something there.
        const QString frame = m_clips.filePath(u"frame.jpg"_s);
        QImage image(8, 4, QImage::Format_RGB32);
        image.fill(Qt::red);
        QVERIFY(image.save(frame));
        // Two steps joined by a semicolon: the file that receives the arguments, then the picture
        // delivered as the grabbed frame.
        test::EnvOverride script("QRN_FAKE_PROCESS", u"args:%1;copy:%2"_s.arg(args_file, frame));

        QVERIFY(render_video_frame_to_label(m_video, label.get(), timestamp));
        const QStringList args = QString::fromUtf8(test::read_file(args_file)).split(u'\n');
        QCOMPARE(args.size(), 11);
        // With -ss ahead of -i ffmpeg seeks in the input itself, so the order matters as much as
        // the values. The output path follows at index 9.
        QCOMPARE(args.first(9),
                 (QStringList{u"-y"_s, u"-ss"_s, seek, u"-i"_s, m_video, u"-vframes"_s, u"1"_s, u"-q:v"_s, u"3"_s}));
        // The frame went into a private folder of this grab, which is gone now.
        const QFileInfo out(args[9]);
        QCOMPARE(out.fileName(), u"frame.jpg"_s);
        QVERIFY2(out.dir().dirName().startsWith(u"quorrin-"_s), qPrintable(out.path()));
        // The private folder no longer exists and would have an empty canonical path, so only its
        // parent is resolved.
        QCOMPARE(QFileInfo(out.dir().absolutePath()).dir().canonicalPath(), QDir::tempPath());
        QVERIFY(!out.dir().exists());
        // The 8x4 picture is enlarged to the label's width of 100, which gives a height of 50.
        QCOMPARE(label->pixmap().size(), QSize(100, 50));
    }

    void failing_or_missing_ffmpeg_is_unavailable()
    {
        test::TempInstall install;
        test::install_fake_tool(u"ffmpeg"_s);
        auto label = sized_label(100, 100);
        {
            // The inner block ends this script before the second half, which needs a different
            // cause of failure.
            test::EnvOverride script("QRN_FAKE_PROCESS", u"err:boom\\n;exit:1"_s);
            QVERIFY(!render_video_frame_to_label(m_video, label.get()));
            QCOMPARE(label->text(), u"Preview unavailable"_s);
        }
        // The installed tool is deleted and the search path is narrowed to an empty folder, so
        // neither place can supply ffmpeg.
        QFile::remove(paths().ffmpeg_path);
        test::EnvOverride path("PATH", m_temp->path()); // nothing called ffmpeg on the search path
        QVERIFY(!render_video_frame_to_label(m_video, label.get()));
        QCOMPARE(label->text(), u"Preview unavailable"_s);
    }
};

QTEST_MAIN(VideoPreviewTest)
#include "video_preview_test.moc"
