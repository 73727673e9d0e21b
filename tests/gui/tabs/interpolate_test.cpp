// ctest-labels: ffmpeg
// The Interpolate tab: fields that mirror the interpolate section and keep each other in step once a
// sample is loaded in the background, the explanation, the File preview and the Folder mosaic, and
// runs inside the main window.

#include "quorrin/gui/tabs/interpolate.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/gui/shell/main_window.h"
#include "quorrin/gui/shell/theme.h"
#include "quorrin/gui/widgets/widgets.h"

#include "support/clips.h"
#include "support/gui/gui_support.h"
#include "support/gui/tab_test_fixture.h"
#include "support/temp_install.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

using namespace Qt::StringLiterals;

namespace quorrin {

// Each slot builds a fresh tab (or a whole main window) over the fixture's settings store, drives
// it through its widgets, and compares the fields, the labels and the stored section. Samples load
// in the background, so a check that depends on one polls with a QTRY macro, while the effects of
// an edit are compared straight after setText. Clips are made under the test install, and the
// expected numbers follow from their length, size and rate, so changing a ClipSpec means working
// those numbers out again.
class InterpolateTabTest : public test::TabTestFixture {
    Q_OBJECT
public:
    InterpolateTabTest() : TabTestFixture("interpolate") {}

private:
    // The path is taken relative to the test install, so a clip lands beside whatever folders the
    // test makes there.
    QString clip(const QString &relative, test::ClipSpec spec)
    {
        return test::make_clip(m_install->path(relative), spec);
    }

    // A 10-second 16:9 sample (64x36 at 10 fps, so it is quick to make).
    QString ten_second_sample()
    {
        // 10 s at 10 fps gives the 100 frames, and 64x36 the 16:9 ratio, that
        // fieldsKeepInStepWithTheSample counts on.
        return clip(u"media/sample.mp4"_s, {.seconds = 10, .width = 64, .height = 36, .fps = 10});
    }

private Q_SLOTS:
    void controlsStartFromTheSectionAndFollowTheMode()
    {
        InterpolateTab tab(*m_store);
        QCOMPARE(tab.mode_box()->currentText(), u"File"_s);
        QCOMPARE(tab.path()->label()->text(), u"Video:"_s);
        QCOMPARE(tab.path()->mode(), PathPicker::Mode::File);
        // QString() stands for an empty field: Qt compares a null string equal to an empty one.
        const std::pair<const char *, QString> texts[] = {{"duration", QString()}, {"speed_percent", u"100"_s},
                                                          {"fps", u"30"_s},        {"width", QString()},
                                                          {"height", QString()},   {"resize_percent", u"100"_s}};
        for (const auto &[name, text] : texts)
            QCOMPARE(edit(tab, name)->text(), text);
        QVERIFY(tab.findChild<QCheckBox *>(u"lock_aspect"_s)->isChecked());
        // Outputs are named by their speed/rate folder: there is no file-name suffix field.
        QVERIFY(!tab.findChild<QLineEdit *>(u"suffix"_s));
        QCOMPARE(tab.info_label()->text(), u"Select a video or folder."_s);
        QCOMPARE(tab.explanation()->toPlainText(),
                 u"Select a valid video. For Folder mode, the first video is used as the example."_s);
        QVERIFY(tab.explanation()->isReadOnly());
        QVERIFY(tab.explanation()->minimumHeight() >= 170);
        QVERIFY(!tab.loading());
        // Walks all child widgets, so a newly added input, button, combo box or check box without
        // a tooltip fails here, and the message gives its object name.
        for (QWidget *w : tab.findChildren<QWidget *>()) {
            if (qobject_cast<QLineEdit *>(w) || qobject_cast<QPushButton *>(w) || qobject_cast<QComboBox *>(w) ||
                qobject_cast<QCheckBox *>(w))
                QVERIFY2(!w->toolTip().trimmed().isEmpty(), qPrintable(w->objectName()));
        }

        // One change of mode has to reach the picker's label, the picker's own mode and the stored
        // setting, all before the click's handler returns; only the loading is waited for.
        tab.mode_box()->setCurrentText(u"Folder"_s);
        QCOMPARE(tab.path()->label()->text(), u"Folder:"_s);
        QCOMPARE(tab.path()->mode(), PathPicker::Mode::Folder);
        QCOMPARE_JSON(stored("mode"), ordered_json("Folder"));
        QTRY_VERIFY(!tab.loading());
        // isHidden() reports an explicit hide. The tab is never shown in this test, so isVisible()
        // would be false for both widgets and could not tell them apart.
        QVERIFY(tab.preview_label()->isHidden());
        QVERIFY(!tab.mosaic()->isHidden());

        // Stored sizes of 0 show as empty fields; others as numbers.
        m_store->set("interpolate", "width", 640, false);
        m_store->set("interpolate", "speed_percent", 62.5, false);
        // A second tab over the same store has to come up with the values just written, and with
        // the Folder mode that the first tab stored.
        InterpolateTab again(*m_store);
        QCOMPARE(edit(again, "width")->text(), u"640"_s);
        QCOMPARE(edit(again, "height")->text(), QString());
        QCOMPARE(edit(again, "speed_percent")->text(), u"62.5"_s);
        QCOMPARE(again.mode_box()->currentText(), u"Folder"_s);
    }

    void fieldsKeepInStepWithTheSample()
    {
        const QString video = ten_second_sample();
        InterpolateTab tab(*m_store);
        tab.path()->setText(video);
        QTRY_COMPARE_WITH_TIMEOUT(tab.info_label()->text(),
                                  u"Sample: sample.mp4 | Duration: 00:10 | FPS: 10 | Size: 64x36 | Frames: 100"_s,
                                  15000);
        // Width and height were empty and take the sample's size, unlike the rate below.
        QCOMPARE(edit(tab, "width")->text(), u"64"_s);
        QCOMPARE(edit(tab, "height")->text(), u"36"_s);
        QCOMPARE(edit(tab, "fps")->text(), u"30"_s); // a stored non-zero rate stays

        edit(tab, "speed_percent")->setText(u"80"_s);
        // 10 s at 80% lasts 10 / 0.8 = 12.5 s; rounding halves up would show 00:13 instead.
        QCOMPARE(edit(tab, "duration")->text(), u"00:12"_s); // 12.5 s, half to even
        QCOMPARE_JSON(stored("speed_percent"), ordered_json(80.0));
        QVERIFY(tab.explanation()->toPlainText().startsWith(u"This will play the video slower at 80% speed.\n"_s));
        // The folder name joins the speed and the output rate, here 80 and the 30 that stayed in
        // the fps field.
        QVERIFY(tab.explanation()->toPlainText().contains(u"subfolder named 80_30fps."_s));

        // The link also works backwards: 10 s stretched to 20 s is 10 / 20 = 50%. Writing the
        // speed must not in turn rewrite the duration, which is stored as typed.
        edit(tab, "duration")->setText(u"00:20"_s);
        QCOMPARE(edit(tab, "speed_percent")->text(), u"50"_s);
        QCOMPARE_JSON(stored("duration"), ordered_json("00:20"));
        edit(tab, "duration")->setText(u"1:2:3:4"_s); // not a duration: the speed stays
        QCOMPARE(edit(tab, "speed_percent")->text(), u"50"_s);
        edit(tab, "duration")->setText(u"1:02:03"_s);
        // 1:02:03 is 3600 + 120 + 3 = 3723 s, and 10 / 3723 is 0.26860%, shown with three
        // decimals.
        QCOMPARE(edit(tab, "speed_percent")->text(), u"0.269"_s); // 10 s in 3723 s

        edit(tab, "width")->setText(u"1001"_s);
        QCOMPARE(edit(tab, "height")->text(), u"564"_s); // 563.06 rounds to 563, made even
        edit(tab, "height")->setText(u"720"_s);
        // 720 * 64 / 36 = 1280. The ratio comes from the sample: taken from the fields' last
        // values, 1001 by 564, it would give about 1278.
        QCOMPARE(edit(tab, "width")->text(), u"1280"_s);
        QCOMPARE_JSON(stored("width"), ordered_json(1280));
        QCOMPARE_JSON(stored("height"), ordered_json(720));
        QVERIFY(tab.explanation()->toPlainText().contains(u"Larger output dimensions are a simple resize."_s));

        tab.findChild<QCheckBox *>(u"lock_aspect"_s)->setChecked(false);
        QCOMPARE_JSON(stored("lock_aspect"), ordered_json(false));
        // With the lock on, 100 wide would have pulled the height to about 56; off, the 720 typed
        // earlier has to stay.
        edit(tab, "width")->setText(u"100"_s);
        QCOMPARE(edit(tab, "height")->text(), u"720"_s);
        // Resize % sets both sides even with Lock proportions off.
        edit(tab, "resize_percent")->setText(u"50"_s);
        // Half of the sample's 64x36, not of the 100x720 standing in the fields.
        QCOMPARE(edit(tab, "width")->text(), u"32"_s);
        QCOMPARE(edit(tab, "height")->text(), u"18"_s);
        QCOMPARE_JSON(stored("resize_percent"), ordered_json(50.0));

        edit(tab, "fps")->setText(u"24"_s);

        // A path that is not a video forgets the sample.
        tab.path()->setText(m_install->path(u"nothing.mp4"_s));
        // The path is handled in the background too, so the old sample's text may still show for a
        // moment; the checks below are only valid once it has gone.
        QTRY_COMPARE(tab.info_label()->text(), u"Select a video or folder."_s);
        QVERIFY(!tab.sample_info());
        QCOMPARE(tab.preview_label()->text(), u"No preview"_s);
        // Without a sample, edits only save.
        edit(tab, "speed_percent")->setText(u"200"_s);
        // With the 10 s sample still in place, 200% would have turned this into 00:05.
        QCOMPARE(edit(tab, "duration")->text(), u"1:02:03"_s);
        QCOMPARE_JSON(stored("speed_percent"), ordered_json(200.0));

        // An unreadable file says why.
        test::write_file(m_install->path(u"broken.mp4"_s), "not a video");
        tab.path()->setText(m_install->path(u"broken.mp4"_s));
        // Only the start is compared, because the rest is the reader's own reason for the failure.
        QTRY_VERIFY(tab.info_label()->text().startsWith(u"Could not read broken.mp4: "_s));
    }

    void emptyFieldsTakeTheSampleSizeAndRate()
    {
        // A stored rate of 0 counts as not set, so the field is free to take the sample's 10 fps;
        // the 30 in the test above was kept for being non-zero.
        m_store->set("interpolate", "fps", 0, false);
        const QString video = ten_second_sample();
        InterpolateTab tab(*m_store);
        tab.path()->setText(video);
        QTRY_VERIFY_WITH_TIMEOUT(tab.sample_info().has_value(), 15000);
        QCOMPARE(edit(tab, "fps")->text(), u"10"_s);
        // The sample's details and the end of loading are two separate waits: the preview picture
        // is looked at only after loading() has gone false.
        QTRY_VERIFY_WITH_TIMEOUT(!tab.loading(), 15000);
        QVERIFY(!tab.preview_label()->pixmap().isNull());
    }

    void aFolderOfSevenVideosShowsAMosaicOfTwoRows()
    {
        const QString folder = m_install->path(u"seven"_s);
        QDir().mkpath(folder);
        // A fifth of a second at 10 fps is two frames. One clip is encoded and then copied six
        // times, which gives seven videos for the cost of one.
        const QString first = clip(u"seven/v1.mp4"_s, {.seconds = 0.2, .width = 32, .height = 32, .fps = 10});
        for (int i = 2; i <= 7; ++i)
            QFile::copy(first, folder + u"/v%1.mp4"_s.arg(i));
        // A file that is not a video: if it were taken in, the grid below would hold eight items.
        test::write_file(folder + u"/notes.txt"_s, "x");

        InterpolateTab tab(*m_store);
        tab.mode_box()->setCurrentText(u"Folder"_s);
        tab.path()->setText(folder);
        // The sample of a folder is its first video by name, v1.mp4.
        QTRY_VERIFY_WITH_TIMEOUT(tab.info_label()->text().startsWith(u"Sample: v1.mp4 |"_s), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!tab.loading(), 15000);
        QVERIFY(tab.explanation()->toPlainText().contains(u"\nFolder mode: every video in the folder"_s));

        // The layout is fetched after loading has ended, when the tiles are in place.
        auto *grid = qobject_cast<QGridLayout *>(tab.mosaic()->widget()->layout());
        QVERIFY(grid);
        QCOMPARE(grid->count(), 7);
        QStringList places;
        for (int i = 0; i < grid->count(); ++i) {
            int row = 0;
            int column = 0;
            int rows = 0;
            int columns = 0;
            grid->getItemPosition(i, &row, &column, &rows, &columns);
            // Relies on the order of the labels inside a tile: the one at index 1 carries the file
            // name. Adding a label before it would break this lookup.
            const auto *name = grid->itemAt(i)->widget()->findChildren<QLabel *>().at(1);
            places.append(u"%1@%2,%3"_s.arg(name->text()).arg(row).arg(column));
        }
        // Six tiles fill a row, so tile i sits at row i / 6, column i % 6: the seventh, with i =
        // 6, opens row 1 at column 0.
        QCOMPARE(places, (QStringList{u"v1.mp4@0,0"_s, u"v2.mp4@0,1"_s, u"v3.mp4@0,2"_s, u"v4.mp4@0,3"_s,
                                      u"v5.mp4@0,4"_s, u"v6.mp4@0,5"_s, u"v7.mp4@1,0"_s}));
        // Row 2 is the first one below the two rows in use. Its stretch takes the spare height,
        // which keeps the tiles at the top.
        QCOMPARE(grid->rowStretch(2), 1);
        // Thumbnails are told from name labels by their minimum height of 110, so a change of that
        // height in the tab would make this loop check nothing.
        for (QLabel *thumb : tab.mosaic()->widget()->findChildren<QLabel *>()) {
            if (thumb->minimumHeight() == 110)
                QVERIFY(!thumb->pixmap().isNull());
        }

        // A folder without videos says so.
        const QString empty = m_install->path(u"empty"_s);
        QDir().mkpath(empty);
        tab.path()->setText(empty);
        QTRY_COMPARE(tab.info_label()->text(), u"Select a video or folder."_s);
        const QList<QLabel *> labels = tab.mosaic()->widget()->findChildren<QLabel *>();
        // A single label means that the seven earlier tiles are gone as well as that the message
        // is there.
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels.front()->text(), u"No videos found."_s);
    }

    void runsLockTheWindowAndWriteIntoFreshFolders()
    {
        const QString video = clip(u"media/film.mp4"_s, {.seconds = 1, .width = 64, .height = 36, .fps = 24});
        auto window = make_window();
        auto *tab = qobject_cast<InterpolateTab *>(window->get_tab(u"interpolate"_s));
        window->activate_tab(u"interpolate"_s, false);
        // The selection has to arrive as if it had been typed: the path field holds it at once,
        // and the sample then loads in the background.
        window->send_organizer_selection(u"interpolate"_s, video, u"video"_s);
        QCOMPARE(tab->path()->text(), video);
        QTRY_VERIFY_WITH_TIMEOUT(tab->sample_info().has_value(), 15000);
        edit(*tab, "speed_percent")->setText(u"80"_s);

        // The same job runs twice with unchanged settings. The first run leaves 80_30fps behind,
        // so the second has to move on to "80_30fps (1)" and not write into the existing folder.
        for (const QString &expected : {u"80_30fps"_s, u"80_30fps (1)"_s}) {
            tab->process_button()->click();
            // Checked without waiting: the window must already be locked when click() returns, or
            // a second job could be started in between.
            QVERIFY(window->is_app_busy());
            QCOMPARE(tab->process_button()->text().trimmed(), u"Stop"_s);
            QVERIFY(!edit(*tab, "speed_percent")->isEnabled());
            QTRY_VERIFY_WITH_TIMEOUT(!tab->running(), 60000);
            QTRY_COMPARE(tab->status_label()->text(), u"Interpolate complete."_s);
            QCOMPARE(tab->findChild<QProgressBar *>(u"progress"_s)->value(), 100);
            QVERIFY(!window->is_app_busy());
            QCOMPARE(tab->process_button()->text().trimmed(), u"Process"_s);
            // The output folder is made beside the source, and the file in it keeps the source's
            // name.
            const VideoInfo out = get_video_info(m_install->path(u"media/"_s + expected + u"/film.mp4"_s));
            QVERIFY(qAbs(out.fps - 30.0) < 0.01);
            // 1.25 s less up to a tenth of a second (no frames after the last source frame).
            QVERIFY2(out.duration > 1.14 && out.duration <= 1.26, qPrintable(QString::number(out.duration)));
        }

        // Nothing to process: refused with its message.
        tab->path()->setText(m_install->path(u"media/none.mp4"_s));
        tab->process_button()->click();
        QTRY_COMPARE(tab->status_label()->text(), u"Failed: Select a valid video or folder."_s);
        // A refused run must not leave the window locked.
        QVERIFY(!window->is_app_busy());
        // Once a valid video is loaded that failure no longer applies.
        tab->path()->setText(video);
        QTRY_COMPARE_WITH_TIMEOUT(tab->status_label()->text(), u"Ready"_s, 15000);
    }

    // Not a check but a look: with QRN_SCREENSHOT_DIR set, saves both modes in the themed window.
    void screenshot()
    {
        // Read first, so that a normal run skips before any clip is made.
        const QString out = qEnvironmentVariable("QRN_SCREENSHOT_DIR");
        if (out.isEmpty())
            QSKIP("QRN_SCREENSHOT_DIR not set");
        const QString folder = m_install->path(u"renders"_s);
        const QString first = clip(u"renders/shot_01.mp4"_s, {.seconds = 2, .width = 320, .height = 180, .fps = 24});
        // Pads the number to two digits, shot_02 to shot_08, so that sorting by name matches the
        // numbering; the lengths run from 1 to 4 s.
        for (int i = 2; i <= 8; ++i)
            clip(u"renders/shot_%1.mp4"_s.arg(i, 2, 10, QChar(u'0')),
                 {.seconds = double(i) / 2, .width = 320, .height = 180, .fps = 24});
        test::copy_built_assets();
        apply_theme(*qApp);
        auto window = make_window();
        window->activate_tab(u"interpolate"_s, false);
        auto *tab = qobject_cast<InterpolateTab *>(window->get_tab(u"interpolate"_s));
        window->resize(1280, 900);
        window->show();
        // The window has to be on screen and laid out before it is grabbed.
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        tab->path()->setText(first);
        QTRY_VERIFY_WITH_TIMEOUT(tab->sample_info().has_value(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->loading(), 15000);
        edit(*tab, "speed_percent")->setText(u"80"_s);
        // QPixmap::save does not create missing folders.
        QDir().mkpath(out);
        QVERIFY(window->grab().save(out + u"/interpolate_file.png"_s));
        tab->mode_box()->setCurrentText(u"Folder"_s);
        tab->path()->setText(folder);
        QTRY_VERIFY_WITH_TIMEOUT(tab->info_label()->text().startsWith(u"Sample: shot_01"_s), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->loading(), 30000);
        QVERIFY(window->grab().save(out + u"/interpolate_folder.png"_s));
    }
};

} // namespace quorrin

// The macro supplies main(), which creates the application and runs each private slot as a test.
// The .moc include after it is needed because the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(quorrin::InterpolateTabTest)
#include "interpolate_test.moc"
