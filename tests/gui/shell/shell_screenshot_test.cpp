// ctest-labels: screenshot
// Not a check but a look: with QRN_SCREENSHOT_DIR set, opens the main window with the shipped icons
// and splash image and a sample page built from the widget kit, and saves PNG pictures of it
// (splash, idle, hovered, busy) into that folder. With QRN_SCREENSHOT_REAL_PAGES=1 it shows the
// registered tab pages instead of the sample page. Without QRN_SCREENSHOT_DIR it skips. Under Xvfb:
//   QRN_SCREENSHOT_DIR=/tmp/shots QT_QPA_PLATFORM=xcb
//       xvfb-run -a -s "-screen 0 1920x1080x24" build/tests/shell_screenshot_test

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/resources.h"
#include "quorrin/gui/shell/main_window.h"
#include "quorrin/gui/shell/theme.h"
#include "quorrin/gui/widgets/widgets.h"

#include "support/gui/gui_support.h"
#include "support/temp_install.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QEnterEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// A tool page laid out the way the tabs build theirs.
class SamplePage : public TabPage {
public:
    // Every widget is given this page or the panel as parent, so Qt deletes them with the page.
    // The constructor fills process and log, which stay null until their lines are reached.
    SamplePage(SettingsStore &store, QWidget *parent) : TabPage(store, parent)
    {
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(UI_SPACING, UI_SPACING, UI_SPACING, UI_SPACING);
        layout->setSpacing(UI_SPACING);
        auto *title = new QLabel(u"Encode Merge"_s, this);
        title->setObjectName(u"TitleLabel"_s);
        layout->addWidget(title);

        auto *panel = new QFrame(this);
        panel->setObjectName(u"Panel"_s);
        auto *grid = new QGridLayout(panel);
        grid->setContentsMargins(UI_SPACING, UI_SPACING, UI_SPACING, UI_SPACING);
        grid->setVerticalSpacing(LABEL_FIELD_SPACING);
        grid->setHorizontalSpacing(UI_SPACING);
        auto *section = new QLabel(u"Sources"_s, panel);
        section->setObjectName(u"SectionTitle"_s);
        // Spans all four grid columns, as the two path pickers below do. The small fields then
        // share rows 3 and 4, one column each: label in row 3, control in row 4.
        grid->addWidget(section, 0, 0, 1, 4);
        auto *folder = new PathPicker(u"Source folder"_s, PathPicker::Mode::Folder, panel);
        folder->setObjectName(u"folder"_s);
        folder->setText(u"D:/renders/forest walk"_s);
        folder->setToolTip(u"Folder with the clips to merge, in name order."_s);
        grid->addWidget(folder, 1, 0, 1, 4);
        auto *audio = new PathPicker(u"Music"_s, PathPicker::Mode::File, panel);
        audio->setToolTip(u"Optional music laid under the whole video."_s);
        grid->addWidget(audio, 2, 0, 1, 4);
        grid->addWidget(new QLabel(u"Width"_s, panel), 3, 0);
        auto *width = new QSpinBox(panel);
        // The range has to come before the value: a new QSpinBox stops at 99, so 1536 would be cut
        // to 99.
        width->setRange(64, 4096);
        width->setValue(1536);
        width->setToolTip(u"Output width in pixels."_s);
        grid->addWidget(width, 4, 0);
        grid->addWidget(new QLabel(u"Frame rate"_s, panel), 3, 1);
        auto *fps = new QComboBox(panel);
        fps->addItems({u"24"_s, u"30"_s, u"60"_s});
        fps->setToolTip(u"Frames per second of the output."_s);
        grid->addWidget(fps, 4, 1);
        grid->addWidget(new QLabel(u"Cross-fade"_s, panel), 3, 2);
        auto *fade = new QSlider(Qt::Horizontal, panel);
        // 40 lies inside the slider's default range of 0 to 99, so no range is set.
        fade->setValue(40);
        fade->setToolTip(u"Length of the cross-fade between clips."_s);
        grid->addWidget(fade, 4, 2);
        auto *keep = new QCheckBox(u"Keep intermediate files"_s, panel);
        keep->setToolTip(u"Leave the re-encoded clips next to the output."_s);
        grid->addWidget(keep, 4, 3);
        layout->addWidget(panel);

        auto *buttons = new QHBoxLayout();
        buttons->setSpacing(UI_SPACING);
        process = make_button(u"Process"_s, u"play"_s, this);
        process->setToolTip(u"Encode and merge every clip of the folder."_s);
        buttons->addWidget(process);
        // These buttons differ only in their text, and the tooltip is made from it: "Trim" gets
        // "Trim (sample)."
        for (const QString &text :
             {u"Previous"_s, u"Next"_s, u"Trim"_s, u"Export frame"_s, u"Crop"_s, u"Reset crop"_s, u"Show original"_s}) {
            QPushButton *button = make_button(text, std::nullopt, this);
            button->setToolTip(text + u" (sample)."_s);
            buttons->addWidget(button);
        }
        buttons->addWidget(make_icon_button(u"up"_s, u"Move up."_s, 30, this));
        buttons->addWidget(make_icon_button(u"down"_s, u"Move down."_s, 30, this));
        buttons->addWidget(make_thin_button(u"Open folder"_s, u"browse"_s, this));
        // The stretch takes the width left over, which keeps the buttons packed at the left when
        // the window grows.
        buttons->addStretch(1);
        // The row was created without a parent; adding it here hands it to the page's layout,
        // which then owns it.
        layout->addLayout(buttons);

        auto *progress = new QProgressBar(this);
        progress->setValue(42);
        layout->addWidget(progress);
        log = new LogPanel(this);
        log->setToolTip(u"What the run did."_s);
        log->append_line(u"Encode Merge started."_s);
        log->append_line(u"Clip 1 of 12: forest_001.mp4"_s);
        // The angle brackets are deliberate sample text: a view that reads lines as HTML would
        // take them for a tag, and the picture shows what the panel does with them.
        log->append_line(u"Clip 2 of 12: forest_002.mp4 <cross-fade 10>"_s);
        // Only the log has a stretch factor, so it receives the page's spare height.
        layout->addWidget(log, 1);
    }

    // Public because the test sends this button a hover event and passes it to set_app_busy.
    QPushButton *process = nullptr;
    LogPanel *log = nullptr;
};

} // namespace

class ShellScreenshotTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // True for an unset and for an empty variable. A skip in initTestCase also skips
        // take_pictures.
        if (qEnvironmentVariableIsEmpty("QRN_SCREENSHOT_DIR"))
            QSKIP("QRN_SCREENSHOT_DIR not set");
        apply_theme(*qApp);
    }

    void take_pictures()
    {
        const QString out = qEnvironmentVariable("QRN_SCREENSHOT_DIR");
        // Runs on every way out, including a failed QVERIFY and the early return for real pages.
        // Being declared before the window, it clears the overrides only after the window is gone.
        const auto cleanup = qScopeGuard([] { clear_tab_factory_overrides(); });
        // Saving a pixmap does not create missing folders, so the folder is made first.
        QDir().mkpath(out);
        test::TempInstall install;
        test::copy_built_assets();
        // The marker switches on development mode, so the development-only tabs appear in the
        // pictures too.
        test::write_file(paths().dev_mode_marker_path, "");
        test::EnvOverride stand_alone("QRN_LAUNCHED_BY", std::nullopt);
        const bool real_pages = !qEnvironmentVariableIsEmpty("QRN_SCREENSHOT_REAL_PAGES");
        if (!real_pages) {
            // Each tab gets the sample page, and this happens before the window is built. The cast
            // of the encode_merge page further down depends on it.
            for (const TabSpec &spec : TAB_SPECS)
                override_tab_factory(spec.tab_id, &make_page<SamplePage>);
        }

        SettingsStore store;
        MainWindow window(store, nullptr);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::qWait(300);
        auto save = [&](const QString &name) {
            // Each name gives up to two files: "1-splash" becomes 1-splash.png, drawn by the
            // widgets themselves, and 1-splash-screen.png, copied from the screen. Only the first
            // is checked. A failed check returns from this lambda alone, so the test counts as
            // failed but goes on to the next picture.
            QVERIFY(window.grab().save(out + u'/' + name + u".png"_s));
            if (QScreen *screen = window.screen())
                screen->grabWindow(window.winId()).save(out + u'/' + name + u"-screen.png"_s);
        };
        save(u"1-splash"_s);
        window.hide_splash();
        if (real_pages) {
            // One picture per page, then the busy lock on the last one.
            const QList<QPushButton *> buttons = window.tab_buttons();
            for (QPushButton *button : buttons) {
                const QString id = button->property("tabId").toString();
                window.activate_tab(id, false);
                // Stands in for the mouse moving onto the tab's button, so no real pointer is
                // needed.
                QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
                QApplication::sendEvent(button, &enter);
                QTest::qWait(100);
                save(u"page-"_s + id);
            }
            window.set_app_busy(true);
            QTest::qWait(100);
            save(u"page-busy"_s);
            window.set_app_busy(false);
            return;
        }
        window.activate_tab(u"encode_merge"_s, false);
        // The static cast is valid only because real pages have already returned above and every
        // factory was overridden.
        auto *page = static_cast<SamplePage *>(window.get_tab(u"encode_merge"_s));
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        QApplication::sendEvent(page->process, &enter);
        QTest::qWait(100);
        save(u"2-window"_s);
        // Close-ups at three times the size: the tab bar and the controls row.
        const auto zoom = [&](const QString &name, const QRect &area) {
            // The area is in window coordinates. Fast scaling repeats pixels instead of blending
            // them, so edges stay sharp: at a pixel ratio of 1, 640 x 60 becomes 1920 x 180.
            const QPixmap part = window.grab(area);
            QVERIFY(part.scaled(part.size() * 3, Qt::KeepAspectRatio, Qt::FastTransformation)
                        .save(out + u'/' + name + u".png"_s));
        };
        // These rectangles are fixed positions, so a change to the layout or the opening size
        // means adjusting them. The two button areas meet at x = 640 and together cover 1280
        // pixels.
        zoom(u"2-zoom-tabs"_s, QRect(0, 0, 640, 60));
        zoom(u"2-zoom-controls"_s, QRect(640, 230, 640, 70));
        zoom(u"2-zoom-buttons-left"_s, QRect(0, 310, 640, 56));
        zoom(u"2-zoom-buttons-right"_s, QRect(640, 310, 640, 56));
        window.set_app_busy(true, page->process);
        QTest::qWait(100);
        save(u"3-busy"_s);
        window.set_app_busy(false);
        // Still fits the 1920 x 1080 screen of the Xvfb command above. The longer wait lets the
        // new layout and repaint finish before the grab.
        window.resize(1900, 1000);
        QTest::qWait(300);
        save(u"4-wide"_s);
        zoom(u"4-zoom-tabs"_s, QRect(0, 0, 960, 60));
    }
};

} // namespace quorrin

// Creates the QApplication before the test object runs, so qApp is ready when initTestCase applies
// the theme.
QTEST_MAIN(quorrin::ShellScreenshotTest)
#include "shell_screenshot_test.moc"
