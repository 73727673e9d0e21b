// ctest-labels: ffmpeg
// The Encode Merge tab: controls that mirror the encode_merge section, the wiggle preset rules,
// and runs through the real pipeline inside the main window (busy lock, Stop, completion).

#include "quorrin/gui/tabs/encode_merge.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/media/media.h"
#include "quorrin/engine/video/encode_merge_pipeline.h"
#include "quorrin/gui/shell/main_window.h"
#include "quorrin/gui/shell/theme.h"
#include "quorrin/gui/widgets/widgets.h"

#include "support/clips.h"
#include "support/gui/gui_support.h"
#include "support/temp_install.h"

#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <spdlog/sinks/null_sink.h>

#include <cmath>
#include <memory>
#include <optional>

using namespace Qt::StringLiterals;
using quorrin::test::TempInstall;

namespace quorrin {

namespace {

// For settings compared as text. Like stored(), it reads through a new SettingsStore, so the check
// does not rest on the memory of the store the tab was given.
QString stored_text(const char *key)
{
    return json_text(SettingsStore().get("encode_merge", key));
}

// Gives the raw JSON, which keeps the type visible: a width saved as the number 720 is not equal
// to one saved as the text "720".
ordered_json stored(const char *key)
{
    return SettingsStore().get("encode_merge", key);
}

// The expected custom_wiggle object. ordered_json keeps keys in the order they are written, so
// keep this order the same as the one the tab saves.
ordered_json wiggle(int cam, int seconds, const char *mode)
{
    return {{"cam_motion", cam}, {"s_wiggle", seconds}, {"wiggle_mode", mode}};
}

} // namespace

// init() and cleanup() give each test, and each row of a data-driven test, its own install and
// store. The tests set fields as a user would, then look at the widgets, a newly read store, the
// log panel and the files on disk.
class EncodeMergeTabTest : public QObject {
    Q_OBJECT

    std::optional<TempInstall> m_install;
    // The tabs and windows under test refer to this store. They are locals of the test slots, so
    // they are destroyed before cleanup() resets it.
    std::unique_ptr<SettingsStore> m_store;

    // Both lookups go by objectName, which for the fields used here is also the settings key. They
    // give null for an unknown name, and most callers use the result unchecked.
    QLineEdit *edit(QWidget &tab, const char *name) { return tab.findChild<QLineEdit *>(qs(name)); }
    QComboBox *combo(QWidget &tab, const char *name) { return tab.findChild<QComboBox *>(qs(name)); }

    // A main window showing only the Encode Merge tab.
    std::unique_ptr<MainWindow> make_window() { return test::window_with_only(*m_store, "encode_merge"); }

    // Makes count clips and returns their folder. The names matter to callers: the Stop and close
    // tests wait for 002.mp4 in the log and compare the folder's listing afterwards.
    QString clips_folder(int count, double seconds)
    {
        const QString folder = m_install->path(u"clips"_s);
        for (int i = 1; i <= count; ++i) {
            test::ClipSpec spec;
            spec.seconds = seconds;
            // Pads the number to three digits in base 10, so 1 becomes 001.mp4 and the names sort
            // in numeric order.
            test::make_clip(folder + u"/%1.mp4"_s.arg(i, 3, 10, QChar(u'0')), spec);
        }
        return folder;
    }

    // Small, quick output settings for runs.
    void set_run_fields(EncodeMergeTab &tab, const QString &folder, const QString &title)
    {
        // Each setText is also saved to the section, as everyChangeIsSaved checks, so the run and
        // the store see the same values.
        tab.source()->setText(folder);
        // Width and height have to be positive even numbers or the run is refused; 64 is the small
        // size used for these runs.
        edit(tab, "width")->setText(u"64"_s);
        edit(tab, "height")->setText(u"64"_s);
        edit(tab, "fps")->setText(u"24"_s);
        edit(tab, "cross_x")->setText(u"6"_s);
        edit(tab, "title")->setText(title);
    }

private Q_SLOTS:
    void init()
    {
        // The store is given no path, so the temporary install must be in place before it is
        // built.
        m_install.emplace();
        m_store = std::make_unique<SettingsStore>();
    }

    void cleanup()
    {
        // Question keeps its prepared answer and its last question in static state, which would
        // otherwise carry over from the closing test into later ones.
        Question::reset_for_testing();
        clear_tab_factory_overrides();
        m_store.reset();
        m_install.reset();
    }

    void controlsStartFromTheSection()
    {
        // Every value is set to something recognisable. The height is stored as text and the width
        // as a number, so both forms have to show as plain digits. The paths do not exist, and the
        // fields must show them all the same.
        const ordered_json values = {{"source_folder", "/clips/day"},
                                     {"audio_path", "/music/theme.mp3"},
                                     {"width", 640},
                                     {"height", "720"},
                                     {"fps", 30},
                                     {"cross_x", 6},
                                     {"truncate", 2},
                                     {"cam_motion", 3},
                                     {"s_wiggle", 9},
                                     {"wiggle_mode", "Scatter"},
                                     {"wiggle_preset", "Medium"},
                                     {"brand", "zelmark"},
                                     {"brand_intro_mode", "Duplicate first"},
                                     {"title", "Night Ride"}};
        for (const auto &[key, value] : values.items())
            m_store->set("encode_merge", key, value, false);
        // Built after the section is filled, because the controls take their starting values in
        // the constructor.
        EncodeMergeTab tab(*m_store);

        QCOMPARE(tab.source()->text(), u"/clips/day"_s);
        QCOMPARE(tab.source()->label()->text(), u"Source folder:"_s);
        QCOMPARE(tab.source()->mode(), PathPicker::Mode::Folder);
        QCOMPARE(tab.findChild<PathPicker *>(u"audio"_s)->text(), u"/music/theme.mp3"_s);
        QCOMPARE(tab.findChild<PathPicker *>(u"audio"_s)->mode(), PathPicker::Mode::File);
        const std::pair<const char *, QString> texts[] = {
            {"width", u"640"_s},  {"height", u"720"_s},   {"fps", u"30"_s},     {"cross_x", u"6"_s},
            {"truncate", u"2"_s}, {"cam_motion", u"3"_s}, {"s_wiggle", u"9"_s}, {"title", u"Night Ride"_s}};
        for (const auto &[name, text] : texts)
            QCOMPARE(edit(tab, name)->text(), text);
        QCOMPARE(combo(tab, "wiggle_mode")->currentText(), u"Scatter"_s);
        QCOMPARE(combo(tab, "wiggle_preset")->currentText(), u"Medium"_s);
        QCOMPARE(combo(tab, "brand")->currentText(), u"zelmark"_s);
        QCOMPARE(combo(tab, "brand_intro_mode")->currentText(), u"Duplicate first"_s);
        QCOMPARE(tab.process_button()->text().trimmed(), u"Process"_s);

        // The wiggle group is its own framed panel with narrow fields.
        auto *panel = tab.findChild<QFrame *>(u"WigglePanel"_s);
        QVERIFY(panel);
        // The margins and the widths below are exact, so a deliberate change to the panel's layout
        // has to be made here too.
        QCOMPARE(panel->layout()->contentsMargins(), QMargins(9, 7, 9, 7));
        QVERIFY(panel->isAncestorOf(edit(tab, "cam_motion")));
        QCOMPARE(edit(tab, "cam_motion")->maximumWidth(), 74);
        QCOMPARE(edit(tab, "s_wiggle")->maximumWidth(), 74);
        QCOMPARE(combo(tab, "wiggle_mode")->maximumWidth(), 105);
        // The five entries are Custom, Low, Medium, High and Scatter, each of which is used by a
        // test in this class.
        QCOMPARE(combo(tab, "wiggle_preset")->count(), 5);
        // Every control explains itself.
        for (QWidget *w : tab.findChildren<QWidget *>()) {
            // Covers every text field, list and push button in the tab, including those inside the
            // path pickers, so a new control without a tooltip fails here under its objectName.
            if (qobject_cast<QLineEdit *>(w) || qobject_cast<QComboBox *>(w) || qobject_cast<QPushButton *>(w))
                QVERIFY2(!w->toolTip().trimmed().isEmpty(), qPrintable(w->objectName()));
        }

        // Values outside the choices fall back; a missing number shows its default.
        m_store->set("encode_merge", "brand", "Acme", false);
        m_store->set("encode_merge", "brand_intro_mode", "Sideways", false);
        m_store->set("encode_merge", "wiggle_preset", "Wild", false);
        // Erased through data() so that the key is truly absent, which is a different case from a
        // key holding an unusable value.
        m_store->data()["encode_merge"].erase("width");
        // A second tab is needed because the changes above go straight into the store, and the
        // fallbacks are applied as the controls are first filled.
        EncodeMergeTab fallback(*m_store);
        QCOMPARE(combo(fallback, "brand")->currentText(), u"None"_s);
        QCOMPARE(combo(fallback, "brand_intro_mode")->currentText(), u"Overlay on first"_s);
        // Wild is no preset, so the list falls back to Custom and not to the Medium it showed
        // before.
        QCOMPARE(combo(fallback, "wiggle_preset")->currentText(), u"Custom"_s);
        QCOMPARE(edit(fallback, "width")->text(), u"1536"_s);
    }

    void everyChangeIsSaved()
    {
        EncodeMergeTab tab(*m_store);
        edit(tab, "width")->setText(u"720"_s);
        QCOMPARE_JSON(stored("width"), ordered_json(720));
        // Half-typed numbers keep the stored value.
        edit(tab, "width")->setText(u"72x"_s);
        QCOMPARE_JSON(stored("width"), ordered_json(720));
        // setText is not held back by a field's validator, so text that could not be typed can
        // still arrive this way. An empty field counts as unfinished, not as 0.
        edit(tab, "width")->setText(u""_s);
        QCOMPARE_JSON(stored("width"), ordered_json(720));
        edit(tab, "width")->setText(u" 800 "_s);
        // Spaces around a number are ignored, so this is a complete value and replaces 720.
        QCOMPARE_JSON(stored("width"), ordered_json(800));

        // The outer spaces and quotes go, while the space inside the path is kept.
        tab.source()->setText(u"  \"/a b/clips\" "_s);
        QCOMPARE(stored_text("source_folder"), u"/a b/clips"_s);
        edit(tab, "title")->setText(u"My Title"_s);
        QCOMPARE(stored_text("title"), u"My Title"_s);
        combo(tab, "brand")->setCurrentText(u"zelmark"_s);
        QCOMPARE(stored_text("brand"), u"zelmark"_s);
        combo(tab, "brand_intro_mode")->setCurrentText(u"Duplicate first"_s);
        QCOMPARE(stored_text("brand_intro_mode"), u"Duplicate first"_s);

        // Nothing stored and nothing usable typed: 0.
        m_store->data()["encode_merge"].erase("truncate");
        // Differs from the width case above, where 720 was there to keep: with the key erased
        // there is no earlier value, so 0 is written.
        edit(tab, "truncate")->setText(u"abc"_s);
        QCOMPARE_JSON(stored("truncate"), ordered_json(0));
    }

    // Follows one tab through a chain of edits. Each step starts from the values the last one
    // left, so moving or removing a step changes what the later ones should expect.
    void presetsFillTheWiggleGroupAndEditsSwitchToCustom()
    {
        EncodeMergeTab tab(*m_store);
        QLineEdit *cam = edit(tab, "cam_motion");
        QLineEdit *seconds = edit(tab, "s_wiggle");
        QComboBox *mode = combo(tab, "wiggle_mode");
        QComboBox *preset = combo(tab, "wiggle_preset");
        // Puts the three controls on one line, as in 10/6/Flow, so a failed comparison shows the
        // whole group at once.
        const auto shown = [&] { return u"%1/%2/%3"_s.arg(cam->text(), seconds->text(), mode->currentText()); };

        // Under Custom, edits are the Custom values.
        cam->setText(u"4"_s);
        seconds->setText(u"7"_s);
        QCOMPARE(preset->currentText(), u"Custom"_s);
        // The mode was never touched, so its default, Flow, is saved with the two edited numbers.
        QCOMPARE_JSON(stored("custom_wiggle"), wiggle(4, 7, "Flow"));

        // A named preset fills the group and leaves the Custom values alone.
        preset->setCurrentText(u"High"_s);
        QCOMPARE(shown(), u"10/6/Flow"_s);
        QCOMPARE(stored_text("wiggle_preset"), u"High"_s);
        // The preset's numbers become the live settings a run uses, while custom_wiggle keeps 4,
        // 7, Flow for a later return to Custom.
        QCOMPARE_JSON(stored("cam_motion"), ordered_json(10));
        QCOMPARE_JSON(stored("custom_wiggle"), wiggle(4, 7, "Flow"));

        // Editing under a named preset switches to Custom without refilling.
        cam->setText(u"11"_s);
        QCOMPARE(preset->currentText(), u"Custom"_s);
        // Only the 10 became 11; the 6 and Flow are still those of High. If the switch to Custom
        // restored the saved values, this would read 4/7/Flow.
        QCOMPARE(shown(), u"11/6/Flow"_s);
        // The edited mixture takes the place of the earlier 4, 7, Flow as the Custom values.
        QCOMPARE_JSON(stored("custom_wiggle"), wiggle(11, 6, "Flow"));

        preset->setCurrentText(u"Scatter"_s);
        QCOMPARE(shown(), u"12/5/Scatter"_s);
        // The mode list counts as an edit just as the number fields do: Scatter's 12 and 5 stay,
        // and with Flow they become the new Custom values.
        mode->setCurrentText(u"Flow"_s);
        QCOMPARE(preset->currentText(), u"Custom"_s);
        QCOMPARE_JSON(stored("custom_wiggle"), wiggle(12, 5, "Flow"));

        // Choosing Custom by hand restores the Custom values.
        preset->setCurrentText(u"Low"_s);
        QCOMPARE(shown(), u"1/10/Flow"_s);
        preset->setCurrentText(u"Custom"_s);
        // These are the values saved by the last edit, 12, 5, Flow, and not the 1/10/Flow that Low
        // had just filled in.
        QCOMPARE(shown(), u"12/5/Flow"_s);
        QCOMPARE(stored_text("wiggle_preset"), u"Custom"_s);

        // Missing Custom entries restore as 0, 0, Flow.
        preset->setCurrentText(u"Scatter"_s);
        // Done while Scatter is chosen: setting a list to the entry it already shows sends no
        // signal, so Custom has to be a real change for the restore to happen.
        m_store->set("encode_merge", "custom_wiggle", ordered_json::object());
        preset->setCurrentText(u"Custom"_s);
        QCOMPARE(shown(), u"0/0/Flow"_s);
        // The fallback values are written back as well, so the section holds a complete set again.
        QCOMPARE_JSON(stored("custom_wiggle"), wiggle(0, 0, "Flow"));
    }

    void organizerFoldersAreLoadedAndSaved()
    {
        auto window = make_window();
        auto *tab = qobject_cast<EncodeMergeTab *>(window->get_tab(u"encode_merge"_s));
        QVERIFY(tab);
        const QString folder = m_install->path(u"picked"_s);
        QDir().mkpath(folder);
        // The content is no video; the file only has to exist for its folder to be picked up.
        test::write_file(folder + u"/clip.mp4"_s, "x");

        // The Organizer sends a file, but this tab works on folders, so the field must receive the
        // folder that holds the clip. The window also has to bring the tab to the front.
        QVERIFY(window->send_organizer_selection(u"encode_merge"_s, folder + u"/clip.mp4"_s, u"video"_s));
        QCOMPARE(tab->source()->text(), folder);
        QCOMPARE(stored_text("source_folder"), folder);
        QCOMPARE(window->current_tab_id(), u"encode_merge"_s);

        // Called on the tab directly, without the window: a folder that does not exist must leave
        // the earlier choice in place.
        tab->load_organizer_folder(m_install->path(u"missing"_s));
        QCOMPARE(tab->source()->text(), folder);
    }

    // A folder of clips to merge, as the Scenarios tab hands it over: size and rate replaced, the title
    // only when the tab's own would be refused, everything else the user's; without start nothing runs.
    void mergeRequestsFillTheRunFieldsOnly()
    {
        auto window = make_window();
        auto *tab = qobject_cast<EncodeMergeTab *>(window->get_tab(u"encode_merge"_s));
        const QString folder = m_install->path(u"run clips"_s);
        QDir().mkpath(folder);
        // Two characters are one short of the minimum of three, so the title in the request is
        // allowed to replace it.
        edit(*tab, "title")->setText(u"ab"_s);
        edit(*tab, "cross_x")->setText(u"4"_s);
        combo(*tab, "brand")->setCurrentText(u"zelmark"_s);
        // The spaces around the title are there on purpose and must be gone in the field. No start
        // is asked for, so running() must still be false afterwards.
        RouteRequest request{.kind = RouteRequest::Kind::MergeClips,
                             .path = folder,
                             .size = QSize(832, 480),
                             .fps = 16,
                             .title = u"  Harbour run "_s};
        QVERIFY(window->route_to(u"encode_merge"_s, request));
        QCOMPARE(tab->source()->text(), folder);
        QCOMPARE(edit(*tab, "width")->text(), u"832"_s);
        QCOMPARE(edit(*tab, "height")->text(), u"480"_s);
        QCOMPARE(edit(*tab, "fps")->text(), u"16"_s);
        QCOMPARE(edit(*tab, "title")->text(), u"Harbour run"_s);
        // The request has no cross_x or brand, so the values set before it have to survive.
        QCOMPARE(edit(*tab, "cross_x")->text(), u"4"_s);
        QCOMPARE(combo(*tab, "brand")->currentText(), u"zelmark"_s);
        QCOMPARE(stored_text("source_folder"), folder);
        // Filling the fields by a request saves them too, just as typing does.
        QVERIFY(stored("width") == 832 && stored("fps") == 16);
        QVERIFY(!tab->running());

        // A title of its own stays; a missing folder is declined and changes nothing.
        edit(*tab, "title")->setText(u"My film"_s);
        // The same request again, now against a usable title: it is accepted, but Harbour run must
        // not replace My film.
        QVERIFY(tab->accept_route(request));
        QCOMPARE(edit(*tab, "title")->text(), u"My film"_s);
        request.path = m_install->path(u"missing"_s);
        // A new size goes with the missing folder, so a request applied halfway would show up as a
        // width of 64 instead of 832.
        request.size = QSize(64, 64);
        QVERIFY(!tab->accept_route(request));
        QCOMPARE(tab->source()->text(), folder);
        QCOMPARE(edit(*tab, "width")->text(), u"832"_s);
    }

    void runLocksTheWindowAndReportsCompletion()
    {
        const QString folder = clips_folder(2, 0.5);
        auto window = make_window();
        auto *tab = qobject_cast<EncodeMergeTab *>(window->get_tab(u"encode_merge"_s));
        // The tab has to be the current one for the window's busy lock to cover its controls.
        window->activate_tab(u"encode_merge"_s, false);
        set_run_fields(*tab, folder, u"Gui Run"_s);

        // The handler runs inside click(), so the lock, the status text and the bar are checked
        // straight after it, before the event loop can deliver any progress.
        tab->process_button()->click();
        QVERIFY(window->is_app_busy());
        QCOMPARE(tab->process_button()->text().trimmed(), u"Stop"_s);
        // Stop is the one action left during a run, so this button must not be caught by the lock
        // on the other controls.
        QVERIFY(tab->process_button()->isEnabled());
        QVERIFY(!edit(*tab, "title")->isEnabled());
        QVERIFY(!combo(*tab, "brand")->isEnabled());
        QVERIFY(!tab->source()->edit()->isEnabled());
        for (QPushButton *button : window->tab_buttons())
            QVERIFY(!button->isEnabled());
        QCOMPARE(tab->status_label()->text(), u"Processing..."_s);
        QCOMPARE(tab->findChild<QProgressBar *>(u"progress"_s)->value(), 0);

        // The file is named after the title with its space turned into an underscore, Gui Run
        // giving Gui_Run.mp4, and it lands in the source folder itself.
        const QString result = QDir::toNativeSeparators(folder + u"/Gui_Run.mp4"_s);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->running(), 60000);
        // Waited for separately, so the test does not require the final text to be there at the
        // moment running() turns false.
        QTRY_COMPARE(tab->status_label()->text(), u"Complete: "_s + result);
        QVERIFY(QFileInfo(result).isFile());
        QCOMPARE(tab->findChild<QProgressBar *>(u"progress"_s)->value(), 100);
        const QString log = tab->log_panel()->toPlainText();
        QVERIFY(log.startsWith(u"Encode Merge started.\n"_s));
        QVERIFY(log.contains(u"Found 2 mp4 file(s)."_s));
        // The same sentence ends the log and stands in the status line, so the two must be changed
        // together.
        QVERIFY(log.endsWith(u"Complete: "_s + result));
        QVERIFY(!window->is_app_busy());
        QCOMPARE(tab->process_button()->text().trimmed(), u"Process"_s);
        QVERIFY(edit(*tab, "title")->isEnabled());
    }

    void stopCleansUpAndReportsTheFailure()
    {
        // Three clips of 2 seconds leave work to do when the second one starts, so the Stop lands
        // inside the run and not after it.
        const QString folder = clips_folder(3, 2.0);
        auto window = make_window();
        auto *tab = qobject_cast<EncodeMergeTab *>(window->get_tab(u"encode_merge"_s));
        window->activate_tab(u"encode_merge"_s, false);
        set_run_fields(*tab, folder, u"Stopped Run"_s);

        tab->process_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(tab->log_panel()->toPlainText().contains(u"Encoding 002.mp4"_s), 30000);
        tab->process_button()->click();
        // While ffmpeg is being ended and the files removed, the button says so and takes no click.
        QCOMPARE(tab->process_button()->text().trimmed(), u"Stopping\u2026"_s);
        QVERIFY(!tab->process_button()->isEnabled());
        // A run ended by the user reads Stopped, without the Failed: that
        // failureShowsTheMessageOnly expects, and it leaves no ERROR line in the log.
        QTRY_COMPARE_WITH_TIMEOUT(tab->status_label()->text(), u"Stopped"_s, 30000);
        const QString log = tab->log_panel()->toPlainText();
        QVERIFY(log.contains(u"Stop requested. Cancelling current ffmpeg step and cleaning generated files...\n"_s));
        QVERIFY(log.endsWith(u"\nStopped."_s));
        QVERIFY2(!log.contains(u"ERROR:"_s), qPrintable(log));
        QVERIFY(!window->is_app_busy());
        QCOMPARE(tab->process_button()->text().trimmed(), u"Process"_s);
        // The button was disabled while the files were being removed; it has to come back, or no
        // further run could be started.
        QVERIFY(tab->process_button()->isEnabled());
        // Only the sources are left.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 (QStringList{u"001.mp4"_s, u"002.mp4"_s, u"003.mp4"_s}));
    }

    // Qt Test calls this first and then runs the test once for each row. Every row holds a single
    // mistake and the exact sentence the user should read.
    void mistakesAreRefusedBeforeAnyFileIsWritten_data()
    {
        // The column names must match those given to QFETCH. This one holds the objectName of a
        // field, apart from source and audio, which the test handles on their own.
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("message");
        QTest::newRow("odd width")
            << u"width"_s << u"321"_s
            << u"Width must be a positive even number (video encoders need even sizes), not 321."_s;
        // Zero is even, so this row checks the demand for a positive number, while 321 above
        // checks the demand for an even one.
        QTest::newRow("zero height")
            << u"height"_s << u"0"_s
            << u"Height must be a positive even number (video encoders need even sizes), not 0."_s;
        QTest::newRow("zero fps") << u"fps"_s << u"0"_s << u"FPS must be a positive whole number, not 0."_s;
        QTest::newRow("short title") << u"title"_s << u"ab"_s << u"Title must be at least 3 characters."_s;
        // Here the value is the name of a folder inside the install, which the test creates and
        // leaves empty.
        QTest::newRow("no clips") << u"source"_s << u"empty"_s << u"No mp4 files found in source folder."_s;
        // This file is never created. The message offers a way out because the audio field may
        // also be left empty.
        QTest::newRow("missing audio") << u"audio"_s << u"nothing.mp3"_s
                                       << u"Select a valid audio file or clear the Audio file field."_s;
    }

    void mistakesAreRefusedBeforeAnyFileIsWritten()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, message);
        // Clips that ffmpeg could not even read: nothing may reach it.
        const QString folder = m_install->path(u"clips"_s);
        QDir().mkpath(folder);
        test::write_file(folder + u"/001.mp4"_s, "x");
        QDir().mkpath(m_install->path(u"empty"_s));
        auto window = make_window();
        auto *tab = qobject_cast<EncodeMergeTab *>(window->get_tab(u"encode_merge"_s));
        window->activate_tab(u"encode_merge"_s, false);
        // All fields are made valid first and one is then spoiled, so the message can only come
        // from the mistake in the row.
        set_run_fields(*tab, folder, u"Good Title"_s);
        // The source and audio values are names inside the temporary install and need its path in
        // front; the other values go into their field as they stand.
        if (field == u"source"_s)
            tab->source()->setText(m_install->path(value));
        else if (field == u"audio"_s)
            tab->findChild<PathPicker *>(u"audio"_s)->setText(m_install->path(value));
        else
            edit(*tab, qPrintable(field))->setText(value);

        tab->process_button()->click();
        // Checked without waiting: the refusal happens inside the click, before a job exists, so
        // the window is not left locked.
        QCOMPARE(tab->status_label()->text(), message);
        QVERIFY(tab->log_panel()->toPlainText().endsWith(u"ERROR: "_s + message));
        QVERIFY(!tab->running());
        QVERIFY(!window->is_app_busy());
        QCOMPARE(tab->process_button()->text().trimmed(), u"Process"_s);
        QVERIFY(edit(*tab, "title")->isEnabled());
        // AllEntries includes folders, so an empty working folder left behind would fail this as
        // well as a stray file.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{u"001.mp4"_s});
    }

    void numberFieldsTakeOnlyWholeNumbers()
    {
        EncodeMergeTab tab(*m_store);
        // A character that does not fit is dropped and the rest still goes in, so 12.5 ends up as
        // 125 and -32 as 32.
        const struct {
            const char *typed;
            const char *shown;
        } cases[] = {{"640px", "640"}, {"1,280", "1280"}, {"-32", "32"}, {"12.5", "125"}};
        for (const auto &c : cases) {
            QLineEdit *width = edit(tab, "width");
            // Clearing does not save anything, so the stored value stays until the first digit is
            // typed.
            width->clear();
            // Sent key by key, because typed keys pass through the validator whereas setText would
            // skip it.
            QTest::keyClicks(width, qs(c.typed));
            QCOMPARE(width->text(), qs(c.shown));
            QCOMPARE_JSON(stored("width"), ordered_json(qs(c.shown).toLongLong()));
        }
        // Typing is tried on the width alone; for all the number fields it is enough here that a
        // validator is set. The name is the failure message.
        for (const char *name : {"width", "height", "fps", "cross_x", "truncate", "cam_motion", "s_wiggle"})
            QVERIFY2(edit(tab, name)->validator(), name);
    }

    void failureShowsTheMessageOnly()
    {
        // Passes every check, then fails in ffmpeg: a text file posing as music.
        const QString folder = clips_folder(2, 0.5);
        const QString music = m_install->path(u"music.mp3"_s);
        // The file exists, so it passes the check that refuses a missing one, and the fault only
        // comes to light once the run has begun.
        test::write_file(music, "not audio");
        auto window = make_window();
        auto *tab = qobject_cast<EncodeMergeTab *>(window->get_tab(u"encode_merge"_s));
        window->activate_tab(u"encode_merge"_s, false);
        set_run_fields(*tab, folder, u"Loud Run"_s);
        tab->findChild<PathPicker *>(u"audio"_s)->setText(music);

        tab->process_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!tab->running(), 60000);
        // ffmpeg's own reason, naming the file: not an exit code.
        QTRY_VERIFY2(tab->status_label()->text().startsWith(u"Failed: Could not read music.mp3: "_s),
                     qPrintable(tab->status_label()->text()));
        // Cuts off "Failed: ", which is 8 characters long, to leave the message that the log
        // should carry after ERROR.
        const QString message = tab->status_label()->text().mid(8);
        const QString log = tab->log_panel()->toPlainText();
        // Section -1 is the text after the last line break. Comparing it whole proves that the
        // error is one line and that nothing follows it.
        QCOMPARE(log.section(u'\n', -1), u"ERROR: "_s + message);
        // ffmpeg's own lines are in the debug log, not in the panel.
        QVERIFY2(!log.contains(u"frame="_s) && !log.contains(u"Conversion failed"_s), qPrintable(log));
        // The type and call stack stay in the debug log.
        QVERIFY2(!log.contains(u"Call stack"_s) && !log.contains(u"quorrin::"_s), qPrintable(log));
        QVERIFY(!window->is_app_busy());
    }

    void secondRunLeavesTheFirstResultOut()
    {
        const QString folder = clips_folder(2, 0.5);
        auto window = make_window();
        auto *tab = qobject_cast<EncodeMergeTab *>(window->get_tab(u"encode_merge"_s));
        window->activate_tab(u"encode_merge"_s, false);
        set_run_fields(*tab, folder, u"Twice Run"_s);
        // The result is written among the clips, which is why a second run over the same folder
        // finds it there.
        const QString result = QDir::toNativeSeparators(folder + u"/Twice_Run.mp4"_s);

        tab->process_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(tab->status_label()->text(), u"Complete: "_s + result, 60000);
        // The yardstick for the second run: had it taken in its own earlier result, the new film
        // would be longer by far more than the 0.1 seconds allowed below.
        const double first = get_video_info(result).duration;
        // Emptied so that the checks below can only match lines from the second run.
        tab->log_panel()->clear();

        tab->process_button()->click();
        // The text is the same as after the first run, but the click has already set it to
        // Processing..., so this waits for the second run to finish and does not match the old
        // text.
        QTRY_COMPARE_WITH_TIMEOUT(tab->status_label()->text(), u"Complete: "_s + result, 60000);
        const QString log = tab->log_panel()->toPlainText();
        QVERIFY2(log.contains(u"\nLeft out this tool's own output (not a source clip): Twice_Run.mp4\n"_s),
                 qPrintable(log));
        // The folder now holds three mp4 files, yet the count must still be 2, since the earlier
        // result is left out before counting.
        QVERIFY(log.contains(u"\nFound 2 mp4 file(s).\n"_s));
        QVERIFY(!log.contains(u"Encoding Twice_Run.mp4"_s));
        // The same two clips again, not the first result with the clips after it.
        QVERIFY2(std::abs(get_video_info(result).duration - first) < 0.1, qPrintable(QString::number(first)));
    }

    void closingDuringARunStopsItAndCleansUp()
    {
        const QString folder = clips_folder(3, 2.0);
        auto window = make_window();
        auto *tab = qobject_cast<EncodeMergeTab *>(window->get_tab(u"encode_merge"_s));
        window->activate_tab(u"encode_merge"_s, false);
        set_run_fields(*tab, folder, u"Closed Run"_s);
        window->show();

        tab->process_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(tab->log_panel()->toPlainText().contains(u"Encoding 002.mp4"_s), 30000);
        // Prepared before close(), because the question is asked inside that call and there is no
        // user here to answer it.
        Question::set_next_answer(false);
        // Answering no refuses the close and must leave the run going, which the next line checks.
        QVERIFY(!window->close());
        QVERIFY(tab->running());

        Question::set_next_answer(true);
        QVERIFY(window->close());
        QCOMPARE(Question::last_asked()->text, u"A job is running. Stop it and quit?"_s);
        // Checked straight after close(), without waiting: the run has to be over by the time the
        // call returns. The window object still exists, so the tab can still be read.
        QVERIFY(!tab->running());
        QCOMPARE(tab->status_label()->text(), u"Stopped"_s);
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 (QStringList{u"001.mp4"_s, u"002.mp4"_s, u"003.mp4"_s}));
    }

    // Not a check but a look: with QRN_SCREENSHOT_DIR set, saves the tab in the themed window.
    void screenshot()
    {
        const QString out = qEnvironmentVariable("QRN_SCREENSHOT_DIR");
        if (out.isEmpty())
            QSKIP("QRN_SCREENSHOT_DIR not set");
        test::copy_built_assets();
        // Styles the whole application, so this slot stays last; Qt Test runs slots in the order
        // they are declared.
        apply_theme(*qApp);
        auto window = make_window();
        window->activate_tab(u"encode_merge"_s, false);
        auto *tab = qobject_cast<EncodeMergeTab *>(window->get_tab(u"encode_merge"_s));
        // No run is started, so the folder need not exist. The title and the log line only make
        // the picture look lived in.
        tab->source()->setText(u"D:/Renders/harbour"_s);
        edit(*tab, "title")->setText(u"Harbour Lights"_s);
        tab->log_panel()->append_line(u"Encode Merge started."_s);
        window->resize(1280, 900);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // Saving an image does not create folders, so the target folder has to be made first.
        QDir().mkpath(out);
        QVERIFY(window->grab().save(out + u"/encode_merge.png"_s));
    }
};

} // namespace quorrin

// Provides main() and the application object that widgets need. The moc include below is required
// because the Q_OBJECT class is defined in this .cpp file and not in a header.
QTEST_MAIN(quorrin::EncodeMergeTabTest)
#include "encode_merge_test.moc"
