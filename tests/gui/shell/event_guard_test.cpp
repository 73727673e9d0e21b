// The window's event-dispatch boundary: failures escaping slots and event handlers are recorded
// and the window keeps working.
#include "quorrin/engine/core/debug.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/logging_setup.h"
#include "quorrin/gui/shell/event_guard.h"
#include "support/temp_install.h"

#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Throws from its key handler for "x"; counts the other keys it sees.
class FragileEditor : public QWidget {
public:
    int keys_handled = 0;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_X)
            throw quorrin::Error("key handler failed");
        ++keys_handled;
    }
};

} // namespace

// The tests judge by the log files on disk, so a failure that was swallowed without being written
// down does not pass. Each test gets its own installation, because the readers at the end of the
// class look up fixed file names in its log folder.
class EventGuardTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        m_install = std::make_unique<quorrin::test::TempInstall>();
        // The temporary installation must exist before this, since the next line directs the crash
        // files into its log folder.
        auto logger = quorrin::configure_logging();
        quorrin::install_exception_logging(logger, m_install->layout().log_dir);
    }
    void cleanup()
    {
        // The log files are closed while their folder still belongs to this test; only then does
        // the installation go.
        quorrin::close_log_files();
        m_install.reset();
    }

    void failing_slot_is_recorded_and_the_window_stays_usable()
    {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *broken = new QPushButton(u"Broken"_s);
        auto *working = new QPushButton(u"Working"_s);
        layout->addWidget(broken);
        layout->addWidget(working);
        int broken_clicks = 0;
        int working_clicks = 0;
        // The count rises before the throw, so it proves that the slot was entered even though the
        // slot never returns normally.
        connect(broken, &QPushButton::clicked, &window, [&] {
            ++broken_clicks;
            throw quorrin::Error("slot failed");
        });
        connect(working, &QPushButton::clicked, &window, [&] { ++working_clicks; });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QTest::mouseClick(broken, Qt::LeftButton);
        QCOMPARE(broken_clicks, 1);
        // The crash report has to begin with this headline. The debug log may hold earlier lines,
        // so there the same failure is searched for anywhere.
        QVERIFY(crash_text().startsWith(u"Unhandled exception from main thread\n\nquorrin::Error: slot failed\n"_s));
        QVERIFY(debug_text().contains(u"Unhandled exception from main thread:\nquorrin::Error: slot failed\n"_s));

        // The rest of the window, and the broken button itself, go on working.
        QTest::mouseClick(working, Qt::LeftButton);
        QCOMPARE(working_clicks, 1);
        QTest::mouseClick(broken, Qt::LeftButton);
        QCOMPARE(broken_clicks, 2);
        // The exception leaves the slot while the button is still handling the mouse release, so
        // the button must not be left in its pressed state.
        QVERIFY(!broken->isDown());
        QTest::mouseClick(working, Qt::LeftButton);
        QCOMPARE(working_clicks, 2);
    }

    void failing_event_handler_is_abandoned_alone()
    {
        FragileEditor editor;
        editor.setFocusPolicy(Qt::StrongFocus);
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        QTest::keyClick(&editor, Qt::Key_A);
        QTest::keyClick(&editor, Qt::Key_X);
        QTest::keyClick(&editor, Qt::Key_B);
        // A and B count. X throws before the increment, so three key presses make 2.
        QCOMPARE(editor.keys_handled, 2);
        QVERIFY(crash_text().contains(u"quorrin::Error: key handler failed"_s));
    }

    void event_loop_goes_on_after_a_failing_timer()
    {
        bool later_ran = false;
        // A standard exception instead of the project's own type: the report must name its type
        // too. It fires before the 20 ms timer below, which can then run only if the loop
        // survived.
        QTimer::singleShot(0, this, [] { throw std::runtime_error("timer failed"); });
        QTimer::singleShot(20, this, [&] { later_ran = true; });
        QTRY_VERIFY(later_ran);
        QVERIFY(crash_text().contains(u"std::runtime_error: timer failed"_s));
        QVERIFY(session_text().contains(u"[CRITICAL] Unhandled exception from main thread:"_s));
    }

private:
    QString read(const QString &name) const
    {
        // A file that cannot be opened reads as empty text, so a missing log shows up as a failed
        // comparison in the test that wanted it.
        QFile file(QDir(m_install->layout().log_dir).filePath(name));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QString crash_text() const { return read(u"latest-crash.log"_s); }
    QString debug_text() const { return read(u"latest-debug.log"_s); }
    // The session log has no fixed name here. Its current name is asked for and then looked up in
    // this test's log folder.
    QString session_text() const { return read(QFileInfo(quorrin::session_log_path()).fileName()); }

    std::unique_ptr<quorrin::test::TempInstall> m_install;
};

int main(int argc, char **argv)
{
    // This takes the place of QTEST_MAIN, which would create a plain QApplication, and it must
    // exist before a test creates its first widget.
    quorrin::GuardedApplication app(argc, argv);
    EventGuardTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "event_guard_test.moc"
