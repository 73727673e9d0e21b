// The Settings tab offscreen: saving rules, the inventory scan under the shared slot (complete,
// damaged, refused, cancelled), the update check against a loopback HTTPS server, and brand creation
// with its preview.

#include "quorrin/gui/tabs/settings/settings.h"

#include "quorrin/engine/comfyui/resource_operations.h"
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/core/resources.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/gui/tabs/settings/brand_preview.h"
#include "quorrin/gui/widgets/widgets.h"

#include "support/comfyui_tree.h"
#include "support/fake_release_server.h"
#include "support/gui/gui_support.h"
#include "support/temp_install.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSysInfo>
#include <QTest>

#include <memory>
#include <optional>

using namespace Qt::StringLiterals;
using quorrin::test::TempInstall;

namespace quorrin {

namespace {

// Writes an image of one flat colour, so a test can tell from a single sampled pixel which file
// ended up in a picture. The parent folder is made first because QImage::save creates no folders.
// Returning the path lets a call feed a picker directly.
QString png(const QString &path, QColor color, QSize size)
{
    // A QImage built from a size and a format holds uninitialised pixels, so the fill has to come
    // before the save.
    QImage image(size, QImage::Format_ARGB32);
    image.fill(color);
    QDir().mkpath(QFileInfo(path).path());
    image.save(path);
    return path;
}

} // namespace

// Qt Test runs the private slots as tests, with init before and cleanup after each one and each
// data row. Every run therefore gets its own install and settings file, and no test may rely on
// what another has stored.
class SettingsTabTest : public QObject {
    Q_OBJECT

    std::optional<TempInstall> m_install;
    // Declared after m_install so that it is also destroyed before it. Tabs are built on this
    // store and live as locals of the test functions, so they are gone by the time cleanup resets
    // it.
    std::unique_ptr<SettingsStore> m_store;

    // Builds the tab on the current store, so values a test wants to see at start must be set
    // before this call. It is shown because the tests send mouse clicks to its buttons. A second
    // call gives a second tab over the same settings.
    std::unique_ptr<SettingsTab> make_tab()
    {
        auto tab = std::make_unique<SettingsTab>(*m_store);
        tab->resize(1300, 1400);
        tab->show();
        return tab;
    }

    // Opens a second store on the same file, so the value comes from disk and not from the memory
    // of m_store. A comparison right after an edit thus proves that the edit has already been
    // saved.
    ordered_json stored(std::string_view key) const
    {
        SettingsStore reread(m_install->layout().settings_path);
        return reread.get("settings", key);
    }

    // Waits in two steps: up to 20 seconds for the scan to end, then for the button to get its
    // idle label back. Both macros keep the event loop running, which lets results from the
    // background reach the tab. Checks on the outcome belong after this call.
    static void wait_for_scan(SettingsTab &tab)
    {
        QTRY_VERIFY_WITH_TIMEOUT(!tab.scanning(), 20000);
        QTRY_COMPARE(tab.scan_button()->text().trimmed(), u"Scan Current Setup"_s);
    }

    // Asks a new locator at each call, so the folder is looked up while the current test's install
    // is in place.
    QString overlays() const { return ResourceLocator().overlays_dir(); }

private Q_SLOTS:
    // The install comes first because the store takes its file path from the install's layout.
    void init()
    {
        m_install.emplace();
        m_store = std::make_unique<SettingsStore>(m_install->layout().settings_path);
        // Question keeps its next answer and last question in static state, which would otherwise
        // carry over from one test to the next.
        Question::reset_for_testing();
    }

    // Runs in the reverse order of init: the store goes before the install that holds its file.
    void cleanup()
    {
        m_store.reset();
        m_install.reset();
    }

    void starts_with_the_stored_section()
    {
        // The third of the three models, neither of the two whose labels are checked below, so
        // seeing it selected shows that the choice came from the store and not from a default
        // index of 0.
        m_store->set("settings", "selected_wan22_model", "wan22-i2v-a14b-fp8");
        m_store->set("settings", "comfyui_root", "/somewhere/ComfyUI");
        auto tab = make_tab();
        QCOMPARE(tab->root_picker()->text(), u"/somewhere/ComfyUI"_s);
        QCOMPARE(tab->update_status()->text(), u"Update status: checking is not configured."_s);
        QCOMPARE(tab->operation_status()->text(), u"No resource scan has run."_s);
        // The version line names the system it runs on, not a plan for other systems.
        const QString version = tab->findChild<QLabel *>(u"version"_s)->text();
        QCOMPARE(version, u"Version %1 BETA, running on %2."_s.arg(QString::fromLatin1(APP_VERSION),
                                                                   QSysInfo::prettyProductName()));
        QVERIFY(!version.contains(u"Windows only"_s));
        QVERIFY(tab->inventory_box()->toPlainText().isEmpty());
        // Before a scan there is nothing to rescan or download, and without a name and images
        // there is no brand to create.
        QVERIFY(!tab->rescan_button()->isEnabled());
        QVERIFY(!tab->download_button()->isEnabled());
        QVERIFY(!tab->create_brand_button()->isEnabled());
        QCOMPARE(tab->model_list()->count(), 3);
        QCOMPARE(tab->model_list()->itemText(0),
                 u"QRN preferred WAN 2.2 I2V A14B Q3_K_S \u00b7 GGUF \u00b7 Q3_K_S \u00b7 16 GB"_s);
        QCOMPARE(tab->model_list()->itemText(1), u"WAN 2.2 TI2V 5B FP16 \u00b7 FP16 \u00b7 16 GB"_s);
        // The visible label is for reading; the item data carries the id, and the id is what the
        // settings file keeps.
        QCOMPARE(tab->model_list()->currentData().toString(), u"wan22-i2v-a14b-fp8"_s);
        QCOMPARE(tab->brand_list()->currentText(), u"zelmark"_s);
        // QPlainTextEdit drops lines from the top once the limit is passed, so with 501 lines the
        // first one is gone.
        QCOMPARE(tab->inventory_box()->maximumBlockCount(), 500);
        // Nothing was written by opening the tab.
        QCOMPARE_JSON(stored("comfyui_root"), "/somewhere/ComfyUI");
    }

    // There is no save step: each edit below is read back from the file on the very next line,
    // without running the event loop. Setting a field from code counts as an edit just like
    // typing.
    void saving_rules()
    {
        auto tab = make_tab();
        tab->api_url_field()->setText(u"  http://10.0.0.2:8188  "_s);
        // Spaces around the address are cut off before it is stored.
        QCOMPARE_JSON(stored("comfyui_api_url"), "http://10.0.0.2:8188");
        tab->api_url_field()->clear();
        // An emptied field stores the local default address, while the field itself stays empty
        // and does not show that default.
        QCOMPARE_JSON(stored("comfyui_api_url"), "http://127.0.0.1:8188");
        QVERIFY(tab->api_url_field()->text().isEmpty());
        // A path pasted with its surrounding quotes is stored without them.
        tab->root_picker()->setText(u"\"/quoted/ComfyUI\""_s);
        QCOMPARE_JSON(stored("comfyui_root"), "/quoted/ComfyUI");
        // A combo box signals a change only when the index really differs, so this must pick an
        // entry other than the current one for anything to be saved.
        tab->model_list()->setCurrentIndex(1);
        QCOMPARE_JSON(stored("selected_wan22_model"), "wan22-ti2v-5b-fp16");
        tab->brand_name_field()->setText(u"  Acme  "_s);
        QCOMPARE_JSON(stored("brand_name"), "Acme");
    }

    // The box shows and writes the development-mode marker; the window reads the marker at its next start.
    void show_scenarios_box_writes_the_marker()
    {
        // The setting is the mere presence of this file: absent means unchecked, present means
        // checked.
        const QString marker = paths().dev_mode_marker_path;
        QVERIFY(!QFileInfo::exists(marker));
        auto tab = make_tab();
        QCheckBox *box = tab->show_scenarios_box();
        QVERIFY(!box->isChecked());
        QCOMPARE(box->text(), u"Show the Scenarios tab"_s);
        QVERIFY(box->toolTip().contains(u"next time Quorrin starts"_s));
        box->setChecked(true);
        QVERIFY(QFileInfo(marker).isFile());
        QVERIFY(tab->log_panel()->toPlainText().endsWith(u"The Scenarios tab will be shown from the next start."_s));
        // A second tab, built while the first is still open, finds the marker on disk, so the
        // state does not depend on the first tab.
        QVERIFY(make_tab()->show_scenarios_box()->isChecked());
        box->setChecked(false);
        QVERIFY(!QFileInfo::exists(marker));
        QVERIFY(tab->log_panel()->toPlainText().endsWith(u"The Scenarios tab will be hidden from the next start."_s));

        // A marker that cannot be written leaves the box as the file is, and says why.
        QFile::remove(marker);
        QDir().mkpath(marker + u"/blocking"_s); // a folder of that name cannot be replaced by the file
        auto blocked = make_tab();
        // Whatever exists at the marker path counts, so the folder made above also makes the box
        // start checked.
        QVERIFY(blocked->show_scenarios_box()->isChecked());
        blocked->show_scenarios_box()->setChecked(false);
        // The removal failed, so the box goes back to checked to match what is still on disk.
        QVERIFY(blocked->show_scenarios_box()->isChecked());
        QVERIFY2(blocked->log_panel()->toPlainText().contains(u"ERROR: Could not remove "_s),
                 qPrintable(blocked->log_panel()->toPlainText()));
    }

    // Starts from a complete tree and changes three things, so that one scan yields a found, an
    // invalid and a missing resource together.
    void scan_fills_the_inventory()
    {
        const QString root = test::make_complete_comfyui_tree(m_install->root());
        // The folder gets another letter case and a "-main" ending, as in an unpacked GitHub
        // archive. The scan must still recognise it and report the real folder name.
        QDir(root).rename(u"custom_nodes/ComfyUI-GGUF"_s, u"custom_nodes/comfyui-gguf-main"_s);
        // The entry is removed once as a file and once as a folder, so it is gone whichever form
        // the tree gave it. The call that does not fit has no effect.
        QFile::remove(QDir(root).filePath(u"custom_nodes/ComfyUI-Custom-Scripts"_s));
        QDir(QDir(root).filePath(u"custom_nodes/ComfyUI-Custom-Scripts"_s)).removeRecursively();
        // The VAE keeps its name but is cut short, so the scan has to look into the file and not
        // just find it. One damaged part is enough to make the whole model incomplete.
        test::write_file(QDir(root).filePath(u"models/vae/wan_2.1_vae.safetensors"_s),
                         test::truncated_safetensors_bytes());
        auto tab = make_tab();
        tab->root_picker()->setText(root);
        QTest::mouseClick(tab->scan_button(), Qt::LeftButton);
        wait_for_scan(*tab);
        QCOMPARE(tab->operation_status()->text(), u"Scan complete. Review the resource inventory."_s);
        QCOMPARE(tab->progress_bar()->value(), 100);
        QVERIFY(tab->rescan_button()->isEnabled());
        QVERIFY(tab->download_button()->isEnabled()); // Custom-Scripts needs a download
        // value() gives an empty string for an index past the end, so a list that is too short
        // fails a comparison instead of stopping the program.
        const QStringList lines = tab->inventory_box()->toPlainText().split(u'\n');
        QCOMPARE(lines.value(1), u"Files discovered: 6"_s);
        QCOMPARE(lines.value(2), u"Incomplete: QRN preferred WAN 2.2 I2V A14B Q3_K_S"_s);
        QVERIFY2(
            lines.value(5).startsWith(u"  Invalid: vae \u2014 wan_2.1_vae.safetensors is damaged or incomplete: "_s),
            qPrintable(lines.value(5)));
        // The path in the middle depends on the temporary folder, so the start and the end of this
        // line are checked separately.
        QVERIFY2(lines.value(7).startsWith(u"  Found: UnetLoaderGGUF \u2014 ComfyUI-GGUF \u2014 "_s),
                 qPrintable(lines.value(7)));
        QVERIFY(lines.value(7).endsWith(u"comfyui-gguf-main"_s));
        QCOMPARE(lines.value(9), u"  Download required: PlaySound \u2014 ComfyUI-Custom-Scripts"_s);
        QVERIFY(tab->log_panel()->toPlainText().contains(u"Found 6 resources."_s));
        const ordered_json inventory = stored("resource_paths");
        QCOMPARE_JSON(inventory["models"][0]["state"], "Incomplete");
        // The separate time stamp must equal the one inside the inventory, which shows that both
        // were stored from the same scan.
        QCOMPARE_JSON(stored("last_resource_scan"), inventory["scanned_at"]);
        // The shared slot must be free again, or the next scan would be refused as already
        // running.
        QVERIFY(resource_operations().active_operation().isEmpty());

        // A later scan of a wrong folder leaves no list of the earlier one under its error.
        tab->root_picker()->setText(root + u"-absent"_s);
        QTest::mouseClick(tab->scan_button(), Qt::LeftButton);
        wait_for_scan(*tab);
        QCOMPARE(tab->operation_status()->text(), u"Configured ComfyUI root folder was not found."_s);
        QVERIFY2(tab->inventory_box()->toPlainText().isEmpty(), qPrintable(tab->inventory_box()->toPlainText()));
        QVERIFY(!tab->download_button()->isEnabled());
    }

    // Each row runs the test below once, with a fresh install. The case name is also a column
    // because the test body branches on it; the status is the exact text expected in the label
    // and, after "ERROR: ", in the log.
    void scan_failures_store_nothing_data()
    {
        QTest::addColumn<QString>("case_name");
        QTest::addColumn<QString>("status");
        QTest::newRow("missing root") << u"missing root"_s << u"Configured ComfyUI root folder was not found."_s;
        QTest::newRow("no models folder")
            << u"no models folder"_s << u"The selected folder does not contain a ComfyUI models directory."_s;
        QTest::newRow("slot taken") << u"slot taken"_s
                                    << u"Cannot start resource scan; resource scan is already running."_s;
        QTest::newRow("cancelled") << u"cancelled"_s << u"Resource scan cancelled."_s;
    }

    // Four ways for a scan to end without a result, all held to the same outcome: message shown
    // and logged, rescan possible, nothing to download, and no inventory either on screen or in
    // the settings file.
    void scan_failures_store_nothing()
    {
        QFETCH(QString, case_name);
        QFETCH(QString, status);
        QString root = test::make_complete_comfyui_tree(m_install->root());
        // Filled in the "slot taken" row alone. It is held until the scan has ended, so the
        // refusal does not depend on the moment at which the scan asks for the slot.
        std::optional<ResourceOperationCoordinator::Scope> held;
        if (case_name == u"missing root"_s)
            root += u"-absent"_s;
        else if (case_name == u"no models folder"_s)
            QDir(QDir(root).filePath(u"models"_s)).removeRecursively();
        else if (case_name == u"slot taken"_s)
            held.emplace(resource_operations().operation(u"resource scan"_s));
        else // enough files that the first category is still being listed when Cancel is pressed
            for (int i = 0; i < 400; ++i)
                test::write_file(QDir(root).filePath(u"models/diffusion_models/m%1.safetensors"_s.arg(i)),
                                 test::safetensors_bytes());
        auto tab = make_tab();
        tab->root_picker()->setText(root);
        QTest::mouseClick(tab->scan_button(), Qt::LeftButton);
        // This holds right after the click in all four rows, even with a missing root or a taken
        // slot: the failure is reported later, through the event loop.
        QCOMPARE(tab->scan_button()->text().trimmed(), u"Cancel Scan"_s);
        QVERIFY(!tab->rescan_button()->isEnabled());
        if (case_name == u"cancelled"_s) {
            // The same button starts and cancels. This second click asks the running scan to stop,
            // and the status stays at "Cancelling" until the wait below sees it end.
            QTest::mouseClick(tab->scan_button(), Qt::LeftButton);
            QCOMPARE(tab->operation_status()->text(), u"Cancelling resource scan\u2026"_s);
        }
        wait_for_scan(*tab);
        held.reset();
        QCOMPARE(tab->operation_status()->text(), status);
        QVERIFY(tab->log_panel()->toPlainText().contains(u"ERROR: "_s + status));
        QVERIFY(tab->rescan_button()->isEnabled());
        QVERIFY(!tab->download_button()->isEnabled());
        QVERIFY(tab->inventory_box()->toPlainText().isEmpty());
        // An empty object and an empty string are what a new install reads for these keys, so the
        // failed scan has left both untouched.
        QCOMPARE_JSON(stored("resource_paths"), ordered_json::object());
        QCOMPARE_JSON(stored("last_resource_scan"), "");
    }

    void update_check()
    {
        // The version is chosen so that text order would go wrong: as text "0.9.10" sorts before
        // "0.9.3", while by its numeric parts 10 is greater than 3 and the release is newer.
        const ordered_json doc{{"releases", ordered_json::array({ordered_json{{"version", "0.9.10"},
                                                                              {"release_date", "2026-03-01"},
                                                                              {"url", "https://127.0.0.1/q.zip"},
                                                                              {"sha256", std::string(64, 'c')},
                                                                              {"size_bytes", 10}}})}};
        test::FakeReleaseServer server(QByteArray::fromStdString(doc.dump()));
        auto tab = make_tab();
        // Points the check at the local server and its own certificate authority. The running
        // version is fixed here so that the result does not change with APP_VERSION.
        tab->set_update_source_for_testing({.metadata_url = server.url(),
                                            .allowed_hosts = {server.host()},
                                            .ca_file = server.ca_file(),
                                            .running_version = u"0.9.3"_s});
        QTest::mouseClick(tab->update_button(), Qt::LeftButton);
        QVERIFY(!tab->update_button()->isEnabled());
        QCOMPARE(tab->update_status()->text(), u"Checking update metadata\u2026"_s);
        // The button is disabled for as long as a check runs, so its return to enabled marks the
        // end of the check.
        QTRY_VERIFY_WITH_TIMEOUT(tab->update_button()->isEnabled(), 20000);
        QCOMPARE(
            tab->update_status()->text(),
            u"Version 0.9.10 is available (2026-03-01). Download/install is staged for a verified external updater."_s);
        QCOMPARE(tab->operation_status()->text(), u"Update check complete"_s);

        // Plain HTTP is refused before the server is asked; the failure stays shown.
        tab->set_update_source_for_testing(
            {.metadata_url = u"http://127.0.0.1:%1/downloads/versions.json"_s.arg(server.port()),
             .allowed_hosts = {server.host()},
             .ca_file = server.ca_file(),
             .running_version = u"0.9.3"_s});
        QTest::mouseClick(tab->update_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(tab->update_button()->isEnabled(), 20000);
        QCOMPARE(tab->update_status()->text(), u"Update check failed: Update metadata URL is not trusted."_s);
        // The end is final: no bar left at 20 % under "Checking release metadata".
        QCOMPARE(tab->operation_status()->text(), u"Update check failed: Update metadata URL is not trusted."_s);
        QCOMPARE(tab->findChild<QProgressBar *>(u"progress"_s)->value(), 0);
        // Still the single request of the first check, so the second one ended without reaching
        // the server.
        QCOMPARE(server.requests().size(), 1);
    }

    // Each image has its own colour, and two pixels of the 600 by 400 picture tell them apart:
    // (300, 200) is the centre, where the logo lies, and (570, 370) is 30 pixels in from the right
    // and bottom edges, where the watermark lies.
    void brand_creation_and_preview()
    {
        const QString logo = png(m_install->path(u"in/logo.png"_s), Qt::red, {1000, 100});
        const QString mark = png(m_install->path(u"in/mark.png"_s), Qt::blue, {200, 200});
        // Both files must exist before the tab is built, since its list takes the brand names from
        // them: "zelmark.png" gives zelmark, and "MyBrand_watermark.png" gives MyBrand.
        png(QDir(overlays()).filePath(u"zelmark.png"_s), Qt::white, {300, 100});
        // Green stands for the old watermark. Finding blue at the watermark's pixel later proves
        // that the file was replaced.
        png(QDir(overlays()).filePath(u"MyBrand_watermark.png"_s), Qt::green, {50, 50});
        auto tab = make_tab();
        QCOMPARE(tab->brand_list()->count(), 2);         // MyBrand, zelmark
        QTRY_VERIFY(!tab->brand_preview()->rendering()); // drawn in the background
        QCOMPARE(tab->brand_preview()->picture().pixelColor(300, 200), QColor(Qt::white));
        QCOMPARE(tab->brand_preview()->picture().pixelColor(570, 370), QColor(u"#07101e"_s)); // zelmark: no watermark

        tab->brand_name_field()->setText(u"?!"_s);
        tab->logo_picker()->setText(logo);
        QVERIFY(!tab->create_brand_button()->isEnabled()); // punctuation only
        // The spaces, including the inner one, are dropped to form the brand's name: " My Brand "
        // becomes MyBrand, which then meets the watermark already in the folder.
        tab->brand_name_field()->setText(u" My Brand "_s);
        tab->watermark_picker()->setText(mark);
        QVERIFY(tab->create_brand_button()->isEnabled());

        // The answer has to be set before the click, because the question is asked and answered
        // while the click is being handled.
        Question::set_next_answer(true); // MyBrand_watermark.png exists: replace it
        QTest::mouseClick(tab->create_brand_button(), Qt::LeftButton);
        QVERIFY(Question::last_asked().has_value());
        QCOMPARE(Question::last_asked()->title, u"Overwrite brand image?"_s);
        QCOMPARE(Question::last_asked()->text, u"MyBrand_watermark.png already exists. Overwrite it?"_s);
        const QString log = tab->log_panel()->toPlainText();
        QVERIFY(log.contains(u"Imported logo: MyBrand_overlogo.png"_s));
        QVERIFY(log.contains(u"Imported watermark: MyBrand_watermark.png"_s));
        QVERIFY(log.contains(u"Brand created: MyBrand"_s));
        // After success the form is emptied, which also switches the button off, so a second click
        // cannot create the same brand again.
        QVERIFY(tab->brand_name_field()->text().isEmpty());
        QVERIFY(tab->logo_picker()->text().isEmpty());
        QVERIFY(tab->watermark_picker()->text().isEmpty());
        QVERIFY(!tab->create_brand_button()->isEnabled());
        QCOMPARE(tab->brand_list()->currentText(), u"MyBrand"_s);
        QCOMPARE_JSON(stored("selected_brand"), "MyBrand");
        // The name typed before was saved as an edit; emptying the field saves the empty name over
        // it.
        QCOMPARE_JSON(stored("brand_name"), "");
        // Choosing the new brand starts another drawing in the background, so the picture may be
        // read only after this wait.
        QTRY_VERIFY(!tab->brand_preview()->rendering());
        const QImage &picture = tab->brand_preview()->picture();
        QCOMPARE(picture.size(), QSize(600, 400));
        QCOMPARE(tab->brand_preview()->size(), QSize(600, 400));
        QCOMPARE(picture.pixelColor(300, 200), QColor(Qt::red));
        QCOMPARE(picture.pixelColor(570, 370), QColor(Qt::blue));

        // Picking a brand by hand stores it at once and redraws the preview; the centre turns from
        // red back to white.
        tab->brand_list()->setCurrentIndex(tab->brand_list()->findText(u"zelmark"_s));
        QCOMPARE_JSON(stored("selected_brand"), "zelmark");
        QTRY_VERIFY(!tab->brand_preview()->rendering());
        QCOMPARE(tab->brand_preview()->picture().pixelColor(300, 200), QColor(Qt::white));
    }

    // A kit asked for before the preview is on screen is drawn after its first paint (the window's
    // first frame does not share the machine with the scaling); a preview never shown draws it too.
    void first_brand_preview_is_drawn_shown_or_not()
    {
        const QString logo = png(m_install->path(u"in/logo.png"_s), Qt::red, {1000, 100});
        // Both ways to the first drawing are tried with a new preview each time, because only the
        // first kit of a preview is held back.
        for (const bool shown : {true, false}) {
            BrandPreview preview;
            preview.show_kit(logo, {});
            // True from the moment a kit is asked for, even while its drawing is still held back.
            // Waiting for it to turn false therefore cannot succeed too early.
            QVERIFY(preview.rendering());
            if (shown) {
                preview.show();
                QVERIFY(QTest::qWaitForWindowExposed(&preview));
            }
            // In the second round no paint ever comes, so this wait passes only if the drawing
            // starts without one.
            QTRY_VERIFY(!preview.rendering());
            QCOMPARE(preview.picture().pixelColor(300, 200), QColor(Qt::red));
            // Later kits are drawn at once.
            preview.show_kit({}, {});
            // A kit with neither logo nor watermark must also come to an end and not leave the
            // preview rendering.
            QTRY_VERIFY(!preview.rendering());
        }
    }

    // Not a check but a look: with QRN_SCREENSHOT_DIR set, saves the tab after a scan.
    void screenshot()
    {
        const QString out = qEnvironmentVariable("QRN_SCREENSHOT_DIR");
        if (out.isEmpty())
            QSKIP("QRN_SCREENSHOT_DIR not set");
        png(QDir(overlays()).filePath(u"zelmark.png"_s), QColor(u"#d0a020"_s), {635, 109});
        const QString root = test::make_complete_comfyui_tree(m_install->root());
        // Without this node folder the scan has something missing to list, so the picture shows
        // more than a complete setup.
        QDir(QDir(root).filePath(u"custom_nodes/ComfyUI-GGUF"_s)).removeRecursively();
        auto tab = make_tab();
        tab->resize(1340, 1200);
        tab->root_picker()->setText(root);
        QTest::mouseClick(tab->scan_button(), Qt::LeftButton);
        wait_for_scan(*tab);
        QApplication::processEvents(); // the relabelled scan button's new size
        // grab() draws the widget into a pixmap. The target folder must already exist, as save()
        // does not create it and the check would fail.
        QVERIFY(tab->grab().save(QDir(out).filePath(u"settings_tab.png"_s)));
    }
};

} // namespace quorrin

// Supplies the program's main for this class with a screen of 1366 by 768. The moc file is
// included after it because a Q_OBJECT class defined in a .cpp file needs its generated code in
// the same file, below the class.
QRN_TEST_MAIN_ON_SCREEN(quorrin::SettingsTabTest, 1366, 768)
#include "settings_test.moc"
