// ctest-labels: webview
// The 3D OpenPose Kit tab opened in the main window on a 1366 x 768 screen with the real web view
// module, started the way the application starts (no sandbox switch set by the test): as root the
// editor must come up instead of the web engine ending the process, and when the editor's process
// dies the tab shows its notice while the window carries on.

#include "quorrin/engine/core/config.h"
#include "quorrin/gui/shell/main_window.h"
#include "quorrin/gui/shell/theme.h"
#include "quorrin/gui/tabs/openpose_3d/openpose_3d.h"

#include "support/gui/gui_support.h"
#include "support/temp_install.h"
#include "support/test_paths.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QOpenGLContext>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>

#include <sys/types.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

constexpr int PAGE_TIMEOUT_MS = 30000;

// The parent of process pid, from /proc (0 when unknown).
pid_t parent_of(pid_t pid)
{
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // "pid (name) state ppid ...": the name may hold blanks, so read after its closing bracket.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? pid_t(fields[1].toInt()) : 0;
}

// The web engine's page processes started by this test process. The engine starts its zygotes as
// children; a page process is forked from a zygote without a new command line, so it is told apart
// as a grandchild.
QList<pid_t> own_renderers()
{
    QList<pid_t> found;
    const QStringList entries = QDir(u"/proc"_s).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (!number)
            continue;
        const pid_t parent = parent_of(pid);
        if (parent > 1 && parent != getpid() && parent_of(parent) == getpid())
            found.append(pid);
    }
    return found;
}

} // namespace

class PoseEditorWindowTest : public QObject {
    Q_OBJECT

    std::optional<test::TempInstall> m_install;
    std::unique_ptr<SettingsStore> m_store;
    std::unique_ptr<MainWindow> m_window;
    QStringList m_log;

    // The window with the pose tab and Settings, the pose tab shown, its editor page loaded.
    OpenPose3DTab *open_pose_tab()
    {
        m_window = test::window_with_tabs(*m_store, {"openpose_3d", "settings"});
        auto *tab = qobject_cast<OpenPose3DTab *>(m_window->get_tab(u"openpose_3d"_s));
        if (!tab)
            return nullptr;
        connect(tab, &OpenPose3DTab::logged, this, [this](const QString &line) { m_log << line; });
        m_window->show();
        if (!QTest::qWaitForWindowExposed(m_window.get()) || !m_window->activate_tab(u"openpose_3d"_s, false))
            return nullptr;
        return tab;
    }

    bool logged_line_starting(const QString &start) const
    {
        return std::any_of(m_log.begin(), m_log.end(), [&](const QString &line) { return line.startsWith(start); });
    }

private Q_SLOTS:
    void initTestCase()
    {
        OpenPose3DTab::set_module_path(QFileInfo(QStringLiteral(QRN_APP_EXECUTABLE)).absolutePath() +
                                       u"/quorrin_openpose_3d"_s);
        if (!QFileInfo::exists(QFileInfo(QStringLiteral(QRN_APP_EXECUTABLE)).absolutePath() +
                               u"/quorrin_openpose_3d.so"_s))
            QSKIP("this build has no web view module");
    }

    void init()
    {
        m_install.emplace();
        test::copy_built_assets();
        apply_theme(*qApp);
        m_store = std::make_unique<SettingsStore>();
        m_log.clear();
    }

    void cleanup()
    {
        m_window.reset();
        clear_tab_factory_overrides();
        m_store.reset();
        m_install.reset();
    }

    // One test function for both: the web engine starts once per process.
    void editor_starts_and_its_failure_keeps_the_window()
    {
        // The window starts without OpenGL; the web view's shared context is made before the engine
        // loads, so the engine never finds itself started without one.
        QTest::failOnWarning(QRegularExpression(u"initialized from a plugin|must be set before"_s));
        QVERIFY(!QOpenGLContext::globalShareContext());
        OpenPose3DTab *tab = open_pose_tab();
        QVERIFY(tab);
        QTRY_COMPARE_WITH_TIMEOUT(tab->view_state(), OpenPose3DTab::ViewState::Available, PAGE_TIMEOUT_MS);
        QVERIFY(QOpenGLContext::globalShareContext());
        QTRY_VERIFY_WITH_TIMEOUT(logged_line_starting(u"Loaded "_s), PAGE_TIMEOUT_MS);
        QVERIFY2(!logged_line_starting(u"The 3D OpenPose editor did not finish loading."_s),
                 qPrintable(m_log.join(u'\n')));
        if (geteuid() == 0)
            QVERIFY2(
                m_log.contains(u"Running as root: the 3D OpenPose editor's web engine starts without its sandbox."_s),
                qPrintable(m_log.join(u'\n')));
        QVERIFY(tab->generate_button()->isEnabled());

        // On the small screen the row of controls and the editor are all in view: no page scrolling.
        QScrollArea *scroll = m_window->page_scroll_area(u"openpose_3d"_s);
        QApplication::processEvents();
        QCOMPARE(scroll->verticalScrollBar()->maximum(), 0);
        QCOMPARE(scroll->horizontalScrollBar()->maximum(), 0);

        // The editor's page process dies (killed, as an out-of-memory killer might): the notice takes
        // the view's place, the tab's buttons that need the editor are off, the window stays.
        QList<pid_t> renderers;
        QTRY_VERIFY_WITH_TIMEOUT(!(renderers = own_renderers()).isEmpty(), PAGE_TIMEOUT_MS);
        for (pid_t pid : std::as_const(renderers))
            ::kill(pid, SIGKILL);
        QTRY_COMPARE_WITH_TIMEOUT(tab->view_state(), OpenPose3DTab::ViewState::Unavailable, PAGE_TIMEOUT_MS);
        const QString stopped = u"The 3D OpenPose editor stopped: its web engine process was killed."_s;
        QVERIFY2(m_log.contains(stopped), qPrintable(m_log.join(u'\n')));
        auto *notice = tab->findChild<QLabel *>(u"webengine_notice"_s);
        QVERIFY(notice);
        QTRY_VERIFY(notice->isVisible());
        QVERIFY(notice->text().startsWith(stopped));
        QTRY_VERIFY(!tab->view_widget());
        QVERIFY(!tab->generate_button()->isEnabled());
        QVERIFY(!tab->save_button()->isEnabled());
        QVERIFY(m_window->isVisible());
        QVERIFY(m_window->activate_tab(u"settings"_s, false));
        // A script call after the failure only logs.
        tab->on_generate();
        QTRY_VERIFY(m_log.contains(u"Qt WebEngine is not available."_s));
    }
};

} // namespace quorrin

// Started as the application starts its window: nothing about OpenGL or the sandbox. Offscreen there
// is no GPU.
int main(int argc, char **argv)
{
    const quorrin::test::OffscreenScreen screen(1366, 768);
    qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-logging");
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    quorrin::PoseEditorWindowTest tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "pose_editor_window_test.moc"
