// ctest-labels: ffmpeg
// The Trim Clip tab and its timeline: the slider's geometry and drag rules driven by synthetic mouse
// events, debounced loading, frame labels and step buttons, settings saved once a drag settles, and
// trims and frame exports through real ffmpeg inside the main window.

#include "quorrin/gui/tabs/trim_clip/trim_clip.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/gui/shell/main_window.h"
#include "quorrin/gui/shell/theme.h"
#include "quorrin/gui/tabs/trim_clip/trim_range_slider.h"
#include "quorrin/gui/widgets/widgets.h"

#include "support/clips.h"
#include "support/gui/gui_support.h"
#include "support/temp_install.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <optional>

using namespace Qt::StringLiterals;
using quorrin::test::TempInstall;

namespace quorrin {

namespace {

void send_mouse(QWidget *widget, QEvent::Type type, const QPoint &pos, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, QPointF(pos), widget->mapToGlobal(QPointF(pos)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

void press(QWidget *w, const QPoint &at)
{
    send_mouse(w, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
}
void move(QWidget *w, const QPoint &to)
{
    send_mouse(w, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
}
void release(QWidget *w, const QPoint &at)
{
    send_mouse(w, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
}

// The settings file as it is on disk.
ordered_json saved(SettingKey key)
{
    return SettingsStore().get(key);
}

QString button_text(QPushButton *button)
{
    return button->text().trimmed();
}

} // namespace

class TrimClipTabTest : public QObject {
    Q_OBJECT

    std::optional<TempInstall> m_install;
    std::unique_ptr<SettingsStore> m_store;
    QString m_clip; // 10 s at 24 fps, 32 x 32

    QPushButton *button(QWidget &tab, const char *name) { return tab.findChild<QPushButton *>(qs(name)); }

    QString fresh_clip(const QString &name)
    {
        const QString path = m_install->path(u"videos/"_s + name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile::copy(m_clip, path);
        return path;
    }

    void load(TrimClipTab &tab, const QString &video)
    {
        tab.video()->setText(video);
        tab.load_video();
        QTRY_VERIFY(tab.loaded() && tab.loaded()->path == video);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_install.emplace();
        m_clip = test::make_clip(m_install->path(u"source/clip.mp4"_s), {.seconds = 10.0, .width = 32, .height = 32});
        // The clip outlives the per-test installations.
        const QString kept =
            QDir::temp().filePath(u"qrn_trim_test_clip_%1.mp4"_s.arg(QCoreApplication::applicationPid()));
        QFile::remove(kept);
        QVERIFY(QFile::copy(m_clip, kept));
        m_clip = kept;
        m_install.reset();
    }

    void cleanupTestCase() { QFile::remove(m_clip); }

    void init()
    {
        m_install.emplace();
        m_store = std::make_unique<SettingsStore>();
    }

    void cleanup()
    {
        clear_tab_factory_overrides();
        m_store.reset();
        m_install.reset();
    }

    void sliderKeepsItsInvariants()
    {
        TrimRangeSlider slider;
        QSignalSpy ranges(&slider, &TrimRangeSlider::rangeChanged);
        QSignalSpy positions(&slider, &TrimRangeSlider::positionChanged);

        // A one-frame video still gets a range of 0..1.
        slider.setRange(0, 0);
        QCOMPARE(slider.maximum(), 1);
        QCOMPARE(ranges.takeLast(), (QVariantList{0, 1}));
        QCOMPARE(positions.count(), 0);

        slider.setRange(0, 100);
        slider.setValues(90, 20); // end raised to start + 1
        QCOMPARE(slider.start(), 90);
        QCOMPARE(slider.end(), 91);
        QCOMPARE(slider.current(), 90); // pulled into the range
        slider.setValues(500, 500);
        QCOMPARE(slider.start(), 99);
        QCOMPARE(slider.end(), 100);
        slider.setValues(-5, 40);
        QCOMPARE(slider.start(), 0);
        QCOMPARE(slider.current(), 40);
        slider.setCurrentValue(70); // may lie outside start..end
        QCOMPARE(slider.current(), 70);
        QCOMPARE(positions.takeLast(), QVariantList{70});
        slider.setCurrentValue(1000);
        QCOMPARE(slider.current(), 100);
        slider.setRange(10, 50); // shrinking re-applies the handles
        QCOMPARE(slider.start(), 10);
        QCOMPARE(slider.end(), 40);
    }

    void sliderGeometry()
    {
        TrimRangeSlider slider;
        slider.resize(500, 42);
        slider.setRange(0, 1000);
        QCOMPARE(slider.track_rect(), QRect(10, 18, 480, 6));
        QCOMPARE(slider.value_to_x(0), 10);
        QCOMPARE(slider.value_to_x(500), 250);
        QCOMPARE(slider.value_to_x(1000), 490);
        QCOMPARE(slider.handle_rect(250), QRect(248, 13, 5, 15));
        QCOMPARE(slider.x_to_value(-40), 0);
        QCOMPARE(slider.x_to_value(250), 500);
        QCOMPARE(slider.x_to_value(9999), 998);
        QVERIFY(slider.minimumHeight() >= 42);

        // Halves round to the even neighbour: a 512 px track over 256 frames is two pixels a frame.
        slider.resize(532, 42);
        slider.setRange(0, 256);
        QCOMPARE(slider.x_to_value(15), 2); // 2.5
        QCOMPARE(slider.x_to_value(17), 4); // 3.5
        QCOMPARE(slider.x_to_value(18), 4);
    }

    void dragToTheFarRight_data()
    {
        QTest::addColumn<int>("maximum");
        QTest::addColumn<int>("reached");
        // Track width 480, right edge 489: 479 / 480 of the span, rounded.
        QTest::newRow("large span stops short") << 1000 << 998;
        QTest::newRow("small span reaches the end") << 239 << 239;
    }

    void dragToTheFarRight()
    {
        QFETCH(int, maximum);
        QFETCH(int, reached);
        TrimRangeSlider slider;
        slider.resize(500, 42);
        slider.setRange(0, maximum);
        slider.setValues(0, maximum / 2);
        QSignalSpy order(&slider, &TrimRangeSlider::positionChanged);
        QSignalSpy finished(&slider, &TrimRangeSlider::dragFinished);

        const QPoint end_handle(slider.value_to_x(slider.end()) + 4, 21); // inside the grown hit area
        press(&slider, end_handle);
        QCOMPARE(slider.dragging(), TrimRangeSlider::Handle::End);
        QCOMPARE(slider.current(), maximum / 2);
        move(&slider, QPoint(499, 21));
        QCOMPARE(slider.end(), reached);
        QCOMPARE(slider.current(), reached); // the current frame follows the dragged handle
        move(&slider, QPoint(2000, 30));
        QCOMPARE(slider.end(), reached);
        QCOMPARE(finished.count(), 0);
        release(&slider, QPoint(2000, 30));
        QCOMPARE(slider.dragging(), TrimRangeSlider::Handle::None);
        QCOMPARE(finished.count(), 1);
        // Moves after the release drag nothing.
        move(&slider, QPoint(20, 21));
        QCOMPARE(slider.end(), reached);
        QVERIFY(order.count() >= 3);
    }

    void pressesAndDragsMoveTheRightHandle()
    {
        TrimRangeSlider slider;
        slider.resize(500, 42);
        slider.setRange(0, 100);
        slider.setValues(20, 80); // handles at x 106 and 394

        QSignalSpy ranges(&slider, &TrimRangeSlider::rangeChanged);
        QSignalSpy positions(&slider, &TrimRangeSlider::positionChanged);
        // Between the handles, nearer the start: the start handle jumps there and both signals follow,
        // range first.
        QStringList order;
        connect(&slider, &TrimRangeSlider::rangeChanged, this, [&] { order << u"range"_s; });
        connect(&slider, &TrimRangeSlider::positionChanged, this, [&] { order << u"position"_s; });
        press(&slider, QPoint(200, 21));
        QCOMPARE(slider.dragging(), TrimRangeSlider::Handle::Start);
        QCOMPARE(slider.start(), 40); // 190 / 480 of 100 = 39.6
        QCOMPARE(slider.current(), 40);
        QCOMPARE(order, (QStringList{u"range"_s, u"position"_s}));
        release(&slider, QPoint(200, 21));

        // Exactly midway between the handles (x 202 and 394): the start handle.
        slider.setValues(40, 80);
        press(&slider, QPoint(298, 21));
        QCOMPARE(slider.dragging(), TrimRangeSlider::Handle::Start);
        QCOMPARE(slider.start(), 60);
        release(&slider, QPoint(298, 21));

        // Nearer the end handle, outside the handles: the end handle.
        slider.setValues(20, 80);
        press(&slider, QPoint(480, 40));
        QCOMPARE(slider.dragging(), TrimRangeSlider::Handle::End);
        QCOMPARE(slider.end(), 98);
        // The end handle cannot pass start + 1.
        move(&slider, QPoint(0, 21));
        QCOMPARE(slider.end(), 21);
        release(&slider, QPoint(0, 21));

        // Pressing on a handle (its hit area reaches 5 px beside and 6 px above it) drags it without
        // moving it, and makes its value current.
        slider.setValues(20, 80);
        slider.setCurrentValue(50);
        press(&slider, QPoint(106 - 2 - 5, 21 - 8 - 6));
        QCOMPARE(slider.dragging(), TrimRangeSlider::Handle::Start);
        QCOMPARE(slider.start(), 20);
        QCOMPARE(slider.current(), 20);
        // The start handle cannot pass end - 1.
        move(&slider, QPoint(450, 21));
        QCOMPARE(slider.start(), 79);
        QCOMPARE(slider.current(), 79);
        release(&slider, QPoint(450, 21));
        QVERIFY(ranges.count() > 0 && positions.count() > 0);
    }

    void typingLoadsOnceAfterItSettles()
    {
        const QString video = fresh_clip(u"clip.mp4"_s);
        TrimClipTab tab(*m_store);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        QCOMPARE(tab.frame_label()->text(), u"Trim start: 0/0 | Trim end: 0/0 | Current: 0/0"_s);
        QCOMPARE(button_text(tab.export_button()), u"Export frame"_s);
        QCOMPARE(tab.preview()->text(), u"No preview"_s);
        QSignalSpy ranges(tab.timeline(), &TrimRangeSlider::rangeChanged);

        QTest::keyClicks(tab.video()->edit(), video);
        QVERIFY(!tab.loaded());
        QTRY_VERIFY(tab.loaded());
        QCOMPARE(tab.frame_label()->text(), u"Loaded clip.mp4: 32x32, 24.000 fps"_s);
        QTest::qWait(400);
        QCOMPARE(ranges.count(), 2); // setRange and setValues of one load
        QCOMPARE(tab.timeline()->maximum(), 239);
        QCOMPARE(tab.timeline()->end(), 239);
        QCOMPARE(json_text(saved(keys::trim_clip::VIDEO_PATH)), video);
        QCOMPARE_JSON(saved(keys::trim_clip::TRIM_END_FRAME), ordered_json(239));
        QTRY_VERIFY(!tab.preview()->pixmap().isNull());

        // A path that is no file: one plain line, and the field's path is what Trim would work on, so
        // the previous video is no longer loaded.
        tab.video()->setText(m_install->path(u"videos/missing.mp4"_s));
        QTRY_COMPARE(tab.frame_label()->text(), u"Select a valid video."_s);
        QVERIFY(!tab.loaded());
        QVERIFY(!tab.trim_button()->isEnabled());
        tab.video()->setText(video);
        QTRY_VERIFY(tab.loaded());

        // The stored video is loaded when the tab is created.
        TrimClipTab again(*m_store);
        QCOMPARE(again.video()->text(), video);
        QTRY_VERIFY(again.loaded());
    }

    void aFileThatIsNoVideoUnloadsThePreviousOneAndSaysWhy()
    {
        const QString video = fresh_clip(u"clip.mp4"_s);
        const QString notes = m_install->path(u"videos/notes.txt"_s);
        test::write_file(notes, "not a video");
        const QString damaged = m_install->path(u"videos/\u00c9t\u00e9 clip 1.mp4"_s);
        test::write_file(damaged, test::read_file(video).left(700));
        auto window = test::window_with_only(*m_store, "trim_clip");
        window->activate_tab(u"trim_clip"_s, false);
        auto *tab = qobject_cast<TrimClipTab *>(window->get_tab(u"trim_clip"_s));
        for (const QString &bad : {notes, damaged}) {
            load(*tab, video);
            QVERIFY(tab->trim_button()->isEnabled() && tab->export_button()->isEnabled());
            // Typed and confirmed with Enter, as a user does.
            tab->video()->edit()->setFocus();
            tab->video()->setText(bad);
            QTest::keyClick(tab->video()->edit(), Qt::Key_Return);
            QTRY_COMPARE(
                tab->frame_label()->text(),
                u"Could not read %1: Invalid data found when processing input"_s.arg(QFileInfo(bad).fileName()));
            QVERIFY(!tab->loaded());
            QVERIFY(!tab->trim_button()->isEnabled());
            QVERIFY(!tab->export_button()->isEnabled());
            QCOMPARE(tab->preview()->text(), u"No preview"_s);
        }
        // Nothing was written from the previous video.
        QCOMPARE(QDir(m_install->path(u"videos"_s)).entryList(QDir::Files, QDir::Name),
                 (QStringList{u"clip.mp4"_s, u"notes.txt"_s, u"\u00c9t\u00e9 clip 1.mp4"_s}));
    }

    void stepButtonsAndFrameLabel()
    {
        const QString video = fresh_clip(u"clip.mp4"_s);
        TrimClipTab tab(*m_store);
        load(tab, video);

        button(tab, "next")->click();
        QCOMPARE(tab.timeline()->current(), 1);
        QCOMPARE(tab.frame_label()->text(), u"Trim start: 0/239 | Trim end: 239/239 | Current: 1/239"_s);
        QCOMPARE(button_text(tab.export_button()), u"Export frame 1"_s);
        QCOMPARE_JSON(saved(keys::trim_clip::CURRENT_FRAME), ordered_json(1));

        button(tab, "first")->click();
        button(tab, "previous")->click();
        QCOMPARE(tab.timeline()->current(), 0);

        // ">>" moves only the current frame, even past a lower end handle.
        tab.timeline()->setValues(24, 72);
        QCOMPARE_JSON(saved(keys::trim_clip::TRIM_START_FRAME), ordered_json(24));
        button(tab, "last")->click();
        QCOMPARE(tab.timeline()->current(), 239);
        QCOMPARE(tab.timeline()->end(), 72);
        QCOMPARE(tab.frame_label()->text(), u"Trim start: 24/239 | Trim end: 72/239 | Current: 239/239"_s);
        button(tab, "next")->click();
        QCOMPARE(tab.timeline()->current(), 239);
    }

    void dragSavesOnceItSettles()
    {
        const QString video = fresh_clip(u"clip.mp4"_s);
        TrimClipTab tab(*m_store);
        tab.resize(600, 500);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        load(tab, video);
        TrimRangeSlider *timeline = tab.timeline();
        const int y = timeline->height() / 2;

        press(timeline, QPoint(timeline->value_to_x(239), y));
        for (int x = timeline->width() - 40; x > timeline->width() / 2; x -= 25)
            move(timeline, QPoint(x, y));
        const int end = timeline->end();
        QVERIFY(end < 200);
        // Held in the store, not yet written.
        QCOMPARE_JSON(m_store->get(keys::trim_clip::TRIM_END_FRAME), ordered_json(end));
        QCOMPARE_JSON(saved(keys::trim_clip::TRIM_END_FRAME), ordered_json(239));
        QCOMPARE_JSON(saved(keys::trim_clip::CURRENT_FRAME), ordered_json(0));
        release(timeline, QPoint(timeline->width() / 2, y));
        QCOMPARE_JSON(saved(keys::trim_clip::TRIM_END_FRAME), ordered_json(end));
        QCOMPARE_JSON(saved(keys::trim_clip::CURRENT_FRAME), ordered_json(end));
        QCOMPARE_JSON(saved(keys::trim_clip::TRIM_START_FRAME), ordered_json(0));
        // The drag's preview grab is still due when the tab goes: see closingMidJobLeavesNoThread.
        QVERIFY(tab.busy());
    }

    // A tab closed while its probe, grab or trim runs stops them and waits for their threads: none
    // of them may outlive the tab and read an installation that is being torn down.
    void closingMidJobLeavesNoThread()
    {
        const QString video = fresh_clip(u"clip.mp4"_s);
        for (int round = 0; round < 3; ++round) {
            auto tab = std::make_unique<TrimClipTab>(*m_store);
            load(*tab, video);
            tab->timeline()->setCurrentValue(10 + round);
            tab->load_video(); // a probe running while the tab goes
            tab->timeline()->setCurrentValue(20 + round);
            QVERIFY(tab->busy());
            tab.reset();
            QCOMPARE(running_job_count(), 0);
        }

        auto window = test::window_with_only(*m_store, "trim_clip");
        window->activate_tab(u"trim_clip"_s, false);
        auto *tab = qobject_cast<TrimClipTab *>(window->get_tab(u"trim_clip"_s));
        load(*tab, video);
        tab->trim_button()->click();
        QVERIFY(tab->busy());
        window.reset();
        QCOMPARE(running_job_count(), 0);
    }

    void trimsAndExportsInTheBackground()
    {
        const QString video = fresh_clip(u"clip.mp4"_s);
        auto window = test::window_with_only(*m_store, "trim_clip");
        window->activate_tab(u"trim_clip"_s, false);
        auto *tab = qobject_cast<TrimClipTab *>(window->get_tab(u"trim_clip"_s));
        QVERIFY(tab);
        tab->load_organizer_video(m_install->path(u"videos/none.mp4"_s));
        QCOMPARE(tab->video()->text(), QString());
        tab->load_organizer_video(video);
        QCOMPARE(tab->video()->text(), video);
        QTRY_VERIFY(tab->loaded());
        tab->timeline()->setValues(24, 72);

        const QString folder = QFileInfo(video).absolutePath();
        const QString trimmed[] = {folder + u"/clip_trimmed.mp4"_s, folder + u"/clip_trimmed (1).mp4"_s};
        for (const QString &expected : trimmed) {
            tab->trim_button()->click();
            // The window is locked except the Stop button; the timeline too.
            QVERIFY(window->is_app_busy());
            QCOMPARE(button_text(tab->trim_button()), u"Stop"_s);
            QVERIFY(tab->trim_button()->isEnabled());
            QVERIFY(!tab->export_button()->isEnabled());
            QVERIFY(!tab->timeline()->isEnabled());
            QTRY_COMPARE(tab->frame_label()->text(), u"Trim complete: "_s + QDir::toNativeSeparators(expected));
            QVERIFY(QFileInfo(expected).isFile());
            QVERIFY(!window->is_app_busy());
            QCOMPARE(button_text(tab->trim_button()), u"Trim clip"_s);
            QVERIFY(tab->timeline()->isEnabled());
        }

        button(*tab, "first")->click();
        button(*tab, "next")->click();
        const QString exported[] = {folder + u"/clip_export_frame.jpg"_s, folder + u"/clip_export_frame (1).jpg"_s};
        for (const QString &expected : exported) {
            tab->export_button()->click();
            QTRY_COMPARE(tab->frame_label()->text(), u"Frame export complete: "_s + QDir::toNativeSeparators(expected));
            QVERIFY(QFileInfo(expected).isFile());
            QCOMPARE(button_text(tab->export_button()), u"Export frame 1"_s);
        }
    }

    void failedTrimSaysWhyAndKeepsTheTabUsable()
    {
        const QString video = fresh_clip(u"clip.mp4"_s);
        auto window = test::window_with_only(*m_store, "trim_clip");
        window->activate_tab(u"trim_clip"_s, false);
        auto *tab = qobject_cast<TrimClipTab *>(window->get_tab(u"trim_clip"_s));
        tab->load_organizer_video(video);
        QTRY_VERIFY(tab->loaded());
        button(*tab, "next")->click();
        // The source disappears after loading: ffmpeg fails, and says why.
        QVERIFY(QFile::remove(video));
        tab->trim_button()->click();
        QTRY_VERIFY(!window->is_app_busy());
        QTRY_COMPARE(tab->frame_label()->text(), u"Failed: Could not read clip.mp4: No such file or directory"_s);
        QCOMPARE(button_text(tab->trim_button()), u"Trim clip"_s);
        QVERIFY(tab->trim_button()->isEnabled());
        QVERIFY(tab->timeline()->isEnabled());
    }

    // Not a check but a look: with QRN_SCREENSHOT_DIR set, saves the tab in the themed window.
    void screenshot()
    {
        const QString out = qEnvironmentVariable("QRN_SCREENSHOT_DIR");
        if (out.isEmpty())
            QSKIP("QRN_SCREENSHOT_DIR not set");
        test::copy_built_assets();
        apply_theme(*qApp);
        const QString video = qEnvironmentVariable("QRN_SCREENSHOT_VIDEO", fresh_clip(u"clip.mp4"_s));
        auto window = test::window_with_only(*m_store, "trim_clip");
        window->activate_tab(u"trim_clip"_s, false);
        auto *tab = qobject_cast<TrimClipTab *>(window->get_tab(u"trim_clip"_s));
        window->resize(1280, 900);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        tab->load_organizer_video(video);
        QTRY_VERIFY(tab->loaded());
        const int last = tab->timeline()->maximum();
        tab->timeline()->setValues(last / 5, last * 3 / 4);
        tab->timeline()->setCurrentValue(last / 3);
        QTest::qWait(400);
        QTRY_VERIFY(!tab->busy());
        QDir().mkpath(out);
        QVERIFY(window->grab().save(out + u"/trim_clip.png"_s));
    }
};

} // namespace quorrin

QTEST_MAIN(quorrin::TrimClipTabTest)
#include "trim_clip_test.moc"
