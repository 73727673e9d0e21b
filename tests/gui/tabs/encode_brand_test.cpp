// ctest-labels: ffmpeg
// The Encode Brand tab: controls that mirror the encode_brand section, the brand list read from the
// overlay folder, and runs through the real pipeline inside the main window (busy lock, Stop,
// completion, refused input).

#include "quorrin/gui/tabs/encode_brand.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/resources.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/gui/shell/main_window.h"
#include "quorrin/gui/shell/theme.h"
#include "quorrin/gui/widgets/widgets.h"

#include "support/clips.h"
#include "support/gui/gui_support.h"
#include "support/temp_install.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <optional>

using namespace Qt::StringLiterals;
using quorrin::test::TempInstall;

namespace quorrin {

namespace {

// Reads through a newly built SettingsStore instead of m_store, so a check does not rest on what
// the tab's own store object holds in memory.
ordered_json saved(SettingKey key)
{
    return SettingsStore().get(key);
}

} // namespace

// Qt Test calls init() before and cleanup() after each test slot, so every test starts with its
// own install and store and none sees another's settings or overlays.
class EncodeBrandTabTest : public QObject {
    Q_OBJECT

    std::optional<TempInstall> m_install;
    // Tabs and windows are built on a reference to this store, so it has to outlive them. The
    // tests keep both as locals, which are gone before cleanup() resets it.
    std::unique_ptr<SettingsStore> m_store;

    // Finds the box by its objectName and gives null when there is none. Callers dereference the
    // result directly, so renaming a box in the tab means renaming it here too.
    QCheckBox *check(QWidget &tab, const char *name) { return tab.findChild<QCheckBox *>(qs(name)); }

    QString overlays() const { return ResourceLocator().overlays_dir(); }

    // Writes a one-colour image into the overlay folder. QImage::save picks the format from the
    // suffix, so the name has to carry one, such as acme_watermark.png.
    void overlay(const QString &name, QSize size, QColor colour)
    {
        // QImage::save does not create folders, while mkpath also succeeds when the folder is
        // already there, so repeated calls are fine.
        QDir().mkpath(overlays());
        QImage image(size, QImage::Format_ARGB32);
        image.fill(colour);
        QVERIFY(image.save(overlays() + u'/' + name));
    }

    // The tab inside a main window that shows only it, current so that the busy lock covers it.
    std::pair<std::unique_ptr<MainWindow>, EncodeBrandTab *> open_window()
    {
        auto window = test::window_with_only(*m_store, "encode_brand");
        window->activate_tab(u"encode_brand"_s, false);
        // A plain pointer into the window, which owns the page: it is valid only as long as the
        // window returned beside it.
        auto *tab = qobject_cast<EncodeBrandTab *>(window->get_tab(u"encode_brand"_s));
        return {std::move(window), tab};
    }

private Q_SLOTS:
    void init()
    {
        // The install comes first: SettingsStore is given no path, so the temporary install has to
        // be in place before the store is built.
        m_install.emplace();
        m_store = std::make_unique<SettingsStore>();
    }

    void cleanup()
    {
        // Runs after a failed test as well, so overrides left by one test do not reach the next.
        // The store and the install then go in the reverse order of init().
        clear_tab_factory_overrides();
        m_store.reset();
        m_install.reset();
    }

    void controlsStartFromTheSectionAndTheOverlayFolder()
    {
        // Three files but two brands: the two acme images must give a single entry, and the part
        // before the underscore is the brand's name.
        for (const QString &name : {u"acme_overlogo.png"_s, u"acme_watermark.png"_s, u"Beta_watermark.png"_s})
            overlay(name, QSize(8, 8), Qt::red);
        m_store->set(keys::encode_brand::VIDEO_PATH, "/videos/a.mp4", false);
        m_store->set(keys::encode_brand::BRAND, "acme", false);
        // Only two of the three boxes are set here, to opposite values, so a box tied to the
        // other's key would show up below. include_logo is left alone to check its default, which
        // is on.
        m_store->set(keys::encode_brand::INCLUDE_WATERMARK, false, false);
        m_store->set(keys::encode_brand::IS_3D, true, false);
        EncodeBrandTab tab(*m_store);

        QCOMPARE(tab.video()->text(), u"/videos/a.mp4"_s);
        QCOMPARE(tab.video()->label()->text(), u"Video:"_s);
        QStringList items;
        for (int i = 0; i < tab.brand()->count(); ++i)
            items << tab.brand()->itemText(i);
        // Capitals sort before small letters, so Beta comes ahead of acme. zelmark is listed
        // although this test writes no image for it.
        QCOMPARE(items, (QStringList{u"Beta"_s, u"acme"_s, u"zelmark"_s}));
        QCOMPARE(tab.brand()->currentText(), u"acme"_s);
        QVERIFY(check(tab, "include_logo")->isChecked());
        QVERIFY(!check(tab, "include_watermark")->isChecked());
        QVERIFY(check(tab, "is_3d")->isChecked());
        QCOMPARE(check(tab, "include_logo")->text(), u"Intro logo"_s);
        QCOMPARE(check(tab, "include_watermark")->text(), u"Watermark"_s);
        QCOMPARE(check(tab, "is_3d")->text(), u"3D side-by-side"_s);
        QCOMPARE(tab.process_button()->text().trimmed(), u"Process Video"_s);
        // QAbstractButton takes in the check boxes as well as the push button. A failure prints
        // the objectName of the control that lacks its tooltip.
        for (QWidget *w : tab.findChildren<QWidget *>()) {
            if (qobject_cast<QLineEdit *>(w) || qobject_cast<QComboBox *>(w) || qobject_cast<QAbstractButton *>(w))
                QVERIFY2(!w->toolTip().trimmed().isEmpty(), qPrintable(w->objectName()));
        }

        // A stored brand that is not in the folder shows the first entry.
        m_store->set(keys::encode_brand::BRAND, "gone", false);
        EncodeBrandTab other(*m_store);
        QCOMPARE(other.brand()->currentText(), u"Beta"_s);
    }

    void everyChangeIsSaved()
    {
        overlay(u"acme_overlogo.png"_s, QSize(8, 8), Qt::red);
        EncodeBrandTab tab(*m_store);
        // acme would be the first entry, so zelmark must come from the stored default and not from
        // the fallback to the first entry. It also makes the switch to acme below a real change,
        // without which no signal would be sent.
        QCOMPARE(tab.brand()->currentText(), u"zelmark"_s);
        // The outer spaces and the quotes are dropped while the space inside the path stays, as
        // when a quoted path is pasted.
        tab.video()->setText(u" \"/v/b c.mp4\" "_s);
        QCOMPARE(json_text(saved(keys::encode_brand::VIDEO_PATH)), u"/v/b c.mp4"_s);
        tab.brand()->setCurrentText(u"acme"_s);
        QCOMPARE(json_text(saved(keys::encode_brand::BRAND)), u"acme"_s);
        const struct {
            const char *name;
            SettingKey key;
        } boxes[] = {{"include_logo", keys::encode_brand::INCLUDE_LOGO},
                     {"include_watermark", keys::encode_brand::INCLUDE_WATERMARK},
                     {"is_3d", keys::encode_brand::IS_3D}};
        // Each box is toggled from whatever state it starts in and compared with its own new
        // state, so the loop holds even if a default changes.
        for (const auto &b : boxes) {
            QCheckBox *box = check(tab, b.name);
            box->toggle();
            QCOMPARE_JSON(saved(b.key), ordered_json(box->isChecked()));
        }

        // The Organizer's video goes into the field; anything but an existing file changes nothing.
        const QString video = m_install->path(u"videos/picked.mp4"_s);
        // The content is no video: only the file's existence counts here. The two calls that
        // follow, with a folder and with a missing file, must leave the field as it was.
        test::write_file(video, "x");
        tab.load_organizer_video(m_install->path(u"videos"_s));
        tab.load_organizer_video(m_install->path(u"videos/none.mp4"_s));
        QCOMPARE(tab.video()->text(), u"/v/b c.mp4"_s);
        tab.load_organizer_video(video);
        QCOMPARE(tab.video()->text(), video);
        QCOMPARE(json_text(saved(keys::encode_brand::VIDEO_PATH)), video);
    }

    void runLocksTheWindowAndReportsCompletion()
    {
        overlay(u"acme_overlogo.png"_s, QSize(40, 20), Qt::red);
        overlay(u"acme_watermark.png"_s, QSize(16, 16), Qt::white);
        const QString video = test::make_clip(m_install->path(u"videos/clip.mp4"_s), {.seconds = 0.5});
        // Stored before open_window(), because the tab takes its starting brand from the section
        // when it is built.
        m_store->set(keys::encode_brand::BRAND, "acme", false);
        auto [window, tab] = open_window();
        tab->video()->setText(video);

        // click() runs the handler before it returns, so the lock can be checked at once. The
        // outcome arrives through the event loop, which the QTRY macros keep turning.
        tab->process_button()->click();
        QVERIFY(window->is_app_busy());
        QCOMPARE(tab->process_button()->text().trimmed(), u"Stop"_s);
        // This button stays usable while the other controls are locked, since it is now the way to
        // stop the run.
        QVERIFY(tab->process_button()->isEnabled());
        QVERIFY(!tab->brand()->isEnabled());
        QVERIFY(!check(*tab, "is_3d")->isEnabled());
        QVERIFY(!tab->video()->edit()->isEnabled());

        // The result keeps the source's file name and goes into a Branded folder beside it. The
        // status line shows native separators, so the expected path is converted too.
        const QString result = QDir::toNativeSeparators(m_install->path(u"videos/Branded/clip.mp4"_s));
        QTRY_COMPARE_WITH_TIMEOUT(tab->status_label()->text(), u"Complete: "_s + result, 30000);
        QVERIFY(QFileInfo(result).isFile());
        QCOMPARE(tab->findChild<QProgressBar *>(u"progress"_s)->value(), 100);
        const QString log = tab->log_panel()->toPlainText();
        QVERIFY(log.contains(u"Extracting intro\n"_s));
        QVERIFY(log.contains(u"Concatenating and watermarking\n"_s));
        QVERIFY(!window->is_app_busy());
        QCOMPARE(tab->process_button()->text().trimmed(), u"Process Video"_s);
        QVERIFY(tab->brand()->isEnabled());
    }

    void stopCleansUpAndSaysStopped()
    {
        overlay(u"acme_overlogo.png"_s, QSize(40, 20), Qt::red);
        const QString video =
            test::make_clip(m_install->path(u"videos/long.mp4"_s), {.seconds = 4.0, .width = 320, .height = 240});
        m_store->set(keys::encode_brand::BRAND, "acme", false);
        // No watermark image was written for acme, so the box has to be off; otherwise the run
        // would be refused before it started, as refusedInputFailsWithOneLine shows for zelmark.
        m_store->set(keys::encode_brand::INCLUDE_WATERMARK, false, false);
        auto [window, tab] = open_window();
        tab->video()->setText(video);

        tab->process_button()->click();
        // Waits for the first step's log line, so that the Stop meets a run already at work. The 4
        // second clip gives that run enough to do to be caught in the middle.
        QTRY_VERIFY_WITH_TIMEOUT(tab->log_panel()->toPlainText().contains(u"Extracting intro"_s), 30000);
        tab->process_button()->click();
        // Said at once, while ffmpeg is still being ended.
        QCOMPARE(tab->status_label()->text(), u"Stopping\u2026"_s);
        QTRY_COMPARE_WITH_TIMEOUT(tab->status_label()->text(), u"Stopped"_s, 30000);
        QCOMPARE(tab->findChild<QProgressBar *>(u"progress"_s)->value(), 0);
        const QString log = tab->log_panel()->toPlainText();
        QVERIFY(log.contains(u"\nStop requested.\n"_s));
        // A Stop that cleaned up is no failure: no ERROR line, no call stack.
        QVERIFY(log.endsWith(u"\nStopped."_s));
        QVERIFY(!log.contains(u"ERROR"_s));
        QVERIFY(!window->is_app_busy());
        QCOMPARE(tab->process_button()->text().trimmed(), u"Process Video"_s);
        // entryList is empty for a missing folder as well, so this holds whether Branded was
        // removed or merely emptied.
        QCOMPARE(QDir(m_install->path(u"videos/Branded"_s)).entryList(QDir::Files), QStringList());
    }

    void closingMidRunStopsAndCleansUp()
    {
        overlay(u"acme_overlogo.png"_s, QSize(40, 20), Qt::red);
        const QString video =
            test::make_clip(m_install->path(u"videos/long.mp4"_s), {.seconds = 4.0, .width = 320, .height = 240});
        m_store->set(keys::encode_brand::BRAND, "acme", false);
        m_store->set(keys::encode_brand::INCLUDE_WATERMARK, false, false);
        auto [window, tab] = open_window();
        tab->video()->setText(video);
        tab->process_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(tab->log_panel()->toPlainText().contains(u"Extracting intro"_s), 30000);
        // The page goes with its window: the run is stopped and has cleaned up before that returns.
        window.reset();
        // The tab pointer is dead once the window is gone, so the outcome is read from the job
        // count and the disk instead.
        QCOMPARE(running_job_count(), 0);
        QCOMPARE(QDir(m_install->path(u"videos/Branded"_s)).entryList(QDir::Files), QStringList());
    }

    void refusedInputFailsWithOneLine()
    {
        auto [window, tab] = open_window();
        tab->video()->setText(m_install->path(u"videos/missing.mp4"_s));
        tab->process_button()->click();
        // Refused before any job starts: the window never locks.
        QVERIFY(!window->is_app_busy());
        QVERIFY(!tab->running());
        QCOMPARE(tab->status_label()->text(), u"Select a valid video."_s);
        // Compares the whole panel, so a second line, such as a start message, would fail the
        // test.
        QCOMPARE(tab->log_panel()->toPlainText(), u"ERROR: Select a valid video."_s);
        QCOMPARE(tab->process_button()->text().trimmed(), u"Process Video"_s);

        // The shipped kit has no watermark: with Watermark ticked (the default) nothing starts, and
        // the line says what to do.
        overlay(u"zelmark.png"_s, QSize(40, 20), Qt::blue);
        // This clip is real and readable, with accents and spaces in its name, so the missing
        // watermark is the one reason left to refuse it.
        tab->video()->setText(test::make_clip(m_install->path(u"videos/\u00c9t\u00e9 clip 1.mp4"_s), {.seconds = 0.5}));
        tab->brand()->setCurrentText(u"zelmark"_s);
        tab->process_button()->click();
        QVERIFY(!tab->running());
        const QString refused = u"Brand zelmark has no watermark image; untick Watermark or add one in Settings."_s;
        QCOMPARE(tab->status_label()->text(), refused);
        // Looks only at the end of the log, so it does not matter whether the line from the first
        // refusal is still above it.
        QVERIFY(tab->log_panel()->toPlainText().endsWith(u"ERROR: "_s + refused));
        QVERIFY(!QFileInfo::exists(m_install->path(u"videos/Branded"_s)));
    }

    // Not a check but a look: with QRN_SCREENSHOT_DIR set, saves the tab in the themed window.
    void screenshot()
    {
        const QString out = qEnvironmentVariable("QRN_SCREENSHOT_DIR");
        if (out.isEmpty())
            QSKIP("QRN_SCREENSHOT_DIR not set");
        test::copy_built_assets();
        // The theme is set on the whole application. Qt Test runs slots in the order they are
        // declared, so this one stays last to keep the other tests unthemed.
        apply_theme(*qApp);
        overlay(u"acme_overlogo.png"_s, QSize(8, 8), Qt::red);
        overlay(u"Beta_watermark.png"_s, QSize(8, 8), Qt::red);
        m_store->set(keys::encode_brand::IS_3D, true, false);
        auto [window, tab] = open_window();
        // No run is started here, so the path need not exist; it and the log line below only fill
        // the picture.
        tab->video()->setText(u"D:/Renders/harbour/harbour_sbs.mp4"_s);
        tab->log_panel()->append_line(u"Extracting intro"_s);
        window->resize(1280, 900);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QDir().mkpath(out);
        QVERIFY(window->grab().save(out + u"/encode_brand.png"_s));
    }
};

} // namespace quorrin

// Supplies main() with the application object that widgets need. The moc include after it is
// required because a class with Q_OBJECT is defined in this .cpp file.
QTEST_MAIN(quorrin::EncodeBrandTabTest)
#include "encode_brand_test.moc"
