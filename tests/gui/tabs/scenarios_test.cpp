// ctest-labels: comfyui ffmpeg
// The Scenarios tab: the document fields and their autosave, presets and hints, saved scenarios, the
// event list editor driven through its panels, and runs against the ComfyUI stand-in inside the main
// window (busy lock, Stop, the hand-over to Encode Merge).

#include "quorrin/gui/tabs/scenarios/scenarios.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/resources.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/media/media.h"
#include "quorrin/engine/scenarios/scenario_editor.h"
#include "quorrin/gui/shell/main_window.h"
#include "quorrin/gui/tabs/encode_merge.h"
#include "quorrin/gui/tabs/scenarios/image_thumb.h"
#include "quorrin/gui/tabs/scenarios/scenario_event_widget.h"
#include "quorrin/gui/tabs/scenarios/thumbnail_loader.h"
#include "quorrin/gui/widgets/widgets.h"

#include "support/gui/gui_support.h"
#include "support/scenario_bench.h"
#include "support/temp_install.h"
#include "support/test_paths.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <memory>
#include <optional>

using namespace Qt::StringLiterals;
using quorrin::test::TempInstall;

namespace quorrin {

namespace {

const QString TEMPLATE = QStringLiteral(QRN_SOURCE_DIR "/assets/install/comfyui/workflows/qrn w22 i2v.json");

// The shipped workflow in the installation's workflow folder, where discovery and new events find it.
QString install_default_workflow()
{
    // The folder is looked up at the time of the call, so the test's installation has to be set up
    // first.
    const QString target = ResourceLocator().comfyui_workflows_dir() + u"/qrn w22 i2v.json"_s;
    test::write_file(target, test::read_file(TEMPLATE));
    return target;
}

// Reads the draft from disk on each call, so a comparison with it checks what autosave wrote,
// while tab.project() gives what the tab holds in memory.
ScenarioProject draft()
{
    return load_scenario(scenario_draft_path());
}

// The names come in document order, so one comparison checks both which events exist and where
// they stand.
QStringList event_names(const ScenariosTab &tab)
{
    QStringList names;
    for (const ScenarioEvent &e : tab.project().events)
        names << e.name;
    return names;
}

// Searches the whole tree below parent, not just direct children. A missing name ends the test
// program, so callers can use the result without a null check.
template <typename T> T *child(const QWidget &parent, const char *name)
{
    T *found = parent.findChild<T *>(qs(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// The panel is looked up by position at the time of the call. After a move, the same index
// therefore means whichever event stands there now. The index must be in range.
QPushButton *panel_button(const ScenariosTab &tab, int index, const char *name)
{
    return child<QPushButton>(*tab.event_widgets().at(index), name);
}

// Compares the file name without its folder and takes the first match. A thumbnail that is not
// there yet ends the program, so wait for the thumbnails before calling this.
ImageThumb *thumb_named(const ScenariosTab &tab, const QString &file_name)
{
    for (ImageThumb *thumb : tab.thumbnails())
        if (QFileInfo(thumb->image_path()).fileName() == file_name)
            return thumb;
    qFatal("no thumbnail %s", qPrintable(file_name));
    return nullptr;
}

} // namespace

// The tests for the document and the event list use a bare ScenariosTab on the fixture's
// installation and store. The two that render drop both and take a ScenarioBench with the main
// window instead. Checks come in pairs where they can: the tab's own project or widgets, then the
// file or setting that a later start would read.
class ScenariosTabTest : public QObject {
    Q_OBJECT

    std::optional<TempInstall> m_install;
    // Belongs to the installation above: it is created after it and released before it, in the
    // fixture and in the tests that reset both early.
    std::unique_ptr<SettingsStore> m_store;

    // A folder of small PNGs, added to the tab through the folder chooser.
    QString add_images(ScenariosTab &tab, const QStringList &names)
    {
        const QString folder = m_install->path(u"pictures"_s);
        for (const QString &name : names)
            test::write_test_image(folder + u'/' + name);
        // The answer has to be waiting before the click, because the click is what asks for a
        // folder.
        FileDialog::set_next_answer(folder);
        child<QPushButton>(tab, "add_image_folder")->click();
        // The canonical path is returned because the folder label is compared with it, and the
        // temporary folder may be reached through a symbolic link. The thumbnails are not waited
        // for here; that is the caller's part.
        return QFileInfo(folder).canonicalFilePath();
    }

    void double_click(ScenariosTab &tab, const QString &file_name)
    {
        // The count is taken before the click, so the wait below works whatever the list already
        // holds. If that wait fails, the macro returns from this helper, not from the test that
        // called it.
        const qsizetype before = tab.project().events.size();
        QTest::mouseDClick(thumb_named(tab, file_name), Qt::LeftButton);
        QTRY_COMPARE(tab.project().events.size(), before + 1);
    }

private Q_SLOTS:
    void init()
    {
        // The installation comes first because the store is created without a path and has to find
        // its settings in the place just set up.
        m_install.emplace();
        m_store = std::make_unique<SettingsStore>();
    }

    void cleanup()
    {
        // Prepared answers are static and outlive a test, so one that was not used up would
        // otherwise be given to the next test's dialog.
        FileDialog::reset_for_testing();
        Question::reset_for_testing();
        clear_tab_factory_overrides();
        // The store goes before the installation it was created in, the reverse of the order in
        // init().
        m_store.reset();
        m_install.reset();
    }

    void startsBlankAndEveryFieldAutosavesToTheDraft()
    {
        ScenariosTab tab(*m_store);
        // The tab is constructed before its workflow search is done; the checks on the log below
        // need the result.
        QTRY_VERIFY(!tab.discovering_workflows());
        QCOMPARE(child<QLineEdit>(tab, "scenario_name")->text(), u"Untitled Scenario"_s);
        const std::pair<const char *, QString> fields[] = {
            {"width", u"1080"_s}, {"height", u"768"_s}, {"frames", u"121"_s}, {"fps", u"18"_s}};
        for (const auto &[name, text] : fields)
            QCOMPARE(child<QLineEdit>(tab, name)->text(), text);
        // 121 frames at 18 fps last 121 / 18 = 6.722 seconds, shown with two decimals.
        QCOMPARE(child<QLabel>(tab, "duration")->text(), u"Duration: 6.72 s"_s);
        QCOMPARE(child<QLabel>(tab, "image_folders")->text(), u"No image folders loaded."_s);
        QVERIFY(tab.thumbnails().isEmpty());
        QCOMPARE(tab.project().model_id, u"qrn-wan22-i2v-a14b-q3ks"_s);
        // This test installs no workflow, so zero is the right count, and the tab has to work
        // without one.
        QVERIFY(tab.log_panel()->toPlainText().contains(u"Compatible workflows found: 0"_s));
        auto *preset = child<QComboBox>(tab, "preset");
        // The first entry stands for no preset, which leaves twelve presets. Adding or removing
        // one changes this number.
        QCOMPARE(preset->count(), 13);
        QCOMPARE(preset->itemText(0), u"Custom settings"_s);
        QCOMPARE(preset->currentIndex(), 0);
        QVERIFY(!QFileInfo::exists(scenario_draft_path())); // nothing was changed yet

        // Typing a size that is not a multiple of 8: the hint, and the value kept as typed.
        auto *width = child<QLineEdit>(tab, "width");
        width->clear();
        // The keys arrive one at a time, so the field passes through 1, 10 and 108 before 1084,
        // and the status checked next is the one for the last key. 1084 / 8 is 135.5, and the hint
        // rounds down: 135 * 8 = 1080.
        QTest::keyClicks(width, u"1084"_s);
        QCOMPARE(tab.status_label()->text(), u"1084 is not divisible by 8. Use 1080 to avoid increasing memory use."_s);
        QCOMPARE(draft().width, 1084);
        // The draft is what the next start opens, yet current_path stays empty, because a draft
        // does not count as a saved file.
        QCOMPARE(m_store->get_string(keys::scenarios::LAST_SCENARIO_PATH), scenario_draft_path());
        QVERIFY(tab.project().current_path.isEmpty());

        // An empty field is still autosaved, with a fallback in place of the number. For frames
        // that is 101, not the 121 the field started with.
        child<QLineEdit>(tab, "frames")->clear();
        QCOMPARE(draft().frame_count, 101);
        // The fallback for the rate equals the starting value, 18. The duration label does not use
        // the fallbacks: with the fields empty it shows a dash.
        child<QLineEdit>(tab, "fps")->clear();
        QCOMPARE(draft().fps, 18);
        QCOMPARE(child<QLabel>(tab, "duration")->text(), u"Duration: \u2014"_s);

        child<QLineEdit>(tab, "height")->setText(u"640"_s);
        // The fields hold 1084 by 640 at this point. Switching exchanges them as they are, so 1084
        // becomes the height although it is not a multiple of 8.
        child<QPushButton>(tab, "switch_direction")->click();
        QCOMPARE(width->text(), u"640"_s);
        QCOMPARE(child<QLineEdit>(tab, "height")->text(), u"1084"_s);
        QCOMPARE(tab.status_label()->text(), u"Scenario width and height switched."_s);
        // Comparing the pair shows that the file ended up with both new values and not with one of
        // them written twice.
        QCOMPARE(std::pair(draft().width, draft().height), std::pair(640, 1084));

        // One click writes to two places: the flag in this document, and the application setting
        // with the default.
        child<QCheckBox>(tab, "run_encode_after")->setChecked(true);
        QVERIFY(draft().run_encode_after);
        QVERIFY(m_store->get_bool(keys::scenarios::RUN_ENCODE_AFTER_DEFAULT));
        // The draft is never offered as a saved scenario.
        QCOMPARE(child<QComboBox>(tab, "saved_scenarios")->count(), 1);
    }

    // "Seamless chains" is an application setting (on by default), not part of the document: the box
    // starts from the store and writes it back at once, and no scenario file is touched.
    void seamlessChainsIsAnApplicationSetting()
    {
        QVERIFY(m_store->get_bool(keys::scenarios::SEAM_GUARD));
        // The value is turned away from its default before the tab exists, so an unchecked box
        // below can only have come from the store.
        m_store->set(keys::scenarios::SEAM_GUARD, false);
        ScenariosTab tab(*m_store);
        QTRY_VERIFY(!tab.discovering_workflows());
        auto *box = child<QCheckBox>(tab, "seam_guard");
        QCOMPARE(box->text(), u"Seamless chains"_s);
        QVERIFY(box->toolTip().contains(u"source image"_s));
        QVERIFY(!box->isChecked());
        box->setChecked(true);
        // A newly built store reads the settings from disk, so this shows that the click was
        // written out without a separate save.
        QVERIFY(SettingsStore().get_bool(keys::scenarios::SEAM_GUARD));
        box->setChecked(false);
        QVERIFY(!SettingsStore().get_bool(keys::scenarios::SEAM_GUARD));
        QVERIFY(!QFileInfo::exists(scenario_draft_path()));
    }

    void choosingAPresetFillsTheFieldsAndSaysWhatItMeans()
    {
        ScenariosTab tab(*m_store);
        QTRY_VERIFY(!tab.discovering_workflows());
        auto *preset = child<QComboBox>(tab, "preset");
        // The preset is found by its id, so the test does not depend on its position in the list.
        const int index = preset->findData(u"wan22-8gb-vertical"_s);
        QCOMPARE(preset->itemText(index), u"8 GB \u00b7 Vertical 3:4 \u00b7 536\u00d7712 \u00b7 81f @ 18 FPS"_s);
        preset->setCurrentIndex(index);
        const std::pair<const char *, QString> fields[] = {
            {"width", u"536"_s}, {"height", u"712"_s}, {"frames", u"81"_s}, {"fps", u"18"_s}};
        for (const auto &[name, text] : fields)
            QCOMPARE(child<QLineEdit>(tab, name)->text(), text);
        // The numbers follow from the preset: 536 * 712 = 381,632 pixels, and 81 frames at 18 fps
        // last 4.50 seconds.
        QVERIFY(tab.status_label()->text().startsWith(
            u"Applied 8 GB \u00b7 Vertical 3:4: 381,632 pixels, 4.50 seconds. Use quantized"_s));
        QCOMPARE(child<QLabel>(tab, "duration")->text(), u"Duration: 4.50 s"_s);
        const ScenarioProject saved = draft();
        QCOMPARE(saved.preset_id, u"wan22-8gb-vertical"_s);
        // Filling the four fields from the preset must not count as an edit by hand, or the preset
        // would be dropped in the moment it is applied.
        QVERIFY(!saved.preset_modified);
        QCOMPARE(std::tuple(saved.width, saved.height, saved.frame_count), std::tuple(536, 712, 81));

        // A width typed by hand is no longer the preset's: the box follows, the values stay.
        child<QLineEdit>(tab, "width")->setText(u"544"_s);
        // One changed field is enough to leave the preset. The height is checked further down
        // because going back to the first entry must not refill the other fields.
        QCOMPARE(preset->currentIndex(), 0);
        QCOMPARE(preset->currentText(), u"Custom settings"_s);
        QVERIFY(draft().preset_id.isEmpty());
        QCOMPARE(draft().width, 544);
        QCOMPARE(draft().height, 712);
        // Typing the preset's own values back does not bring the preset back: the box says what was chosen.
        child<QLineEdit>(tab, "width")->setText(u"536"_s);
        QCOMPARE(preset->currentIndex(), 0);

        // Custom keeps the values and the document loses its preset id.
        preset->setCurrentIndex(index);
        // Index 0 is chosen by the user here, not reached through an edit. The width of 536 below
        // shows that this choice leaves the numbers alone.
        preset->setCurrentIndex(0);
        child<QLineEdit>(tab, "fps")->setText(u"16"_s);
        QVERIFY(draft().preset_id.isEmpty());
        QCOMPARE(draft().width, 536);
    }

    void olderSquareDocumentsOpenAtTheDefaultSize()
    {
        // Just the name and the size are set; the rest of the document keeps the struct's
        // defaults.
        ScenarioProject square;
        square.name = u"Square"_s;
        square.width = 1536;
        square.height = 1536;
        const QString path = save_scenario(square, m_install->layout().scenarios_dir + u"/square.json"_s);
        // Set before the tab is constructed, since the tab reads this setting when it opens its
        // document.
        m_store->set(keys::scenarios::LAST_SCENARIO_PATH, u8(path), false);
        ScenariosTab tab(*m_store);
        QTRY_VERIFY(!tab.discovering_workflows());
        QCOMPARE(child<QLineEdit>(tab, "width")->text(), u"1080"_s);
        QCOMPARE(child<QLineEdit>(tab, "height")->text(), u"768"_s);
        // The size is replaced while the document is opened, but it remains the same saved
        // scenario, so later edits go to this file and not to a draft.
        QCOMPARE(tab.project().current_path, path);
        auto *saved = child<QComboBox>(tab, "saved_scenarios");
        QCOMPARE(saved->currentText(), u"Square"_s);
        // The list has the opened scenario selected, and a selected scenario is what enables Load.
        QVERIFY(child<QPushButton>(tab, "load_scenario")->isEnabled());
    }

    void newSaveLoadAndDelete()
    {
        ScenariosTab tab(*m_store);
        QTRY_VERIFY(!tab.discovering_workflows());
        auto *name = child<QLineEdit>(tab, "scenario_name");
        auto *saved = child<QComboBox>(tab, "saved_scenarios");
        auto *load = child<QPushButton>(tab, "load_scenario");
        auto *remove = child<QPushButton>(tab, "delete_scenario");
        name->setText(u"My Test"_s);
        // There is no file for the scenario yet, so the edit goes to the draft.
        QVERIFY(QFileInfo::exists(scenario_draft_path()));

        child<QPushButton>(tab, "save_scenario")->click();
        // The file name is made from the scenario's name, with the space turned into an
        // underscore.
        const QString file = m_install->layout().scenarios_dir + u"/My_Test.json"_s;
        QCOMPARE(tab.status_label()->text(), u"Saved scenario: My_Test.json"_s);
        QCOMPARE(tab.project().current_path, file);
        // Once the document has its own file the draft is removed, so the two cannot differ at the
        // next start.
        QVERIFY(!QFileInfo::exists(scenario_draft_path()));
        QCOMPARE(saved->currentText(), u"My Test"_s);
        QVERIFY(load->isEnabled() && remove->isEnabled());
        // Renaming rewrites the same file.
        name->setText(u"My Test 2"_s);
        // The name inside the document and the file name part ways here: My_Test.json now holds
        // "My Test 2". Later checks therefore find the file by its path.
        QCOMPARE(load_scenario(file).name, u"My Test 2"_s);
        QVERIFY(!QFileInfo::exists(scenario_draft_path()));

        const QString other = m_install->layout().scenarios_dir + u"/Other.json"_s;
        // The prepared answer is a full path. Save As takes it as the new current file and leaves
        // the earlier file in place.
        FileDialog::set_next_answer(other);
        child<QPushButton>(tab, "save_scenario_as")->click();
        QCOMPARE(FileDialog::last_request()->caption, u"Save scenario as"_s);
        QCOMPARE(FileDialog::last_request()->filter, u"Scenario JSON (*.json)"_s);
        QCOMPARE(tab.project().current_path, other);
        // The entry for no selection, the first file and the copy make three.
        QCOMPARE(saved->count(), 3);

        child<QPushButton>(tab, "new_scenario")->click();
        QCOMPARE(tab.status_label()->text(), u"New scenario started."_s);
        QCOMPARE(name->text(), u"Untitled Scenario"_s);
        // The first entry means that no scenario is chosen, which is why Load is disabled with it.
        QCOMPARE(saved->currentIndex(), 0);
        QVERIFY(!load->isEnabled());
        // An untouched new document has neither a file nor a draft, so there is no path to
        // remember until the first edit.
        QCOMPARE(m_store->get_string(keys::scenarios::LAST_SCENARIO_PATH), QString());
        name->setText(u"Scratch"_s);
        QVERIFY(QFileInfo::exists(scenario_draft_path()));
        // Starting again discards the edited draft. The file has to go too, or the abandoned text
        // would remain on disk.
        child<QPushButton>(tab, "new_scenario")->click();
        QVERIFY(!QFileInfo::exists(scenario_draft_path()));

        // Choosing only enables; Load opens it.
        saved->setCurrentIndex(saved->findData(file));
        QCOMPARE(name->text(), u"Untitled Scenario"_s);
        // Until this click the open document is unchanged, as the name field has just shown.
        load->click();
        QCOMPARE(name->text(), u"My Test 2"_s);
        QCOMPARE(tab.status_label()->text(), u"Loaded scenario: My_Test.json"_s);
        QCOMPARE(m_store->get_string(keys::scenarios::LAST_SCENARIO_PATH), file);

        // No leaves the file; Yes deletes it and the open document lives on as the draft.
        Question::set_next_answer(false);
        // The question shows the scenario's name, "My Test 2", while the status after the deletion
        // shows the file's name, My_Test.
        remove->click();
        QCOMPARE(Question::last_asked()->title, u"Delete scenario"_s);
        QCOMPARE(Question::last_asked()->text, u"Delete saved scenario 'My Test 2'?"_s);
        QVERIFY(QFileInfo::exists(file));
        Question::set_next_answer(true);
        remove->click();
        QVERIFY(!QFileInfo::exists(file));
        QCOMPARE(tab.status_label()->text(), u"Deleted scenario: My_Test"_s);
        // With its file gone the open document must not keep the old path, or the next autosave
        // would bring the deleted file back.
        QVERIFY(tab.project().current_path.isEmpty());
        QCOMPARE(draft().name, u"My Test 2"_s);
        // The remembered path moves to the draft as well, so the next start opens the document
        // that was kept.
        QCOMPARE(m_store->get_string(keys::scenarios::LAST_SCENARIO_PATH), scenario_draft_path());
        // What remains is the entry for no selection and Other.json.
        QCOMPARE(saved->count(), 2);
        QCOMPARE(saved->currentIndex(), 0);
    }

    // The workflows are looked for on a worker thread: the page is there at once, its event panels
    // come when the list is known, and what is done meanwhile keeps the document's events.
    void workflowsAreLookedForInTheBackground()
    {
        // The workflow must be in place before the first tab looks for it, because the event added
        // below takes its workflow from what was found.
        const QString workflow = install_default_workflow();
        {
            // The first tab lives in its own block so that it is gone before the second one opens
            // the draft it left.
            ScenariosTab tab(*m_store);
            QTRY_VERIFY(!tab.discovering_workflows());
            add_images(tab, {u"shot_01.png"_s});
            QTRY_COMPARE(tab.thumbnails().size(), 1);
            double_click(tab, u"shot_01.png"_s);
            QCOMPARE(draft().events.size(), size_t(1));
        }
        ScenariosTab tab(*m_store); // opens the draft again
        // These checks have to follow the constructor directly. A QTRY macro runs the event loop,
        // and the search could finish in it.
        QVERIFY(tab.discovering_workflows());
        QVERIFY(tab.event_widgets().isEmpty());
        // The tab has not been shown, so isVisible() would be false for any child. isHidden()
        // tells whether the label itself was hidden.
        QVERIFY(!child<QLabel>(tab, "discovery_note")->isHidden());
        QCOMPARE(tab.project().events.size(), size_t(1));
        // An edit meanwhile is saved with the events as they were, not with an empty list.
        child<QLineEdit>(tab, "scenario_name")->setText(u"Renamed while looking"_s);
        QCOMPARE(draft().name, u"Renamed while looking"_s);
        QCOMPARE(draft().events.size(), size_t(1));
        // The workflow path must survive a save made before the list of workflows is known, when
        // no panel exists that could supply it.
        QCOMPARE(draft().events[0].workflow_path, workflow);

        QTRY_VERIFY(!tab.discovering_workflows());
        QVERIFY(child<QLabel>(tab, "discovery_note")->isHidden());
        QCOMPARE(tab.event_widgets().size(), 1);
        QCOMPARE(tab.event_widgets()[0]->workflow_box()->currentText(), u"qrn w22 i2v"_s);
        QVERIFY(tab.log_panel()->toPlainText().contains(u"Compatible workflows found: 1"_s));

        // Refresh Workflows looks again the same way and keeps the panels' edits.
        tab.event_widgets()[0]->findChild<QLineEdit *>(u"scene_name"_s)->setText(u"First shot"_s);
        child<QPushButton>(tab, "refresh_workflows")->click();
        // Checked right after the click, before events are processed, to show that the refresh
        // also leaves the page usable while it looks.
        QVERIFY(tab.discovering_workflows());
        QTRY_VERIFY(!tab.discovering_workflows());
        QCOMPARE(tab.event_widgets().size(), 1);
        // The scene name was typed into a panel just before the refresh, so the document has to
        // have it before the panels are set up again.
        QCOMPARE(tab.project().events[0].name, u"First shot"_s);
        QCOMPARE(tab.project().events[0].workflow_path, workflow);
    }

    void eventListKeepsGroupsTogether()
    {
        // Installed before the tab is built, so that the search finds it and new events start with
        // it.
        const QString workflow = install_default_workflow();
        ScenariosTab tab(*m_store);
        QTRY_VERIFY(!tab.discovering_workflows());
        QCOMPARE(tab.workflows().size(), size_t(1));
        const QString folder = add_images(tab, {u"shot_01.png"_s, u"b.png"_s, u"c.png"_s});
        QCOMPARE(child<QLabel>(tab, "image_folders")->text(), folder);
        QTRY_COMPARE(tab.thumbnails().size(), 3);
        QCOMPARE(FileDialog::last_request()->caption, u"Select image folder"_s);
        // A thumbnail exists before its picture is loaded, so the pictures are waited for
        // separately, after the count.
        for (ImageThumb *thumb : tab.thumbnails())
            QTRY_VERIFY(thumb->has_image());

        // Thumbnail click selects; double-click adds an event with the default workflow.
        QTest::mouseClick(thumb_named(tab, u"b.png"_s), Qt::LeftButton);
        QCOMPARE(tab.status_label()->text(), u"Selected image: b.png"_s);
        double_click(tab, u"shot_01.png"_s);
        // A new event is named after its image file without the extension.
        QCOMPARE(event_names(tab), QStringList{u"shot_01"_s});
        QCOMPARE(tab.project().events[0].workflow_path, workflow);
        QCOMPARE(tab.event_widgets()[0]->workflow_box()->currentText(), u"qrn w22 i2v"_s);
        QCOMPARE(draft().events.size(), size_t(1));

        // [E1, E2 (dependent), E3]
        panel_button(tab, 0, "add_dependent")->click();
        QCOMPARE(tab.status_label()->text(), u"Added previous-last-frame item below the selected scenario item."_s);
        // A double-click adds at the end of the list, behind the pair, and not inside it.
        double_click(tab, u"c.png"_s);
        QCOMPARE(event_names(tab), (QStringList{u"shot_01"_s, u"shot_01 continuation"_s, u"c"_s}));
        // The id of the first event is kept to tell it from its duplicate, which will stand in the
        // same position later.
        const QString e1 = tab.project().events[0].id;
        // A dependent event starts from the last frame of the one before it. Moving it alone would
        // give it another source, so both its arrows are off and it travels with its group.
        QVERIFY(!panel_button(tab, 1, "move_up")->isEnabled());
        QVERIFY(!panel_button(tab, 1, "move_down")->isEnabled());
        QVERIFY(panel_button(tab, 0, "move_down")->isEnabled());
        QCOMPARE(child<QLabel>(*tab.event_widgets()[1], "event_thumbnail")->text(), u"Use previous\nlast frame"_s);
        // Scene numbers count from 1 and have two digits, so index 2 reads "03".
        QCOMPARE(child<QLabel>(*tab.event_widgets()[2], "scene_number")->text(), u"03"_s);

        // A widget can have the keyboard focus only in an active window, so the tab has to be
        // shown before the focus check below.
        tab.show();
        QVERIFY(QTest::qWaitForWindowActive(&tab));
        // The first group has nothing above it. The button can still be clicked; the move is
        // refused with a message and the order stays.
        panel_button(tab, 0, "move_up")->click();
        QCOMPARE(tab.status_label()->text(), u"Cannot move this scenario item further in that direction."_s);
        // The pair moves as one block past the single event: [shot_01, continuation, c] becomes
        // [c, shot_01, continuation].
        panel_button(tab, 0, "move_down")->click();
        QCOMPARE(event_names(tab), (QStringList{u"c"_s, u"shot_01"_s, u"shot_01 continuation"_s}));
        QCOMPARE(tab.status_label()->text(), u"Scenario item order updated."_s);
        QCOMPARE(draft().events[0].name, u"c"_s);
        // The moved panel keeps the keyboard on its arrow.
        QTRY_VERIFY(panel_button(tab, 1, "move_down")->hasFocus());
        // The same rule from the other side: c steps over both events of the group, not between
        // them, which restores the first order.
        panel_button(tab, 0, "move_down")->click();
        QCOMPARE(event_names(tab), (QStringList{u"shot_01"_s, u"shot_01 continuation"_s, u"c"_s}));

        // Edits in a panel reach the document before any list operation.
        child<QLineEdit>(*tab.event_widgets()[0], "scene_name")->setText(u"Opening"_s);
        child<QPlainTextEdit>(*tab.event_widgets()[0], "positive_prompt")->setPlainText(u"  sunrise  "_s);
        // The prompt was entered with two spaces at either end, which are trimmed on the way into
        // the document.
        QCOMPARE(draft().events[0].positive_prompt, u"sunrise"_s);
        // The copy goes behind the whole group. Placed directly below its source, it would come
        // between the source and the continuation, which would then take its first frame from the
        // copy.
        panel_button(tab, 0, "duplicate")->click();
        QCOMPARE(event_names(tab), (QStringList{u"Opening"_s, u"shot_01 continuation"_s, u"Opening copy"_s, u"c"_s}));
        QCOMPARE(tab.status_label()->text(), u"Scenario item duplicated below its source scene."_s);
        QCOMPARE(tab.project().events[2].positive_prompt, u"sunrise"_s);
        // The copy is an event with its own image, and the continuation is not copied along with
        // it.
        QVERIFY(!tab.project().events[2].use_previous_last_frame);

        // Removing the source removes its group.
        panel_button(tab, 0, "remove")->click();
        // Four events become two, because the continuation would have no last frame to start from.
        // The copy has moved up to index 0.
        QCOMPARE(event_names(tab), (QStringList{u"Opening copy"_s, u"c"_s}));
        // The content is the same as that of the removed event, so the id is what shows that the
        // copy is the one that stayed.
        QVERIFY(tab.project().events[0].id != e1);

        // Change on a source event, then a thumbnail click replaces its image.
        panel_button(tab, 1, "change_image")->click();
        QCOMPARE(tab.status_label()->text(),
                 u"Choose a replacement image for 'c' by clicking a thumbnail on the left."_s);
        // The same click that merely selected an image earlier now replaces one, because the
        // change is pending for the event called c. The event keeps its name although its image is
        // now b.png.
        QTest::mouseClick(thumb_named(tab, u"b.png"_s), Qt::LeftButton);
        QCOMPARE(tab.status_label()->text(), u"Scene image changed to b.png."_s);
        QCOMPARE(QFileInfo(tab.project().events[1].image_path).fileName(), u"b.png"_s);
        QCOMPARE(QFileInfo(draft().events[1].image_path).fileName(), u"b.png"_s);

        // A dependent scene's image cannot be changed; the next click only selects.
        panel_button(tab, 0, "add_dependent")->click();
        // The tab is asked with the event's id, not its position, so the id is read after the list
        // has changed.
        const QString dependent = tab.project().events[1].id;
        tab.begin_change_scene_image(dependent);
        QCOMPARE(tab.status_label()->text(),
                 u"This scene's image cannot be changed because it uses the previous scene's last frame."_s);
        QTest::mouseClick(thumb_named(tab, u"c.png"_s), Qt::LeftButton);
        // "Selected" and not "changed" shows that the refused request left no replacement pending.
        QCOMPARE(tab.status_label()->text(), u"Selected image: c.png"_s);
        // Deleting a dependent event takes that event alone, unlike the removal of a source, which
        // takes its group.
        panel_button(tab, 1, "delete_item")->click();
        QCOMPARE(event_names(tab), (QStringList{u"Opening copy"_s, u"c"_s}));
        QCOMPARE(tab.project().selected_source_images.size(), 2);
    }

    void workflowsOutsideTheSearchFoldersAreDroppedAtTheNextEdit()
    {
        install_default_workflow();
        const QString elsewhere = m_install->path(u"elsewhere/private.json"_s);
        // The content is that of the shipped workflow, so the place where the file lies is the one
        // reason it is not offered.
        test::write_file(elsewhere, test::read_file(TEMPLATE));
        ScenarioProject project = default_scenario_project(u"qrn-wan22-i2v-a14b-q3ks"_s);
        ScenarioEvent event;
        event.name = u"Outside"_s;
        event.workflow_path = elsewhere;
        project.events.push_back(event);
        const QString path = save_scenario(project, m_install->layout().scenarios_dir + u"/outside.json"_s);
        m_store->set(keys::scenarios::LAST_SCENARIO_PATH, u8(path), false);

        ScenariosTab tab(*m_store);
        QTRY_VERIFY(!tab.discovering_workflows());
        QCOMPARE(tab.event_widgets()[0]->workflow_box()->currentText(), u"Select compatible workflow"_s);
        // Opening the document does not change it: the panel shows no choice, but the project
        // still has the stored path.
        QCOMPARE(tab.project().events[0].workflow_path, elsewhere);
        // The edit has nothing to do with workflows. It causes a save, and that save takes the
        // workflow from the panel, where none is selected.
        child<QLineEdit>(tab, "scenario_name")->setText(u"Edited"_s);
        QVERIFY(load_scenario(path).events[0].workflow_path.isEmpty());
    }

    // Two runs of the same scenario, the second with Run Encode After: Encode Merge merges the second
    // run's clips alone (its chain and its lone event), at the scenario's size, with the scenario's name
    // as the title it lacked; the first run's clips stay out.
    void runRendersJoinsAndHandsOverThisRunsClipsToEncodeMerge()
    {
        // The bench brings its own installation and store, so the fixture's are released first, in
        // the same order as in cleanup().
        m_store.reset();
        m_install.reset();
        test::ScenarioBench bench;
        install_default_workflow();
        write_file_marker();
        // What an unrelated Encode Merge job left: another size, no title.
        const ordered_json encode_settings = {
            {"width", 96}, {"height", 48}, {"fps", 24}, {"cross_x", 0}, {"title", ""}};
        for (const auto &[k, v] : encode_settings.items())
            bench.store->set("encode_merge", k, v, false);
        bench.store->save();

        // Built after the bench, so it is destroyed before the store it was given.
        auto window = window_with(*bench.store);
        auto *tab = qobject_cast<ScenariosTab *>(window->get_tab(u"scenarios"_s));
        // The wait comes before any image is added, because events take their default workflow
        // from the finished search.
        QTRY_VERIFY(tab && !tab->discovering_workflows());
        QVERIFY(tab);
        ScenarioRunnerOptions options;
        options.client.poll_interval = std::chrono::milliseconds(30);
        tab->set_runner_options(options);
        window->activate_tab(u"scenarios"_s, false);

        // The chooser answers with a folder, so the directory of the bench's image is given and
        // not the image itself.
        FileDialog::set_next_answer(QFileInfo(bench.image).path());
        child<QPushButton>(*tab, "add_image_folder")->click();
        QTRY_COMPARE(tab->thumbnails().size(), 1);
        QTest::mouseDClick(tab->thumbnails().at(0), Qt::LeftButton);
        QTRY_COMPARE(tab->event_widgets().size(), 1);
        panel_button(*tab, 0, "add_dependent")->click();
        QTest::mouseDClick(tab->thumbnails().at(0), Qt::LeftButton);
        // The three events form a chain of two and a lone one, which exercises both the joining
        // and the clip that is handed over as it is.
        QTRY_COMPARE(tab->event_widgets().size(), 3);
        const std::pair<const char *, QString> fields[] = {
            {"width", u"64"_s}, {"height", u"64"_s}, {"frames", u"9"_s}, {"fps", u"18"_s}};
        for (const auto &[name, text] : fields)
            child<QLineEdit>(*tab, name)->setText(text);
        child<QLineEdit>(*tab, "scenario_name")->setText(u"Tab run"_s);

        // The first run, without the hand-over.
        tab->run_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(tab->status_label()->text(), u"Scenario complete"_s, 90000);
        // Run Encode After is still off, so the window has to stay on this tab.
        QCOMPARE(window->current_tab_id(), u"scenarios"_s);

        child<QCheckBox>(*tab, "run_encode_after")->setChecked(true);
        tab->run_button()->click();
        // An unsaved scenario is saved first, then run; the window is locked meanwhile.
        QVERIFY(QFileInfo::exists(bench.install.layout().scenarios_dir + u"/Tab_run.json"_s));
        // Checked without a wait: the lock has to be in place when the click returns, before a
        // second job could be started.
        QVERIFY(window->is_app_busy());
        QCOMPARE(tab->run_button()->text().trimmed(), u"Stop"_s);
        // The fields are locked so that the document cannot change under the run that is using it.
        QVERIFY(!child<QLineEdit>(*tab, "width")->isEnabled());

        QTRY_COMPARE_WITH_TIMEOUT(tab->status_label()->text(), u"Scenario complete"_s, 90000);
        QCOMPARE(child<QProgressBar>(*tab, "progress")->value(), 100);
        const QString log = tab->log_panel()->toPlainText();
        QVERIFY2(log.contains(u"Scenario complete: "_s + bench.install.layout().scenario_runs_dir), qPrintable(log));
        // "frame=" is how FFmpeg's progress lines begin; they must not flood the log when the
        // chain is joined.
        QVERIFY2(!log.contains(u"frame="_s), qPrintable(log));
        // Two runs of three events make six prompts, so the second run rendered its events anew.
        QCOMPARE(bench.server->state()["prompts"].size(), 6u);
        const QString joined_dir = bench.install.layout().output_dir + u"/scenarios/joined"_s;
        const QStringList joined = QDir(joined_dir).entryList({u"*_chain_1_joined.mp4"_s}, QDir::Files);
        QCOMPARE(joined.size(), 2); // one per run
        const QStringList runs = QDir(joined_dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        QCOMPARE(runs.size(), 2);
        // The folders are sorted by name and the last is taken as the second run's, which relies
        // on the run names sorting in the order of the runs.
        const QString this_run = joined_dir + u'/' + runs.last();

        // Encode Merge starts as from its own Process button, on this run's clips at the scenario's size.
        auto *encode = qobject_cast<EncodeMergeTab *>(window->get_tab(u"encode_merge"_s));
        QCOMPARE(window->current_tab_id(), u"encode_merge"_s);
        QCOMPARE(encode->source()->text(), QDir::toNativeSeparators(this_run));
        QCOMPARE(child<QLineEdit>(*encode, "title")->text(), u"Tab run"_s);
        QTRY_VERIFY_WITH_TIMEOUT(encode->status_label()->text().startsWith(u"Complete: "_s), 60000);
        // "Complete: " is ten characters long, and the rest of the status is the path of the
        // merged file.
        const QString output = encode->status_label()->text().mid(10);
        QCOMPARE(QFileInfo(output).path(), this_run);
        const VideoInfo merged = get_video_info(output);
        // The settings were left at 96 x 48 above, so 64 x 64 shows that the scenario's size was
        // used.
        QCOMPARE(QSize(merged.width, merged.height), QSize(64, 64));
        // Merged: this run's chain and its lone event, in scenario order; nothing of the first run.
        const QString merge_log = encode->log_panel()->toPlainText();
        // The joined chain counts as one file and the lone event as the other. The chain's two
        // separate clips would raise the number to four.
        QVERIFY2(merge_log.contains(u"Found 2 mp4 file(s)."_s), qPrintable(merge_log));
        const QStringList encoded = merge_log.split(u'\n').filter(QRegularExpression(u"^Encoding "_s));
        QCOMPARE(encoded.size(), 2);
        // The number in front keeps the scenario's order, with the chain as 01 and the lone event
        // as 02.
        QCOMPARE(encoded[0], u"Encoding 01_"_s + runs.last() + u"_chain_1_joined.mp4"_s);
        QVERIFY2(encoded[1].startsWith(u"Encoding 02_"_s), qPrintable(encoded[1]));
        const ordered_json section = bench.store->get("encode_merge");
        // The hand-over also replaces the stored settings: 96 x 48 at 24 fps has become 64 x 64 at
        // 18.
        QVERIFY(section["width"] == 64 && section["height"] == 64 && section["fps"] == 18);
        QVERIFY(!window->is_app_busy());
        QCOMPARE(tab->run_button()->text().trimmed(), u"Run Scenario"_s);
    }

    void stopDuringARenderLeavesTheCheckpoint()
    {
        m_store.reset();
        m_install.reset();
        test::FakeComfyUIOptions slow;
        // Each render has to last long enough for the test to see the second prompt arrive and to
        // click Stop before it is done.
        slow.render_seconds = 1.5;
        test::ScenarioBench bench{slow};
        install_default_workflow();
        write_file_marker();
        auto window = window_with(*bench.store);
        auto *tab = qobject_cast<ScenariosTab *>(window->get_tab(u"scenarios"_s));
        QTRY_VERIFY(tab && !tab->discovering_workflows());
        ScenarioRunnerOptions options;
        options.client.poll_interval = std::chrono::milliseconds(30);
        tab->set_runner_options(options);
        window->activate_tab(u"scenarios"_s, false);

        FileDialog::set_next_answer(QFileInfo(bench.image).path());
        child<QPushButton>(*tab, "add_image_folder")->click();
        QTRY_COMPARE(tab->thumbnails().size(), 1);
        QTest::mouseDClick(tab->thumbnails().at(0), Qt::LeftButton);
        QTRY_COMPARE(tab->event_widgets().size(), 1);
        // One source and one continuation: stopping in the second event leaves a finished clip to
        // keep and a chain still to join.
        panel_button(*tab, 0, "add_dependent")->click();
        for (const auto &[name, text] :
             {std::pair("width", u"64"_s), std::pair("height", u"64"_s), std::pair("frames", u"9"_s)})
            child<QLineEdit>(*tab, name)->setText(text);

        tab->run_button()->click();
        // The first event finishes (its checkpoint is written), the second is rendering: stop it.
        const auto checkpoint = [&] {
            // Searches below the folder for all runs and returns the first checkpoint, or an empty
            // string when there is none. A single run exists in this installation, so the first
            // one found is the right one.
            QDirIterator it(bench.install.layout().scenario_runs_dir, {u"checkpoint.json"_s}, QDir::Files,
                            QDirIterator::Subdirectories);
            return it.hasNext() ? it.next() : QString();
        };
        // Both conditions are needed. The checkpoint shows that the first event has been recorded,
        // and the second prompt shows that there is something on the server to take back.
        QTRY_VERIFY_WITH_TIMEOUT(!checkpoint().isEmpty() && bench.server->state()["prompts"].size() == 2u, 60000);
        // During a run the same button works as Stop.
        tab->run_button()->click();
        QVERIFY(tab->log_panel()->toPlainText().contains(u"Stop requested."_s));
        // The request is logged at once, but the run ends a little later, so the status is waited
        // for.
        QTRY_COMPARE_WITH_TIMEOUT(tab->status_label()->text(), u"Stopped"_s, 20000);
        QVERIFY(!window->is_app_busy());
        QCOMPARE(tab->run_button()->text().trimmed(), u"Run Scenario"_s);
        QVERIFY(child<QLineEdit>(*tab, "width")->isEnabled());
        // The checkpoint has to outlive the stop, since Resume continues from it.
        QVERIFY(!checkpoint().isEmpty());
        QVERIFY(tab->log_panel()->toPlainText().endsWith(u"Stopped."_s));

        // Stop took the second prompt back from the server: interrupted when it had started rendering,
        // else deleted from the queue (a loaded machine can stop it before the server picks it up).
        const ordered_json after_stop = bench.server->state();
        // The state was read once above, so both outcomes are judged on the same snapshot. Index 1
        // is the prompt of the continuation.
        const std::string second = after_stop["prompts"][1]["prompt_id"].get<std::string>();
        const bool interrupted =
            after_stop["interrupts"].size() == 1u && after_stop["interrupts"][0]["prompt_id"] == second;
        const bool deleted = after_stop["deleted"].size() == 1u && after_stop["deleted"][0] == second;
        // For two booleans != means exactly one of them. Neither would leave the prompt on the
        // server, and both would mean it was handled twice.
        QVERIFY2(interrupted != deleted, after_stop.dump().c_str());
        QVERIFY(tab->log_panel()->toPlainText().contains(
            interrupted ? u"Stopped prompt %1 on ComfyUI."_s.arg(qs(second))
                        : u"Removed prompt %1 from ComfyUI's queue."_s.arg(qs(second))));

        // The stopped run can be continued: the first clip is kept, the second event is queued again, then
        // the chain is joined.
        auto *resume = child<QPushButton>(*tab, "resume_scenario");
        QCOMPARE(resume, tab->resume_button());
        // The button may become available only some time after the run has ended, so it is waited
        // for before the click.
        QTRY_VERIFY_WITH_TIMEOUT(resume->isEnabled(), 10000);
        resume->click();
        QVERIFY(window->is_app_busy());
        QCOMPARE(resume->text().trimmed(), u"Stop"_s);
        // While a resumed run is going, Resume is the button that stops it and Run is disabled, so
        // there is one Stop at a time.
        QVERIFY(!tab->run_button()->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(tab->status_label()->text(), u"Scenario complete"_s, 60000);
        const QString log = tab->log_panel()->toPlainText();
        // The log shows that the finished clip was recognised. What it says next about the second
        // event depends on how Stop took the prompt back.
        QVERIFY2(log.contains(u": 1 of 2 events already rendered"_s), qPrintable(log));
        QVERIFY2(log.contains(interrupted ? u"failed on the server; queueing it again"_s
                                          : u"is unknown to the server; queueing it again"_s),
                 qPrintable(log));
        // Two prompts from the stopped run and one queued again make three; a fourth would mean
        // that the first event was rendered twice.
        QCOMPARE(bench.server->state()["prompts"].size(), 3u);
        // Looked for beside the checkpoint, which shows that the resumed run finished in the
        // folder of the stopped one and did not open another.
        QVERIFY(QFileInfo::exists(QFileInfo(checkpoint()).path() + u"/metadata.json"_s));
        QCOMPARE(resume->text().trimmed(), u"Resume"_s);
        QTRY_VERIFY(!resume->isEnabled()); // nothing left to continue
        QVERIFY(tab->run_button()->isEnabled());
    }

private:
    static void write_file_marker() { test::write_file(paths().dev_mode_marker_path, "dev"); }

    // The main window with only the Scenarios and Encode Merge tabs.
    static std::unique_ptr<MainWindow> window_with(SettingsStore &store)
    {
        return test::window_with_tabs(store, {"scenarios", "encode_merge"});
    }
};

} // namespace quorrin

// The program needs this main function, and the moc file included below it, because the Q_OBJECT
// class is defined in this .cpp and not in a header.
QTEST_MAIN(quorrin::ScenariosTabTest)
#include "scenarios_test.moc"
