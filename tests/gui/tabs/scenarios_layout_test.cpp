// The Scenarios page on a laptop screen, inside the main window with the application's theme and
// icons: at 1366 x 768 and at 1280 x 720 it needs no horizontal scroll bar and cuts no control off,
// the event list gets most of the height, the thumbnail column and the log sit in splitters whose
// sizes are remembered, and the log folds to one line. With QRN_SCREENSHOT_DIR set it also saves the
// page as it looks at 1366 x 768 (run it under an X server for the real fonts).

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/resources.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/gui/shell/main_window.h"
#include "quorrin/gui/shell/theme.h"
#include "quorrin/gui/tabs/scenarios/image_thumb.h"
#include "quorrin/gui/tabs/scenarios/scenario_event_widget.h"
#include "quorrin/gui/tabs/scenarios/scenarios.h"
#include "quorrin/gui/widgets/widgets.h"

#include "support/gui/gui_support.h"
#include "support/scenario_bench.h"
#include "support/temp_install.h"
#include "support/test_paths.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>

#include <memory>
#include <optional>

using namespace Qt::StringLiterals;
using quorrin::test::TempInstall;

namespace quorrin {

namespace {

const QString TEMPLATE = QStringLiteral(QRN_SOURCE_DIR "/assets/install/comfyui/workflows/qrn w22 i2v.json");

template <typename T> T *child(const QWidget &parent, const char *name)
{
    T *found = parent.findChild<T *>(qs(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// The widget's rectangle in the coordinates of ancestor.
QRect rect_in(const QWidget *widget, const QWidget *ancestor)
{
    return {widget->mapTo(ancestor, QPoint(0, 0)), widget->size()};
}

} // namespace

class ScenariosLayoutTest : public QObject {
    Q_OBJECT

    std::optional<TempInstall> m_install;
    std::unique_ptr<SettingsStore> m_store;

    std::unique_ptr<MainWindow> open_window()
    {
        auto window = test::window_with_tabs(*m_store, {"scenarios"});
        const QRect available = window->screen()->availableGeometry();
        window->move(available.topLeft());
        window->resize(available.size() - WINDOW_FRAME_ALLOWANCE);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get()))
            qWarning("window not exposed");
        window->activate_tab(u"scenarios"_s, false);
        return window;
    }

    static ScenariosTab *page(MainWindow &window)
    {
        auto *tab = qobject_cast<ScenariosTab *>(window.get_tab(u"scenarios"_s));
        // The event panels are built once the workflows are known.
        if (tab && !QTest::qWaitFor([tab] { return !tab->discovering_workflows(); }))
            qWarning("the workflows were not found in time");
        return tab;
    }

    // A scenario as a user builds it: a folder of images with accented names, two events of which the
    // second continues the first, a third on its own, and a few log lines.
    static void fill(ScenariosTab &tab, const QString &folder)
    {
        FileDialog::set_next_answer(folder);
        child<QPushButton>(tab, "add_image_folder")->click();
        QTRY_COMPARE(tab.thumbnails().size(), 3);
        QTest::mouseDClick(tab.thumbnails().at(0), Qt::LeftButton);
        QTRY_COMPARE(tab.event_widgets().size(), 1);
        child<QPushButton>(*tab.event_widgets().at(0), "add_dependent")->click();
        QTest::mouseDClick(tab.thumbnails().at(1), Qt::LeftButton);
        QTRY_COMPARE(tab.event_widgets().size(), 3);
        child<QLineEdit>(tab, "scenario_name")->setText(u"Été au bord de l'eau"_s);
        tab.log_panel()->append_line(u"Rendering event 1 of 3"_s);
        tab.log_panel()->append_line(u"Submitted ComfyUI prompt: 5b1f3c1e-2f0a-4c55-9d77-0c9a1f3e8b21"_s);
    }

    // Nothing of the page reaches past its scroll area's right edge, and every button and field lies
    // inside the page.
    static void check_nothing_cut_off(MainWindow &window, const char *where)
    {
        QScrollArea *scroll = window.page_scroll_area(u"scenarios"_s);
        QVERIFY(scroll);
        QVERIFY2(scroll->horizontalScrollBar()->maximum() == 0,
                 qPrintable(u"%1: the page needs %2 px more width"_s.arg(qs(where)).arg(
                     scroll->horizontalScrollBar()->maximum())));
        ScenariosTab *tab = page(window);
        // The event panels fit beside the thumbnail column.
        QVERIFY2(tab->event_scroll_area()->horizontalScrollBar()->maximum() == 0,
                 qPrintable(u"%1: the event list needs %2 px more width"_s.arg(qs(where)).arg(
                     tab->event_scroll_area()->horizontalScrollBar()->maximum())));
        const QRect inside = tab->rect();
        for (QWidget *widget : tab->findChildren<QWidget *>()) {
            const bool control = qobject_cast<QAbstractButton *>(widget) || qobject_cast<QLineEdit *>(widget);
            if (!control || !widget->isVisibleTo(tab) || qobject_cast<QLineEdit *>(widget->parentWidget()))
                continue;
            // Controls inside the event and thumbnail lists scroll in their own areas.
            if (tab->event_scroll_area()->isAncestorOf(widget) ||
                tab->findChild<QScrollArea *>(u"thumbnails"_s)->isAncestorOf(widget))
                continue;
            QVERIFY2(inside.contains(rect_in(widget, tab)),
                     qPrintable(u"%1: %2 (%3) is cut off"_s.arg(qs(where), widget->objectName(),
                                                                widget->property("text").toString())));
            if (auto *button = qobject_cast<QAbstractButton *>(widget); button && !button->text().isEmpty()) {
                QVERIFY2(button->width() >= button->minimumSizeHint().width(),
                         qPrintable(u"%1: %2 is narrower than its text"_s.arg(qs(where), button->text())));
            }
        }
    }

private Q_SLOTS:
    void init()
    {
        m_install.emplace();
        test::copy_built_assets();
        apply_theme(*qApp);
        test::write_file(paths().dev_mode_marker_path, "dev");
        test::write_file(ResourceLocator().comfyui_workflows_dir() + u"/qrn w22 i2v.json"_s, test::read_file(TEMPLATE));
        m_store = std::make_unique<SettingsStore>();
    }

    void cleanup()
    {
        FileDialog::reset_for_testing();
        clear_tab_factory_overrides();
        m_store.reset();
        m_install.reset();
    }

    void fitsALaptopScreen()
    {
        const QString folder = m_install->path(u"Images d'été"_s);
        for (const QString &name : {u"Été clip 1.png"_s, u"Été clip 2.png"_s, u"Plage à l'aube.png"_s})
            test::write_test_image(folder + u'/' + name);
        auto window = open_window();
        ScenariosTab *tab = page(*window);
        QVERIFY(tab);
        fill(*tab, folder);
        QApplication::processEvents();

        if (const QString out = qEnvironmentVariable("QRN_SCREENSHOT_DIR"); !out.isEmpty()) {
            QDir().mkpath(out);
            QTest::qWait(300);
            QVERIFY(window->grab().save(out + u"/scenarios_1366x768.png"_s));
            child<QAbstractButton>(*tab, "collapse_log")->click();
            QTest::qWait(300);
            QVERIFY(window->grab().save(out + u"/scenarios_1366x768_log_folded.png"_s));
            child<QAbstractButton>(*tab, "collapse_log")->click();
            QApplication::processEvents();
            const int hold = qEnvironmentVariableIntValue("QRN_SCREENSHOT_HOLD_MS");
            if (hold > 0)
                QTest::qWait(hold);
        }

        // 1366 x 768: the whole width, and the event list takes most of the height.
        check_nothing_cut_off(*window, "1366 x 768");
        QScrollArea *scroll = window->page_scroll_area(u"scenarios"_s);
        const int page_height = scroll->viewport()->height();
        const int events_height = tab->event_scroll_area()->height();
        qInfo("event list %d px of a %d px page", events_height, page_height);
        QVERIFY2(events_height * 10 >= page_height * 6,
                 qPrintable(u"event list %1 px of a %2 px page"_s.arg(events_height).arg(page_height)));
        QCOMPARE(scroll->verticalScrollBar()->maximum(), 0);
        // The name is shown from its start.
        QCOMPARE(child<QLineEdit>(*tab, "scenario_name")->cursorPositionAt(QPoint(4, 4)), 0);

        // 1280 x 720, the smallest screen the window is made for.
        window->setMinimumSize(QSize(0, 0));
        window->resize(QSize(1280, 720) - WINDOW_FRAME_ALLOWANCE);
        QApplication::processEvents();
        check_nothing_cut_off(*window, "1280 x 720");
        if (const QString out = qEnvironmentVariable("QRN_SCREENSHOT_DIR"); !out.isEmpty()) {
            QTest::qWait(300);
            QVERIFY(window->grab().save(out + u"/scenarios_1280x720.png"_s));
        }
    }

    void splittersAreRememberedAndTheLogFolds()
    {
        auto window = open_window();
        ScenariosTab *tab = page(*window);
        auto *columns = child<QSplitter>(*tab, "splitter");
        auto *rows = child<QSplitter>(*tab, "log_splitter");
        const QList<int> column_sizes = columns->sizes();
        const QList<int> row_sizes = rows->sizes();

        // Drag each handle as a user does.
        const auto drag = [](QSplitter *splitter, QPoint by) {
            QSplitterHandle *handle = splitter->handle(1);
            const QPoint start = handle->rect().center();
            QTest::mousePress(handle, Qt::LeftButton, {}, start);
            QTest::mouseMove(handle, start + by);
            QTest::mouseRelease(handle, Qt::LeftButton, {}, start + by);
        };
        drag(columns, QPoint(60, 0));
        drag(rows, QPoint(0, -80));
        QApplication::processEvents();
        const QList<int> wider = columns->sizes();
        const QList<int> taller_log = rows->sizes();
        QVERIFY2(wider[0] > column_sizes[0], qPrintable(QString::number(wider[0])));
        QVERIFY2(taller_log[1] > row_sizes[1], qPrintable(QString::number(taller_log[1])));

        // Folding the log leaves its newest line and gives the height to the event list; unfolding
        // brings the height back.
        tab->log_panel()->append_line(u"Event 1 complete: Été clip 1.mp4"_s);
        const int events_before = tab->event_scroll_area()->height();
        auto *fold = child<QAbstractButton>(*tab, "collapse_log");
        QVERIFY(!fold->toolTip().isEmpty());
        fold->click();
        QApplication::processEvents();
        auto *line = child<QLabel>(*tab, "log_line");
        QVERIFY(line->isVisible());
        QVERIFY(!tab->log_panel()->isVisible());
        QCOMPARE(line->toolTip(), u"Event 1 complete: Été clip 1.mp4"_s);
        QVERIFY2(tab->event_scroll_area()->height() >= events_before + 40,
                 qPrintable(u"%1 -> %2"_s.arg(events_before).arg(tab->event_scroll_area()->height())));
        tab->log_panel()->append_line(u"Scenario complete"_s);
        QCOMPARE(line->text(), u"Scenario complete"_s);
        fold->click();
        QApplication::processEvents();
        QVERIFY(tab->log_panel()->isVisible() && !line->isVisible());
        QCOMPARE(rows->sizes(), taller_log);

        // A new window opens with the sizes the user left, the log folded when it was left folded.
        fold->click();
        window.reset();
        clear_tab_factory_overrides();
        auto again = open_window();
        ScenariosTab *reopened = page(*again);
        QCOMPARE(child<QSplitter>(*reopened, "splitter")->sizes()[0], wider[0]);
        QVERIFY(!reopened->log_panel()->isVisible());
        QVERIFY(child<QLabel>(*reopened, "log_line")->isVisible());
        child<QAbstractButton>(*reopened, "collapse_log")->click();
        QApplication::processEvents();
        QCOMPARE(child<QSplitter>(*reopened, "log_splitter")->sizes()[1], taller_log[1]);
    }
};

} // namespace quorrin

QRN_TEST_MAIN_ON_SCREEN(quorrin::ScenariosLayoutTest, 1366, 768)
#include "scenarios_layout_test.moc"
