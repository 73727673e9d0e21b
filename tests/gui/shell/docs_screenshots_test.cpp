// ctest-labels: screenshot webview
// Not a check but the user guide's pictures. With QRN_DOCS_SCREENSHOT_DIR and QRN_DOCS_SAMPLE_DIR set
// (scripts/docs_screenshots.sh makes the sample media and runs this under Xvfb at 1366 x 768), it
// opens the main window at 1366 x 768 in development mode, hands the sample media to each tool the
// way the Organizer does, and saves one picture per visible tab as <tab id>.png. Without the two
// variables it skips, so the ordinary test run only builds it.
//
// The sample folder holds clips/ (a few short mp4 clips with sound) and images/ (a few PNG stills).

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/settings_keys.h"
#include "quorrin/gui/shell/main_window.h"
#include "quorrin/gui/shell/theme.h"
#include "quorrin/gui/tabs/openpose_3d/openpose_3d.h"
#include "quorrin/gui/tabs/organizer/organizer.h"

#include "support/gui/gui_support.h"
#include "support/temp_install.h"
#include "support/test_paths.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// What each tool is handed before its picture, as the Organizer's send buttons would: the kind and
// the path below the sample folder. Tabs not listed are only shown.
struct Handover {
    const char *tab_id;
    const char *kind;
    const char *relative_path;
};

constexpr Handover HANDOVERS[] = {
    {"scenarios", "image", "images/frame_01.png"}, {"encode_merge", "folder", "clips"},
    {"duplicate_speed_up", "folder", "clips"},     {"interpolate", "video", "clips/clip_01.mp4"},
    {"trim_clip", "video", "clips/clip_02.mp4"},   {"image_effect", "image", "images/frame_02.png"},
    {"cropper", "image", "images/frame_03.png"},   {"encode_brand", "video", "clips/clip_03.mp4"},
};

constexpr QSize SCREENSHOT_SIZE{1366, 768};
// Long enough for the background previews, thumbnails and probes of the sample media to arrive.
constexpr int SETTLE_MS = 2500;

} // namespace

class DocsScreenshotsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("QRN_DOCS_SCREENSHOT_DIR") ||
            qEnvironmentVariableIsEmpty("QRN_DOCS_SAMPLE_DIR"))
            QSKIP("QRN_DOCS_SCREENSHOT_DIR or QRN_DOCS_SAMPLE_DIR not set");
        apply_theme(*qApp);
        // The pose tab shows the real editor: the web view module beside the application.
        OpenPose3DTab::set_module_path(QFileInfo(QStringLiteral(QRN_APP_EXECUTABLE)).absolutePath() +
                                       u"/quorrin_openpose_3d"_s);
    }

    void take_pictures()
    {
        const QString out = qEnvironmentVariable("QRN_DOCS_SCREENSHOT_DIR");
        const QDir samples(qEnvironmentVariable("QRN_DOCS_SAMPLE_DIR"));
        QVERIFY(samples.exists(u"clips"_s) && samples.exists(u"images"_s));
        QDir().mkpath(out);
        test::TempInstall install;
        test::copy_built_assets();
        test::write_file(paths().dev_mode_marker_path, "");
        test::EnvOverride stand_alone("QRN_LAUNCHED_BY", std::nullopt);

        SettingsStore store;
        // The Organizer browses the sample folder.
        store.set(keys::organizer::SOURCE_ROOTS, ordered_json::array({samples.absolutePath().toStdString()}));
        MainWindow window(store, nullptr);
        window.move(0, 0);
        window.resize(SCREENSHOT_SIZE);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.hide_splash();
        const auto cleanup = qScopeGuard([&] { window.stop_running_jobs(10000); });

        for (const TabSpec &spec : TAB_SPECS) {
            const QString id = QString::fromUtf8(spec.tab_id.data(), qsizetype(spec.tab_id.size()));
            if (!window.get_tab(id)) {
                qInfo("%s: not a visible tab in this build, no picture", qPrintable(id));
                continue;
            }
            bool handed = false;
            for (const Handover &h : HANDOVERS) {
                if (id == QLatin1StringView(h.tab_id)) {
                    QVERIFY(window.send_organizer_selection(
                        id, samples.absoluteFilePath(QString::fromUtf8(h.relative_path)), QString::fromUtf8(h.kind)));
                    handed = true;
                }
            }
            if (!handed)
                QVERIFY(window.activate_tab(id, false));
            if (auto *organizer = qobject_cast<OrganizerTab *>(window.get_tab(id))) {
                // The clips with their thumbnails, the first one picked: its preview, details and
                // send buttons show.
                organizer->show_folder(samples.absoluteFilePath(u"clips"_s));
                QTRY_VERIFY_WITH_TIMEOUT(!organizer->busy() && !organizer->files().empty(), 20000);
                organizer->select_file(0);
            }
            // The pointer rests on the tab's own button, so the tooltip bar describes the tab.
            for (QPushButton *button : window.tab_buttons()) {
                if (button->property("tabId").toString() == id)
                    QCursor::setPos(button->mapToGlobal(button->rect().center()));
            }
            QTest::qWait(SETTLE_MS);
            const QPixmap picture = window.grab();
            QCOMPARE(picture.size(), SCREENSHOT_SIZE);
            QVERIFY(picture.save(out + u'/' + id + u".png"_s));
        }
    }
};

} // namespace quorrin

// As the application starts its window: nothing about OpenGL (the pose tab makes its shared context
// when it loads its web view).
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    quorrin::DocsScreenshotsTest tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "docs_screenshots_test.moc"
