// ctest-labels: webview
// The 3D OpenPose Kit tab with its real web view module, offscreen: two small stand-in pages (a
// bridge editor and a stock editor answering posted messages) and the bundled editor.

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/resources.h"
#include "quorrin/engine/core/settings_keys.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/gui/tabs/openpose_3d/openpose_3d.h"
#include "quorrin/gui/widgets/widgets.h"

#include "support/gui/gui_support.h"
#include "support/temp_install.h"
#include "support/test_paths.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <cmath>

#include <memory>
#include <optional>

using namespace Qt::StringLiterals;
using quorrin::test::read_file;
using quorrin::test::TempInstall;
using quorrin::test::write_file;

namespace quorrin {

namespace {

// Fails the test (instead of waiting forever) when a page never answers.
constexpr int PAGE_TIMEOUT_MS = 20000;

// The web view module is looked for beside the application's executable, whose path is compiled
// in; the name is given without a file suffix.
QString module_path()
{
    return QFileInfo(QStringLiteral(QRN_APP_EXECUTABLE)).absolutePath() + u"/quorrin_openpose_3d"_s;
}

QString test_page(const QString &name)
{
    return QStringLiteral(QRN_TEST_DATA_DIR) + u"/openpose_3d/"_s + name;
}

} // namespace

// Each test sets up a temporary install, puts a page where the editor is looked up, opens the tab,
// and then clicks its buttons. The page answers asynchronously, so progress is followed through
// the lines the tab logs: the logged signal fills m_log, wait_for_line() waits for a given line,
// and only then are files, fields and settings compared. eval() reaches into the page itself, to
// read what it received or to change how it behaves. The module path is static, so it outlives a
// test and has to be put back after each one.
class OpenPose3DTest : public QObject {
    Q_OBJECT

    std::optional<TempInstall> m_install;
    // The tab is built on a reference to this store, so the store has to outlive it; see the order
    // in cleanup().
    std::unique_ptr<SettingsStore> m_store;
    std::unique_ptr<OpenPose3DTab> m_tab;
    // Collects the lines of every tab opened in the test. Opening another tab does not empty it.
    QStringList m_log;

    // A tab showing page (copied to where the resource locator finds an editor page), loaded and
    // detected.
    OpenPose3DTab *open(const QString &page, bool upstream = false)
    {
        // The page must be in place before the tab is built. The upstream flag only chooses the
        // folder; which kind of editor it is gets detected from the page, as stock_editor_time_out
        // shows by using the plain folder.
        const QString dir = paths().assets_dir + u"/openpose_3d"_s + (upstream ? u"/upstream_v0.1.23"_s : QString());
        write_file(dir + u"/index.html"_s, read_file(page));
        return open_current();
    }

    // Opens whatever page the install holds, possibly none. If a tab is already open, the new one
    // is fully constructed before the assignment destroys the old one. Callers that wait for a
    // load line a second time have to clear m_log first.
    OpenPose3DTab *open_current()
    {
        m_tab = std::make_unique<OpenPose3DTab>(*m_store);
        // Polling every 2 ms keeps the time-out test short: its 150 polls need about 0.3 s.
        m_tab->set_poll_interval_ms(2);
        // Connected after construction, so a line logged inside the constructor would not reach
        // m_log.
        connect(m_tab.get(), &OpenPose3DTab::logged, this, [this](const QString &line) { m_log << line; });
        m_tab->resize(1200, 800);
        m_tab->show();
        return m_tab.get();
    }

    // Matches a whole line, anywhere in the log, so a line left from an earlier step satisfies it
    // at once: clear m_log before waiting for the same text again. On a time-out it prints the log
    // and returns false, which the caller turns into a failure with QVERIFY.
    bool wait_for_line(const QString &line, int timeout = PAGE_TIMEOUT_MS)
    {
        if (QTest::qWaitFor([&] { return m_log.contains(line); }, timeout))
            return true;
        qWarning("no log line \"%s\"; the log:\n%s", qPrintable(line), qPrintable(m_log.join(u'\n')));
        return false;
    }

    // The result of script in the tab's page.
    QVariant eval(const QString &script)
    {
        // The optional tells "no answer yet" from an answer that is itself an invalid QVariant,
        // such as that of a script without a value.
        std::optional<QVariant> result;
        m_tab->run_script(script, [&result](const QVariant &value) { result = value; });
        if (!QTest::qWaitFor([&result] { return result.has_value(); }, PAGE_TIMEOUT_MS))
            qWarning("script did not answer: %s", qPrintable(script));
        // A time-out only warns and yields an invalid QVariant; the test fails later, when the
        // caller compares the value.
        return result.value_or(QVariant());
    }

    // This is the application's own output folder. Files sent to a complete ComfyUI root have to
    // be looked for under that root instead.
    QString output_dir() const { return ResourceLocator().openpose_3d_output_dir(); }
    QString saved_dir() const { return ResourceLocator().openpose_3d_saved_poses_dir(); }

    // Sorted by name, so the expected lists are alphabetical whatever order the files were written
    // in.
    QStringList output_files() const { return QDir(output_dir()).entryList(QDir::Files, QDir::Name); }

private Q_SLOTS:
    void initTestCase() { OpenPose3DTab::set_module_path(module_path()); }

    // Runs before each test, and before each data row of page_downloads. The install comes first
    // because the store and the tabs work inside it. The Question state is static, so an answer
    // left by another test is dropped here.
    void init()
    {
        m_install.emplace();
        m_store = std::make_unique<SettingsStore>();
        m_log.clear();
        Question::reset_for_testing();
    }

    // Undoes init() in reverse: the tab goes before the store it refers to, and the install last.
    // The module path is set again because without_web_engine points it at a path that does not
    // exist.
    void cleanup()
    {
        m_tab.reset();
        m_store.reset();
        m_install.reset();
        OpenPose3DTab::set_module_path(module_path());
    }

    // One pose goes through save, load, generate and delete in a single tab. The steps build on
    // each other: the names expected from generate come from the loaded pose, and delete needs it
    // to be still selected.
    void bridge_editor()
    {
        OpenPose3DTab *tab = open(test_page(u"bridge.html"_s));
        QVERIFY(wait_for_line(u"Loaded Quorrin OpenPose bridge editor."_s));
        QVERIFY(tab->is_bridge_editor());
        QCOMPARE(tab->view_state(), OpenPose3DTab::ViewState::Available);

        // Save: the page's scene under the safe name, selected in the list.
        tab->pose_name()->setText(u"  My pose #1  "_s);
        QVERIFY(tab->save_button()->isEnabled());
        tab->save_button()->click();
        // The name "  My pose #1  " becomes My_pose_1: the outer spaces are gone, and the space
        // and # before the 1 leave one underscore.
        const QString saved = saved_dir() + u"/My_pose_1.json"_s;
        QVERIFY(wait_for_line(u"Saved pose: "_s + QDir::toNativeSeparators(saved)));
        auto *status = tab->findChild<QLabel *>(u"status"_s);
        QCOMPARE(status->text(), u"Saved pose: "_s + QDir::toNativeSeparators(saved));
        QCOMPARE_JSON(*read_json_file(saved),
                      ordered_json::parse(R"({"object": {"bodies": [{"id": "page"}]}, "camera": "front"})"));
        QCOMPARE(tab->saved_poses()->currentText(), u"My_pose_1"_s);
        QCOMPARE(m_store->get_string(keys::openpose_3d::SELECTED_SAVED_POSE), u"My_pose_1"_s);
        QVERIFY(tab->load_button()->isEnabled());

        // Load: a scene written by hand reaches loadScene unchanged.
        write_file(saved, R"({"object": {"bodies": [{"id": "file"}, {"id": 2}]}})");
        // Emptied so that the name seen after loading can only have come from the loaded pose.
        tab->pose_name()->clear();
        tab->load_button()->click();
        QVERIFY(wait_for_line(u"Loaded saved pose: My_pose_1"_s));
        QCOMPARE(tab->pose_name()->text(), u"My_pose_1"_s);
        // The page is asked again until it answers with the scene. One id is a string and the
        // other a number, so a conversion on the way would show up.
        QTRY_COMPARE_WITH_TIMEOUT(eval(u"JSON.stringify(window.lastScene)"_s).toString(),
                                  uR"({"object":{"bodies":[{"id":"file"},{"id":2}]}})"_s, PAGE_TIMEOUT_MS);

        // Generate: the page's files under the pose name, the second run with free names.
        tab->preset()->setCurrentText(u"All maps"_s);
        tab->generate_button()->click();
        QVERIFY(wait_for_line(u"Generated 2 OpenPose file(s) in "_s + QDir::toNativeSeparators(output_dir())));
        QVERIFY(m_log.contains(u"  My_pose_1_pose.png"_s));
        // The status names what was written and where.
        QCOMPARE(status->text(),
                 u"Generated 2 OpenPose file(s) in %1: My_pose_1_pose.png, My_pose_1_keypoints.json"_s.arg(
                     QDir::toNativeSeparators(output_dir())));
        // The page writes its arguments into the file contents, which proves that both the preset
        // and the safe name reached it.
        QCOMPARE(read_file(output_dir() + u"/My_pose_1_pose.png"_s), QByteArray("image:All maps:My_pose_1"));
        QCOMPARE(read_file(output_dir() + u"/My_pose_1_keypoints.json"_s),
                 QByteArray(R"({"preset":"All maps","name":"My_pose_1"})"));
        QCOMPARE(m_store->get_string(keys::openpose_3d::LAST_OUTPUT_FOLDER), output_dir());
        m_log.clear();
        tab->generate_button()->click();
        // Both files of the second run get the suffix _001, because both plain names are taken by
        // the first run.
        QVERIFY(wait_for_line(u"  My_pose_1_keypoints_001.json"_s));
        QCOMPARE(output_files(), (QStringList{u"My_pose_1_keypoints.json"_s, u"My_pose_1_keypoints_001.json"_s,
                                              u"My_pose_1_pose.png"_s, u"My_pose_1_pose_001.png"_s}));
        // A preset for which the page returns nothing.
        tab->preset()->setCurrentText(u"Pose PNG + scene"_s);
        tab->generate_button()->click();
        QVERIFY(wait_for_line(u"The OpenPose editor did not return any files for this preset."_s));

        // Delete asks first; No keeps the file.
        Question::set_next_answer(false);
        // The answer is set before the click, since the question is asked and answered while the
        // click is being handled. That is also why the file can be checked right after it.
        tab->delete_button()->click();
        QVERIFY(QFileInfo::exists(saved));
        QCOMPARE(Question::last_asked()->title, u"Delete saved pose?"_s);
        QCOMPARE(Question::last_asked()->text, u"Delete saved pose 'My_pose_1'?"_s);
        Question::set_next_answer(true);
        tab->delete_button()->click();
        QVERIFY(!QFileInfo::exists(saved));
        QVERIFY(m_log.contains(u"Deleted saved pose: My_pose_1"_s));
        // Index 0 is the entry that stands for no pose, which is why load and delete are disabled
        // with it.
        QCOMPARE(tab->saved_poses()->currentIndex(), 0);
        QVERIFY(!tab->load_button()->isEnabled());
        QVERIFY(!tab->delete_button()->isEnabled());
    }

    void pose_names_and_output_folder()
    {
        // With a ComfyUI root that lacks "models" the app's own folder is used, and said so.
        m_store->set(keys::settings::COMFYUI_ROOT, u8(m_install->path(u"comfy"_s)));
        // Only output is created here; the root counts as complete once models exists too.
        QDir().mkpath(m_install->path(u"comfy/output"_s));
        OpenPose3DTab *tab = open(test_page(u"bridge.html"_s));
        QVERIFY(wait_for_line(u"Loaded Quorrin OpenPose bridge editor."_s));
        // Nothing in this text survives as a file name. Saving is therefore disabled, while
        // generating falls back to the base name "openpose".
        tab->pose_name()->setText(u"#!?"_s);
        QVERIFY(!tab->save_button()->isEnabled());
        tab->generate_button()->click();
        QVERIFY(wait_for_line(u"  openpose_pose.png"_s));
        QVERIFY(
            m_log.contains(u"Configured ComfyUI root is missing output/models; using app-local OpenPose output."_s));
        QVERIFY(QFileInfo::exists(output_dir() + u"/openpose_pose.png"_s));
        // A complete root takes the files.
        QDir().mkpath(m_install->path(u"comfy/models"_s));
        // The next wait is for the same line as before, so the old one has to go or the wait would
        // end at once.
        m_log.clear();
        tab->generate_button()->click();
        QVERIFY(wait_for_line(u"  openpose_pose.png"_s));
        // The name has no _001 although the app's own folder already holds an openpose_pose.png: a
        // free name is sought only in the folder being written to.
        QVERIFY(QFileInfo::exists(m_install->path(u"comfy/output/openpose_pose.png"_s)));
        // The setting keeps the text as typed, not the name made from it.
        QCOMPARE(m_store->get_string(keys::openpose_3d::POSE_NAME), u"#!?"_s);
    }

    // The rows cover the naming rules for downloads: download.png takes the pose name if there is
    // one and keeps its extension, a more specific name such as scene.json stays, and a name
    // already in the folder gets _001.
    void page_downloads_data()
    {
        QTest::addColumn<QString>("pose");
        QTest::addColumn<QString>("suggested");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QString>("saved");
        QTest::newRow("download renamed") << u"Hero"_s << u"download.png"_s << false << u"Hero.png"_s;
        QTest::newRow("other kept") << u"Hero"_s << u"scene.json"_s << false << u"scene.json"_s;
        QTest::newRow("free name") << u"Hero"_s << u"scene.json"_s << true << u"scene_001.json"_s;
        QTest::newRow("no pose name") << QString() << u"download.png"_s << false << u"download.png"_s;
    }

    void page_downloads()
    {
        QFETCH(QString, pose);
        QFETCH(QString, suggested);
        QFETCH(bool, exists);
        QFETCH(QString, saved);
        // Takes the suggested name before the page can, which forces the numbered one.
        if (exists)
            write_file(output_dir() + u"/"_s + suggested, "old");
        OpenPose3DTab *tab = open(test_page(u"bridge.html"_s));
        QVERIFY(wait_for_line(u"Loaded Quorrin OpenPose bridge editor."_s));
        tab->pose_name()->setText(pose);
        // Dumping the name as JSON gives it quotes and escapes, so it can stand in the script as a
        // string literal.
        eval(u"window.startDownload(%1, 'payload')"_s.arg(qs(dump_json(ordered_json(u8(suggested))))));
        const QString target = output_dir() + u"/"_s + saved;
        QVERIFY(wait_for_line(u"Saving editor download: "_s + QDir::toNativeSeparators(target)));
        // The log line announces the start of the download, so the file may still be missing or
        // partly written. Waiting for 7 bytes, the length of "payload", makes the comparison below
        // valid.
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(target).size(), qint64(7), PAGE_TIMEOUT_MS);
        QCOMPARE(read_file(target), QByteArray("payload"));
    }

    // The whole test uses one tab, so that the bridge calls can be counted at the end. Names left
    // by earlier steps matter too: every further pose image gets the next number.
    void stock_editor()
    {
        OpenPose3DTab *tab = open(test_page(u"stock.html"_s), true);
        QVERIFY(wait_for_line(u"Loaded official 3D OpenPose editor. Use its File and Generate menus; downloads are "
                              u"routed by Quorrin."_s));
        QVERIFY(!tab->is_bridge_editor());

        tab->pose_name()->setText(u"Duo"_s);
        tab->save_button()->click();
        const QString saved = saved_dir() + u"/Duo.json"_s;
        QVERIFY(wait_for_line(u"Saved pose: "_s + QDir::toNativeSeparators(saved)));
        QCOMPARE_JSON(*read_json_file(saved),
                      ordered_json::parse(R"({"object": {"bodies": [{"id": "a"}]}, "from": "stock"})"));

        // A saved pose with two bodies, of which the editor keeps one.
        write_file(saved, R"({"object": {"bodies": [{"id": "a"}, {"id": "b"}]}})");
        // Makes the page drop a body while still reporting success, which only the count of bodies
        // afterwards can reveal.
        eval(u"window.keepBodies = 1"_s);
        tab->load_button()->click();
        QVERIFY(wait_for_line(u"Loaded saved pose 'Duo', but editor reports 1 body object(s); expected 2."_s));
        // Takes three neighbouring lines from the log, so their order is checked as well: the
        // announcement, the editor's answer, and then the count that contradicts it.
        QCOMPARE(m_log.mid(m_log.indexOf(u"Loading saved pose 'Duo' with 2 body object(s)."_s), 3),
                 (QStringList{u"Loading saved pose 'Duo' with 2 body object(s)."_s,
                              u"RestoreScene returned true for saved pose 'Duo'."_s,
                              u"Loaded saved pose 'Duo', but editor reports 1 body object(s); expected 2."_s}));
        // Lifts the limit, so the same file now loads with both of its bodies.
        eval(u"window.keepBodies = null"_s);
        tab->load_button()->click();
        QVERIFY(wait_for_line(u"Loaded saved pose 'Duo' into editor (2 body object(s))."_s));

        // Generate: the preset's keys only, free names on the second run; "depth" is missing.
        tab->pose_name()->clear();
        // With the pose name empty, the files are called "openpose".
        tab->generate_button()->click();
        QVERIFY(wait_for_line(u"  openpose_pose.png"_s));
        QVERIFY(m_log.contains(u"Generated 1 OpenPose image file(s) in "_s + QDir::toNativeSeparators(output_dir())));
        tab->generate_button()->click();
        QVERIFY(wait_for_line(u"  openpose_pose_001.png"_s));
        tab->preset()->setCurrentText(u"All maps"_s);
        m_log.clear();
        tab->generate_button()->click();
        QVERIFY(wait_for_line(u"Generated 3 OpenPose image file(s) in "_s + QDir::toNativeSeparators(output_dir())));
        // Three files come from this run: the canny and normal maps under plain names, and the
        // pose as _002 because two earlier runs hold the lower names. The missing depth map is
        // left out without stopping the others.
        QCOMPARE(output_files(), (QStringList{u"openpose_canny.png"_s, u"openpose_normal.png"_s, u"openpose_pose.png"_s,
                                              u"openpose_pose_001.png"_s, u"openpose_pose_002.png"_s}));
        // Reading a size back shows that the file holds a real decoded image and not the text the
        // page sent.
        QCOMPARE(QImage(output_dir() + u"/openpose_normal.png"_s).size(), QSize(1, 1));
        // Each call had its own token.
        QCOMPARE(tab->bridge_calls(), 8);
    }

    void stock_editor_time_out()
    {
        // The stock page sits in the plain editor folder here, and is still recognised as the
        // official editor.
        OpenPose3DTab *tab = open(test_page(u"stock.html"_s));
        QVERIFY(wait_for_line(u"Loaded official 3D OpenPose editor. Use its File and Generate menus; downloads are "
                              u"routed by Quorrin."_s));
        // From here on the page answers nothing but counts how often its reply is read. Set after
        // loading, since the detection needs a page that responds.
        eval(u"window.silent = true; window.reads = 0"_s);
        tab->pose_name()->setText(u"Quiet"_s);
        tab->save_button()->click();
        QVERIFY(wait_for_line(u"The official OpenPose editor did not return scene data."_s));
        // The general time-out line must come directly before the one that names the failed
        // action.
        const int at = int(m_log.indexOf(u"Timed out waiting for the official OpenPose editor API."_s));
        QVERIFY(at >= 0);
        QCOMPARE(m_log.indexOf(u"The official OpenPose editor did not return scene data."_s), at + 1);
        // One read by the call script, then one per poll: 150 polls.
        QCOMPARE(eval(u"window.reads"_s).toInt(), 1 + 150);
        // A save that timed out must not leave an empty or partial file.
        QVERIFY(!QFileInfo::exists(saved_dir() + u"/Quiet.json"_s));
        tab->generate_button()->click();
        QVERIFY(wait_for_line(u"The official OpenPose editor did not return generated images."_s));
    }

    void without_web_engine()
    {
        // The path has to be changed before the tab is opened. cleanup() restores it.
        OpenPose3DTab::set_module_path(m_install->path(u"no_such_module"_s));
        write_file(saved_dir() + u"/Kept.json"_s, "{}");
        m_store->set(keys::openpose_3d::SELECTED_SAVED_POSE, "Kept");
        OpenPose3DTab *tab = open_current();
        QTRY_COMPARE(tab->view_state(), OpenPose3DTab::ViewState::Unavailable);
        auto *notice = tab->findChild<QLabel *>(u"webengine_notice"_s);
        QVERIFY(notice && notice->isVisible());
        QVERIFY(notice->text().contains(u"Qt WebEngine is not available"_s));
        QCOMPARE(notice->toolTip(), u"The embedded OpenPose editor appears here when Qt WebEngine is available."_s);
        // A valid name normally enables saving; without the web view there is no scene to save, so
        // the button stays disabled.
        tab->pose_name()->setText(u"Named"_s);
        QVERIFY(!tab->save_button()->isEnabled());
        QVERIFY(!tab->generate_button()->isEnabled());
        QCOMPARE(tab->saved_poses()->currentText(), u"Kept"_s);
        // click() does nothing on a disabled button, so the line logged below also shows that
        // loading stays enabled for the stored selection.
        tab->load_button()->click();
        QCOMPARE(m_log.last(), u"Qt WebEngine is not available."_s);
    }

    void missing_page()
    {
        // Nothing was copied into the fresh install, so there is no page at the place the locator
        // names; its path is returned all the same and appears in the message.
        OpenPose3DTab *tab = open_current();
        const QString entry = ResourceLocator().openpose_3d_entrypoint();
        QVERIFY(wait_for_line(u"Missing OpenPose editor asset: "_s + QDir::toNativeSeparators(entry)));
        QVERIFY(!tab->is_bridge_editor());
    }

    // The bundled editor: a scene loaded through loadScene with the right arm raised sideways, then
    // "Pose PNG + JSON": every limb's middle and every joint show OpenPose's colours where the
    // keypoint JSON puts them, on black.
    void bundled_editor()
    {
        test::copy_built_assets();
        const QString page = paths().assets_dir + u"/openpose_3d/index.html"_s;
        QVERIFY2(QFileInfo::exists(paths().assets_dir + u"/openpose_3d/vendor/three.module.js"_s),
                 "three.js is not in the build's installation tree: run scripts/install-deps.sh");
        QVERIFY(QFileInfo::exists(page));
        OpenPose3DTab *tab = open_current();
        QVERIFY(wait_for_line(u"Loaded Quorrin OpenPose bridge editor."_s));
        // Starts from the editor's own default scene and changes only what the test needs, so the
        // rest stays in the form the editor expects.
        ordered_json scene =
            ordered_json::parse(eval(u"JSON.stringify(OpenPoseKit.getScene())"_s).toString().toStdString());
        QCOMPARE(scene["object"]["bodies"].size(), size_t(1));
        // Right elbow and wrist out to the side (the body's right is the viewer's left).
        scene["object"]["bodies"][0]["keypoints"][3] = ordered_json::array({-0.45, 1.43, 0.0});
        // Index 3 is the elbow and 4 the wrist. Both get the height 1.43, so the forearm is level
        // and lies towards negative x.
        scene["object"]["bodies"][0]["keypoints"][4] = ordered_json::array({-0.7, 1.43, 0.0});
        // Sets the picture's size, which the image check and the two background pixels below
        // depend on.
        scene["output"] = {{"width", 512}, {"height", 768}};
        write_file(saved_dir() + u"/Raised.json"_s, json_file_bytes(scene));
        // A new tab lists the new file (and loads the page afresh).
        m_log.clear();
        // The page must come up again before the pose is loaded. With the log cleared, the next
        // wait can only be met by the new tab.
        tab = open_current();
        QVERIFY(wait_for_line(u"Loaded Quorrin OpenPose bridge editor."_s));
        tab->saved_poses()->setCurrentText(u"Raised"_s);
        tab->load_button()->click();
        QVERIFY(wait_for_line(u"Loaded saved pose: Raised"_s));
        tab->preset()->setCurrentText(u"Pose PNG + JSON"_s);
        tab->generate_button()->click();
        QVERIFY(wait_for_line(u"  Raised_keypoints.json"_s));

        // In RGB32 each pixel reads back as opaque, like the values from qRgb(), so the colours
        // can be compared as whole numbers.
        const QImage image = QImage(output_dir() + u"/Raised_pose.png"_s).convertToFormat(QImage::Format_RGB32);
        QCOMPARE(image.size(), QSize(512, 768));
        const ordered_json keypoints = *read_json_file(output_dir() + u"/Raised_keypoints.json"_s);
        const ordered_json &flat = keypoints["people"][0]["pose_keypoints_2d"];
        // 18 joints with three numbers each make 54; the first two are x and y in pixels of the
        // picture.
        QCOMPARE(flat.size(), size_t(54));
        // Joint k starts at 3 * k: the wrist, 4, has its x at index 12 and its y at 13.
        const auto at = [&flat](int k) { return QPointF(flat[3 * k].get<double>(), flat[3 * k + 1].get<double>()); };
        // The raised forearm is level: wrist and elbow at the shoulder's height, the wrist further out.
        QVERIFY(std::abs(at(4).y() - at(2).y()) < 2.0);
        QVERIFY(at(4).x() < at(3).x() && at(3).x() < at(2).x());
        // Joint pairs with the exact colour of the limb between them: 60% turns the channel values
        // 255, 170 and 85 into 153, 102 and 51.
        const struct {
            int from, to;
            QRgb limb; // 60 % of the colour
        } limbs[] = {
            {1, 2, qRgb(153, 0, 0)},    {1, 5, qRgb(153, 51, 0)},    {2, 3, qRgb(153, 102, 0)},
            {3, 4, qRgb(153, 153, 0)},  {5, 6, qRgb(102, 153, 0)},   {6, 7, qRgb(51, 153, 0)},
            {1, 8, qRgb(0, 153, 0)},    {8, 9, qRgb(0, 153, 51)},    {9, 10, qRgb(0, 153, 102)},
            {1, 11, qRgb(0, 153, 153)}, {11, 12, qRgb(0, 102, 153)}, {12, 13, qRgb(0, 51, 153)},
        };
        for (const auto &limb : limbs) {
            // The middle is the point furthest from both joints, whose full-colour dots would
            // cover the limb's own colour.
            const QPointF middle = (at(limb.from) + at(limb.to)) / 2;
            const QRgb pixel = image.pixel(middle.toPoint());
            // The comparison is exact, so blending or shading in the renderer would fail it. The
            // message gives the pixel in hexadecimal with alpha first.
            QVERIFY2(pixel == limb.limb, qPrintable(u"limb %1-%2 at (%3, %4): %5"_s.arg(limb.from)
                                                        .arg(limb.to)
                                                        .arg(middle.x())
                                                        .arg(middle.y())
                                                        .arg(pixel, 8, 16)));
        }
        QCOMPARE(image.pixel(at(4).toPoint()), qRgb(170, 255, 0));  // the right wrist joint, at full colour
        QCOMPARE(image.pixel(at(10).toPoint()), qRgb(0, 170, 255)); // the right ankle
        // Two points near opposite corners of the 512x768 picture, away from the body, have to be
        // plain black.
        QCOMPARE(image.pixel(5, 5), qRgb(0, 0, 0));
        QCOMPARE(image.pixel(500, 760), qRgb(0, 0, 0));
    }
};

} // namespace quorrin

// The web engine needs its sandbox off when the tests run as root, and no GPU offscreen; both must be
// set before the application object exists.
int main(int argc, char **argv)
{
    // Set only if unset or empty, so a value given in the environment wins.
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu --disable-logging");
    QApplication app(argc, argv);
    // Created after the application and so destroyed before it, as widgets must not outlive the
    // application object.
    quorrin::OpenPose3DTest tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "openpose_3d_test.moc"
