// The main window: which tabs it shows, where it opens, the window-size memory, the busy lock, the
// Organizer routing table, the tooltip bar and the splash overlay. Every row gets a stand-in page
// that records what the window asks of it, so the window is checked without the real tools.

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/core/resources.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/gui/shell/main_window.h"
#include "quorrin/gui/shell/splash.h"
#include "quorrin/gui/shell/theme.h"
#include "quorrin/gui/widgets/widgets.h"

#include "support/gui/gui_support.h"
#include "support/temp_install.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTest>
#include <QThread>
#include <QVBoxLayout>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <optional>

using namespace Qt::StringLiterals;
using quorrin::test::EnvOverride;
using quorrin::test::TempInstall;

namespace quorrin {

namespace {

// What the window asked of the stand-in pages, in order: "<tab>:<operation>(<argument>)".
QStringList g_calls;
// The pages the window switched to, in order (their activation hook).
QStringList g_activations;
// How many stand-in pages were constructed.
int g_pages_built = 0;

// One class stands in for each tab row: it has a widget of each sort the busy lock and the tooltip
// bar deal with, and it notes what the window asks of it in the globals above. It does not set its
// own "tabId" property; the notes rely on that being set from outside by the time a hook runs.
class StandInPage : public TabPage {
public:
    StandInPage(SettingsStore &store, QWidget *parent) : TabPage(store, parent)
    {
        ++g_pages_built;
        auto *layout = new QVBoxLayout(this);
        m_folder = new PathPicker(u"Folder"_s, PathPicker::Mode::Folder, this);
        m_folder->setObjectName(u"folder"_s);
        // Text changes are recorded next to the hook calls. A routing check compares the whole of
        // g_calls, so a selection written into the folder field would show up as an extra "field"
        // entry.
        connect(m_folder->edit(), &QLineEdit::textChanged, this,
                [this](const QString &text) { record(u"field"_s, text); });
        layout->addWidget(m_folder);
        m_run = add<QPushButton>(u"run"_s, u"Start the run."_s);
        m_stop = add<QPushButton>(u"stop"_s, u"Stop the run."_s);
        m_keep = add<QCheckBox>(u"keep"_s, u"Keep the sources."_s);
        // The next three tooltips are the edge cases of the tooltip bar: blanks alone must leave
        // its text as it is, surrounding blanks must be trimmed, and an empty tooltip must also
        // change nothing.
        add<QLineEdit>(u"title"_s, u"   "_s);
        add<QComboBox>(u"mode"_s, u"  Pick a mode.  "_s);
        add<QSlider>(u"amount"_s, {});
        add<QSpinBox>(u"count"_s, u"How many."_s);
        add<QPlainTextEdit>(u"notes"_s, u"Notes."_s);
    }

    // Needs the page's layout to exist, so the constructor creates it before the first call. The
    // object name is how tests reach the widgets that have no member of their own, through
    // findChild.
    template <class W> W *add(const QString &name, const QString &tooltip)
    {
        auto *widget = new W(this);
        widget->setObjectName(name);
        widget->setToolTip(tooltip);
        layout()->addWidget(widget);
        return widget;
    }

    // The three hooks only note the path they receive and open nothing, so the made-up paths of
    // the routing tests need no files behind them.
    void load_organizer_folder(const QString &folder) override { record(u"load_organizer_folder"_s, folder); }
    void load_organizer_image(const QString &file) override { record(u"load_organizer_image"_s, file); }
    void load_organizer_video(const QString &file) override { record(u"load_organizer_video"_s, file); }
    void on_activated() override { g_activations << property("tabId").toString(); }

    // Builds entries such as "cropper:load_organizer_folder(/m)". The tests compare these strings
    // exactly, so a change of format here means changing the expected lists too.
    void record(const QString &operation, const QString &argument)
    {
        g_calls << property("tabId").toString() + u':' + operation + u'(' + argument + u')';
    }

    // Qt children of the page, which deletes them; the pointers are good for as long as the page
    // lives.
    PathPicker *m_folder;
    QPushButton *m_run;
    QPushButton *m_stop;
    QCheckBox *m_keep;
};

// The unchecked cast holds because init() puts StandInPage behind each tab row; do not use it
// after overriding a factory with another page type. Asking for a page that has not been shown yet
// builds it, which adds to g_pages_built. A tab the window does not have gives null.
StandInPage *page_of(MainWindow &window, const QString &tab_id)
{
    return static_cast<StandInPage *>(window.get_tab(tab_id));
}

// The texts come in the order of the bar and keep the two leading blanks of each label, so a
// comparison covers order and spelling at once.
QStringList button_texts(const MainWindow &window)
{
    QStringList texts;
    for (const QPushButton *button : window.tab_buttons())
        texts << button->text();
    return texts;
}

// Returns null when the window has no such button. The callers use the result unchecked, so ask
// only for tabs that are visible in the mode under test.
QPushButton *tab_button(const MainWindow &window, const QString &tab_id)
{
    for (QPushButton *button : window.tab_buttons()) {
        if (button->property("tabId").toString() == tab_id)
            return button;
    }
    return nullptr;
}

// Sends the hover event straight to the widget, so the real pointer plays no part. sendEvent
// returns after delivery, and event filters have seen the event by then, so the bar can be checked
// on the next line.
void enter(QWidget *widget)
{
    QEnterEvent event(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(widget, &event);
}

// Reads the file afresh on each call, so checks see what was really written and not what the store
// holds in memory. If nothing can be read, an empty object takes its place.
ordered_json settings_file()
{
    return read_json_file(paths().settings_path).value_or(ordered_json::object());
}

// Section "window" of the settings file as compact JSON text.
QString stored_window()
{
    // A missing section comes out as the text "null". ordered_json keeps the keys in the order of
    // the file, so the expected strings must list width, height and maximized in that order.
    return qs(settings_file().value("window", ordered_json()).dump());
}

// Empty when the file has no such key, which the routing test uses to accept a start that stored
// nothing. A value that is not a string would throw here.
QString stored_active_tab()
{
    const ordered_json doc = settings_file();
    return doc.contains("active_tab") ? qs(doc["active_tab"].get<std::string>()) : QString();
}

} // namespace

// Each test, and each row of a data-driven test, runs between init() and cleanup() with its own
// installation, log and settings store. Files that steer the start, such as the settings file or
// the development mode marker, must be written before open_window(), because the window reads its
// state when it is made.
class MainWindowTest : public QObject {
    Q_OBJECT

private:
    // Holds the files a test works with. It is made first and released last, so the store and the
    // environment override live within its lifetime.
    std::unique_ptr<TempInstall> m_install;
    std::unique_ptr<EnvOverride> m_launched_by;
    // Keeps the newest 512 messages in memory; older ones drop out. Counting messages in
    // log_lines() is exact only while a test logs fewer than that.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
    std::shared_ptr<spdlog::logger> m_logger;
    // Stays empty until store() is first called, so a test can put its own settings file in place
    // before a store exists.
    std::unique_ptr<SettingsStore> m_store;

    // Gives the same store throughout a test. Windows and pages take it by reference; as locals of
    // the test they are gone before cleanup() resets it.
    SettingsStore &store()
    {
        if (!m_store)
            m_store = std::make_unique<SettingsStore>();
        return *m_store;
    }

    // Shows the window and waits for it to be exposed, since sizes, visibility and clicks mean
    // little before that. A failure is only a warning here: QVERIFY contains a bare return and
    // cannot be used in a function that returns a value.
    std::unique_ptr<MainWindow> open_window()
    {
        auto window = std::make_unique<MainWindow>(store(), m_logger);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get()))
            qWarning("window not exposed");
        return window;
    }

    // Takes the raw messages, without time or level, so tests can compare whole lines. They run
    // from oldest to newest, so last() is the latest message.
    QStringList log_lines() const
    {
        QStringList lines;
        for (const auto &message : m_sink->last_raw())
            lines << qs(std::string_view(message.payload.data(), message.payload.size()));
        return lines;
    }

    // The mode depends on whether the marker file exists; its content is empty. Call this before
    // open_window(). Switching off a mode that was never on is harmless, as the result of the
    // removal is ignored.
    void set_dev_mode(bool on)
    {
        if (on)
            quorrin::test::write_file(paths().dev_mode_marker_path, "");
        else
            QFile::remove(paths().dev_mode_marker_path);
    }

private Q_SLOTS:
    // Runs once, before the first window: the theme is applied to the application object and so
    // serves the windows of all tests.
    void initTestCase() { apply_theme(*qApp); }

    // Qt Test calls this before each test function and before each data row. The installation
    // comes first because the later steps and the tests work with paths inside it.
    void init()
    {
        m_install = std::make_unique<TempInstall>();
        // Most tests run as if the launcher had started the application: no splash on top.
        m_launched_by = std::make_unique<EnvOverride>("QRN_LAUNCHED_BY", u"1"_s);
        m_sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
        m_logger = std::make_shared<spdlog::logger>("test.main_window", m_sink);
        m_logger->set_level(spdlog::level::debug);
        // Replaces the factory of each row, the Settings page included, before any window exists.
        // A test that wants a missing or failing page overrides single rows again after this.
        for (const TabSpec &spec : TAB_SPECS)
            override_tab_factory(spec.tab_id, &make_page<StandInPage>);
        // These globals outlive a test, so without the reset a comparison would also see the calls
        // of the test before.
        g_calls.clear();
        g_activations.clear();
        g_pages_built = 0;
    }

    // Runs after a failed test as well. The prepared answer and the factory overrides are
    // process-wide and would leak into the next test; the store is released before the
    // installation its settings file lies in.
    void cleanup()
    {
        Question::reset_for_testing();
        clear_tab_factory_overrides();
        m_store.reset();
        m_launched_by.reset();
        m_install.reset();
    }

    void shows_ten_tabs_outside_development_mode()
    {
        {
            MainWindow unshown(store(), m_logger); // shown windows may get a hover from the pointer at once
            QCOMPARE(unshown.tooltip_bar()->text(), u"Tooltip: Hover over a control to see what it does."_s);
        }
        auto window = open_window();
        QCOMPARE(window->windowTitle(), u"Quorrin BETA"_s);
        QVERIFY(!window->development_mode());
        const QStringList expected{u"  Encode Merge"_s, u"  Duplicate Speed Up"_s, u"  Interpolate"_s,
                                   u"  Trim Clip"_s,    u"  Image Effect"_s,       u"  Cropper"_s,
                                   u"  Encode Brand"_s, u"  3D OpenPose Kit"_s,    u"  Organizer"_s,
                                   u"  Settings"_s};
        QCOMPARE(button_texts(*window), expected);
        // A tab left out in this mode is treated like an unknown one: there is no page for it,
        // activating it is refused, and the window stays where it was.
        QVERIFY(!window->get_tab(u"scenarios"_s));
        QVERIFY(!window->activate_tab(u"scenarios"_s));
        QCOMPARE(window->current_tab_id(), u"settings"_s);

        const QPushButton *merge = tab_button(*window, u"encode_merge"_s);
        QCOMPARE(merge->objectName(), u"TopTabButton"_s);
        QCOMPARE(merge->height(), 32);
        QCOMPARE(merge->toolTip(), qs(find_tab_spec("encode_merge")->tooltip));
        QVERIFY(merge->icon().isNull()); // no icon files in a fresh installation: text only
        // The buttons stay inside the bar, also after a switch has re-styled them.
        const QFrame *bar = window->findChild<QFrame *>(u"TabBar"_s);
        QCOMPARE(bar->height(), 45);
        window->activate_tab(u"encode_merge"_s);
        // Lets the restyling and layout work queued by the switch happen before the positions are
        // read.
        QApplication::processEvents();
        for (const QPushButton *button : window->tab_buttons()) {
            QCOMPARE(button->height(), 32);
            // QRect::bottom() is top + height - 1, so a button of height 32 at top 7 ends at 38.
            // The lowest top that still passes is 13, which ends at 44, the last row of the 45
            // pixel bar.
            QVERIFY(button->geometry().top() >= 7 && button->geometry().bottom() < 45);
        }
    }

    void development_mode_adds_scenarios_and_calls_its_activation_hook()
    {
        // The marker has to be there before the window is made. The extra tab comes first in the
        // bar, yet the window still opens on Settings.
        set_dev_mode(true);
        auto window = open_window();
        QVERIFY(window->development_mode());
        const QStringList texts = button_texts(*window);
        QCOMPARE(texts.size(), 11);
        QCOMPARE(texts.first(), u"  Scenarios"_s);
        QCOMPARE(window->current_tab_id(), u"settings"_s);
        QCOMPARE(g_activations, QStringList{u"settings"_s}); // the start-up switch is a switch too

        // A page's own reaction to being shown (the Scenarios notice) hangs on this hook.
        g_activations.clear();
        QTest::mouseClick(tab_button(*window, u"scenarios"_s), Qt::LeftButton);
        QCOMPARE(window->current_tab_id(), u"scenarios"_s);
        QCOMPARE(stored_active_tab(), u"scenarios"_s);
        QCOMPARE(g_activations, QStringList{u"scenarios"_s});
        // An unknown tab must cause neither a switch nor an activation, so the recorded list stays
        // as the click left it.
        QVERIFY(!window->activate_tab(u"nowhere"_s));
        QCOMPARE(g_activations, QStringList{u"scenarios"_s});
    }

    void rows_without_a_page_stay_out()
    {
        // A null factory means that the row has no page, and the window then gives it no button.
        // The two overrides that follow are made in reverse order on purpose of the check: the bar
        // must follow the order of TAB_SPECS, with Cropper before Organizer.
        for (const TabSpec &spec : TAB_SPECS)
            override_tab_factory(spec.tab_id, nullptr);
        override_tab_factory("organizer", &make_page<StandInPage>);
        override_tab_factory("cropper", &make_page<StandInPage>);
        auto window = open_window();
        QCOMPARE(button_texts(*window), (QStringList{u"  Cropper"_s, u"  Organizer"_s}));
        // Without a Settings page the window opens on the first tab it has.
        QCOMPARE(window->current_tab_id(), u"cropper"_s);
        QVERIFY(!window->get_tab(u"settings"_s));
        // A video is something trim_clip takes elsewhere in these tests; here it is refused
        // because the tab has no page, and no other page is handed the file.
        QVERIFY(!window->send_organizer_selection(u"trim_clip"_s, u"/m/a.mp4"_s, u"video"_s));
        QVERIFY(g_calls.isEmpty());
    }

    void opens_on_settings_and_records_clicks()
    {
        // A stored tab other than Settings shows two things at once: the start ignores it, and the
        // start does not overwrite it.
        quorrin::test::write_file(paths().settings_path, R"({"active_tab": "cropper"})");
        auto window = open_window();
        QCOMPARE(window->current_tab_id(), u"settings"_s);
        QVERIFY(tab_button(*window, u"settings"_s)->property("activeTab").toBool());
        QCOMPARE(stored_active_tab(), u"cropper"_s); // the start does not write it

        QTest::mouseClick(tab_button(*window, u"cropper"_s), Qt::LeftButton);
        QCOMPARE(window->current_tab_id(), u"cropper"_s);
        QCOMPARE(stored_active_tab(), u"cropper"_s);
        // The file named cropper from the beginning, so it takes this second click, on another
        // tab, to show that a click is written.
        QTest::mouseClick(tab_button(*window, u"organizer"_s), Qt::LeftButton);
        QCOMPARE(stored_active_tab(), u"organizer"_s);
        for (const QPushButton *button : window->tab_buttons())
            QCOMPARE(button->property("activeTab").toBool(), button->property("tabId") == u"organizer"_s);
        QVERIFY(log_lines().contains(u"Activated tab: organizer"_s));
    }

    // Width and height are judged separately: with -5 x 1100 the width falls back to 1280 while
    // the height of 1100 is kept. Values that are missing or not numbers give the default of 1280
    // x 900, which is also the minimum.
    void restores_the_stored_size_data()
    {
        QTest::addColumn<QByteArray>("window");
        QTest::addColumn<QSize>("size");
        QTest::newRow("below the minimum") << QByteArray(R"({"width": 1000, "height": 700})") << QSize(1280, 900);
        QTest::newRow("larger") << QByteArray(R"({"width": 1500, "height": 1000})") << QSize(1500, 1000);
        QTest::newRow("defaults") << QByteArray("{}") << QSize(1280, 900);
        QTest::newRow("not numbers") << QByteArray(R"({"width": "wide", "height": null})") << QSize(1280, 900);
        QTest::newRow("negative") << QByteArray(R"({"width": -5, "height": 1100})") << QSize(1280, 1100);
    }

    void restores_the_stored_size()
    {
        QFETCH(QByteArray, window);
        QFETCH(QSize, size);
        // The row's text becomes the value of "window", for example {"window": {"width": 1500,
        // "height": 1000}}. It is written before open_window(), which creates the store.
        quorrin::test::write_file(paths().settings_path, R"({"window": )" + window + "}");
        auto main = open_window();
        QCOMPARE(main->size(), size);
        QCOMPARE(main->minimumSize(), QSize(1280, 900));
    }

    // Saving is put off until the size has been left alone for a while. The 20 resizes come 40 ms
    // apart, each restarting that quiet period, so they must end in a single save. The waits place
    // the period between 40 ms and 400 ms; changing it beyond those limits breaks this test.
    void resizing_writes_the_settings_once_after_it_stops()
    {
        auto window = open_window();
        QTest::qWait(400); // anything the first show caused has settled
        // Counts log lines, not file changes, so a second save with the same content would be
        // noticed too.
        auto saves = [this] { return log_lines().filter(u"Saved window state: "_s).size(); };
        const int before = saves();
        for (int i = 1; i <= 20; ++i) {
            // Runs from 1310 x 925 to 1500 x 1020. All steps lie above the minimum of 1280 x 900
            // and fit the 1920 x 1200 test screen, so no step is clamped and each one is a real
            // resize.
            window->resize(1300 + 10 * i, 920 + 5 * i);
            QTest::qWait(40);
        }
        QCOMPARE(window->size(), QSize(1500, 1020));
        QCOMPARE(saves(), before); // still inside the quiet period of the last resize
        QTest::qWait(400);
        QCOMPARE(saves(), before + 1);
        QVERIFY(log_lines().contains(u"Saved window state: 1500x1020 maximized=False"_s));
        QCOMPARE(stored_window(), uR"({"width":1500,"height":1020,"maximized":false})"_s);
    }

    void closing_saves_the_state_and_says_goodbye()
    {
        auto window = open_window();
        // The close follows at once, inside the quiet period of the resize, so closing has to save
        // by itself and not leave it to the timer.
        window->resize(1400, 950);
        QVERIFY(window->close());
        QCOMPARE(stored_window(), uR"({"width":1400,"height":950,"maximized":false})"_s);
        QCOMPARE(log_lines().last(), u"Quorrin closed."_s);
    }

    // The lock disables the tab buttons and the controls of the current page, apart from the one
    // button passed along. Releasing it must bring back the state each control had before, which
    // is why one check box is disabled by hand first.
    void busy_lock_disables_and_restores()
    {
        auto window = open_window();
        StandInPage *page = page_of(*window, u"settings"_s);
        // Fetching this page builds it without switching to it, so it shows how a page that is
        // built but not current fares under the lock.
        StandInPage *other = page_of(*window, u"cropper"_s);
        page->m_keep->setEnabled(false); // disabled by the tab itself before the lock

        window->set_app_busy(true, page->m_stop);
        QVERIFY(window->is_app_busy());
        for (const QPushButton *button : window->tab_buttons())
            QVERIFY(!button->isEnabled());
        QVERIFY(page->m_stop->isEnabled());
        for (const char *name : {"run", "title", "mode", "amount"})
            QVERIFY2(!page->findChild<QWidget *>(QLatin1StringView(name))->isEnabled(), name);
        QVERIFY(!page->m_folder->edit()->isEnabled());
        QVERIFY(!page->m_folder->button()->isEnabled());
        QVERIFY(!page->m_keep->isEnabled());
        // Spin boxes as a whole and multi-line text stay usable; other pages are not touched.
        QVERIFY(page->findChild<QSpinBox *>(u"count"_s)->isEnabled());
        QVERIFY(page->findChild<QPlainTextEdit *>(u"notes"_s)->isEnabled());
        QVERIFY(other->m_run->isEnabled());
        QCOMPARE(log_lines().last(), u"App busy lock enabled."_s);

        // Taking it again releases the first lock before taking the new one.
        window->set_app_busy(true, page->m_run);
        QVERIFY(page->m_run->isEnabled());
        QVERIFY(!page->m_stop->isEnabled());

        window->set_app_busy(false);
        QVERIFY(!window->is_app_busy());
        for (const QPushButton *button : window->tab_buttons())
            QVERIFY(button->isEnabled());
        // This list also covers the second lock. Had that one noted the states while the first was
        // still in force, run, title, mode and amount would have been remembered as disabled and
        // would stay so now.
        for (const char *name : {"run", "stop", "title", "mode", "amount"})
            QVERIFY2(page->findChild<QWidget *>(QLatin1StringView(name))->isEnabled(), name);
        QVERIFY(page->m_folder->edit()->isEnabled());
        QVERIFY2(!page->m_keep->isEnabled(), "a check box disabled before the lock stays disabled");
        QCOMPARE(log_lines().last(), u"App busy lock disabled."_s);
    }

    // The expected sizes keep 16 pixels of the available width and 40 of the height free: 1366 x
    // 768 leaves 1350 x 728. The minimum is 1280 x 900 cut down to that room, so 1280 x 728 there
    // and 784 x 560 on 800 x 600.
    void window_sizes_fit_the_screen_data()
    {
        QTest::addColumn<QSize>("stored");
        QTest::addColumn<QSize>("available");
        QTest::addColumn<QSize>("minimum");
        QTest::addColumn<QSize>("opening");
        QTest::newRow("desktop: stored size below the minimum")
            << QSize(1000, 700) << QSize(1920, 1160) << QSize(1280, 900) << QSize(1280, 900);
        QTest::newRow("desktop: larger stored size kept")
            << QSize(1500, 1000) << QSize(1920, 1160) << QSize(1280, 900) << QSize(1500, 1000);
        // The stored width of 1280 would fit into 1350, yet the window is to open 1350 wide: where
        // the screen cannot hold the usual minimum, it takes all the room there is.
        QTest::newRow("1366 x 768 laptop")
            << QSize(1280, 900) << QSize(1366, 768) << QSize(1280, 728) << QSize(1350, 728);
        QTest::newRow("1366 x 768 above a task bar")
            << QSize(1280, 900) << QSize(1366, 728) << QSize(1280, 688) << QSize(1350, 688);
        QTest::newRow("stored size larger than the screen")
            << QSize(2400, 1400) << QSize(1366, 768) << QSize(1280, 728) << QSize(1350, 728);
        QTest::newRow("800 x 600") << QSize(1280, 900) << QSize(800, 600) << QSize(784, 560) << QSize(784, 560);
        // A default QSize is invalid, with -1 for both sides, so subtracting the margins would
        // give nonsense. This case must skip the fitting and keep the usual minimum and the stored
        // size.
        QTest::newRow("no screen known") << QSize(1500, 1000) << QSize() << QSize(1280, 900) << QSize(1500, 1000);
    }

    void window_sizes_fit_the_screen()
    {
        QFETCH(QSize, stored);
        QFETCH(QSize, available);
        QFETCH(QSize, minimum);
        QFETCH(QSize, opening);
        // Calls the calculation directly, without a window, so screens of any size can be tried
        // whatever screen the test runs on.
        const WindowSizes sizes = fit_window_sizes(stored, available);
        QCOMPARE(sizes.minimum, minimum);
        QCOMPARE(sizes.opening, opening);
    }

    void every_page_sits_in_a_scroll_area()
    {
        auto window = open_window();
        for (const QPushButton *button : window->tab_buttons()) {
            const QString id = button->property("tabId").toString();
            // Asked for before get_tab(), so for tabs not opened yet this call has to build the
            // page and its scroll area itself.
            const QScrollArea *scroll = window->page_scroll_area(id);
            QVERIFY2(scroll, qPrintable(id));
            QCOMPARE(scroll->widget(), static_cast<QWidget *>(window->get_tab(id)));
            QVERIFY(scroll->widgetResizable());
        }
        // A page taller than the window scrolls; one that fits fills the area without a scroll bar.
        StandInPage *cropper = page_of(*window, u"cropper"_s);
        // Taller than any window on the 1200 pixel test screen, so it must scroll. The scroll
        // range is the page height minus the visible height: with 800 pixels visible it would end
        // at 1200.
        cropper->setMinimumHeight(2000);
        window->activate_tab(u"cropper"_s, false);
        QTRY_VERIFY(window->page_scroll_area(u"cropper"_s)->verticalScrollBar()->isVisible());
        QCOMPARE(window->page_scroll_area(u"cropper"_s)->verticalScrollBar()->maximum(),
                 2000 - window->page_scroll_area(u"cropper"_s)->viewport()->height());
        window->activate_tab(u"organizer"_s, false);
        // Layout and scroll bars settle through events after the switch, hence the retrying check.
        // Once the bar is gone, the page must be exactly as large as the visible area.
        QTRY_VERIFY(!window->page_scroll_area(u"organizer"_s)->verticalScrollBar()->isVisible());
        QCOMPARE(page_of(*window, u"organizer"_s)->size(),
                 window->page_scroll_area(u"organizer"_s)->viewport()->size());
    }

    void stop_button_reads_stopping_until_the_lock_is_released()
    {
        auto window = open_window();
        StandInPage *page = page_of(*window, u"settings"_s);
        page->m_stop->setText(u"Stop"_s);
        window->set_app_busy(true, page->m_stop);
        QTest::mouseClick(page->m_stop, Qt::LeftButton);
        QCOMPARE(page->m_stop->text(), u"Stopping\u2026"_s);
        QVERIFY(!page->m_stop->isEnabled());

        window->set_app_busy(false);
        QVERIFY(page->m_stop->isEnabled());
        // The relabelling went with the lock: a click on the idle button changes nothing.
        page->m_stop->setText(u"Stop"_s);
        QTest::mouseClick(page->m_stop, Qt::LeftButton);
        QCOMPARE(page->m_stop->text(), u"Stop"_s);
    }

    // Covers both answers to the question on closing: no leaves the window and the job alone, yes
    // stops the job and waits for it. The job's slow clean-up makes a window that closes too early
    // show, because the partial file would still be there.
    void closing_during_a_job_asks_and_waits_for_its_clean_up()
    {
        auto window = open_window();
        StandInPage *page = page_of(*window, u"settings"_s);
        const QString partial = m_install->path(u"partial.tmp"_s);
        // Writes a partial file, works until stopped, then takes a moment to remove it again.
        auto *job = new TabJob(
            u"stand_in"_s,
            [partial](CancelFlag &cancel, const LogFn &, const ProgressFn &) {
                // Creates an empty file; the temporary QFile closes it at the end of the
                // statement. Its existence tells the test that the job's work has really begun.
                QFile(partial).open(QIODevice::WriteOnly);
                while (!cancel.is_set())
                    QThread::msleep(5);
                // The delay lies between the stop request and the removal, so a close that merely
                // asks the job to stop and does not wait finds the file still in place.
                QThread::msleep(300);
                QFile::remove(partial);
            },
            page);
        bool finished = false;
        // With the page as context, the callback runs in the page's thread and is dropped once the
        // page is destroyed. It therefore arrives only if the window handles the job's last events
        // before it takes its pages down.
        connect(job->signals(), &JobSignals::finished, page, [&] {
            finished = true;
            window->set_app_busy(false);
        });
        window->set_app_busy(true, page->m_stop);
        job->start();
        // Without this wait the close could come before the job has written anything, and the
        // checks on the file would say nothing.
        QTRY_VERIFY(QFileInfo::exists(partial));

        // The answer has to be set before close(), which asks the question while it runs; no real
        // dialog could be answered from here.
        Question::set_next_answer(false);
        QVERIFY(!window->close());
        QCOMPARE(Question::last_asked()->text, u"A job is running. Stop it and quit?"_s);
        QVERIFY(job->running());
        QVERIFY(QFileInfo::exists(partial));

        Question::set_next_answer(true);
        QVERIFY(window->close());
        QVERIFY(!job->running());
        QVERIFY2(finished, "the job's last report is delivered before the window goes");
        QVERIFY(!window->is_app_busy());
        QVERIFY(!QFileInfo::exists(partial));
        QCOMPARE(log_lines().last(), u"Quorrin closed."_s);
    }

    void closing_while_idle_asks_nothing()
    {
        auto window = open_window();
        QVERIFY(window->close());
        // Depends on cleanup() having reset the question after the test before, which did ask one.
        QVERIFY(!Question::last_asked());
    }

    void routing_data()
    {
        QTest::addColumn<bool>("dev_mode");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("calls"); // empty: nothing happens, no switch
        const QString folder = u"/media/set"_s;
        const QString image = u"/media/set/a.png"_s;
        const QString video = u"/media/set/b.mp4"_s;
        const QString file = u"/media/set/c.txt"_s;
        // The return type is spelled out because a lambda would otherwise return the row by value,
        // and the values must be streamed into the row that Qt Test keeps.
        auto row = [](const char *name) -> QTestData & { return QTest::newRow(name); };

        // These two tools work on folders: whatever the kind, a selected file is turned into the
        // folder that holds it, so /media/set/b.mp4 arrives as /media/set.
        row("encode_merge folder") << false << u"encode_merge"_s << u"folder"_s << folder
                                   << QStringList{u"encode_merge:load_organizer_folder(/media/set)"_s};
        row("encode_merge video") << false << u"encode_merge"_s << u"video"_s << video
                                  << QStringList{u"encode_merge:load_organizer_folder(/media/set)"_s};
        row("encode_merge image") << false << u"encode_merge"_s << u"image"_s << image
                                  << QStringList{u"encode_merge:load_organizer_folder(/media/set)"_s};
        row("duplicate_speed_up file") << false << u"duplicate_speed_up"_s << u"file"_s << file
                                       << QStringList{u"duplicate_speed_up:load_organizer_folder(/media/set)"_s};
        row("duplicate_speed_up folder") << false << u"duplicate_speed_up"_s << u"folder"_s << folder
                                         << QStringList{u"duplicate_speed_up:load_organizer_folder(/media/set)"_s};
        // Cropper and Image Effect take an image as the file itself. Other kinds fall back to the
        // folder: a folder as it is, a file as its parent.
        row("cropper image") << false << u"cropper"_s << u"image"_s << image
                             << QStringList{u"cropper:load_organizer_image(/media/set/a.png)"_s};
        row("cropper video") << false << u"cropper"_s << u"video"_s << video
                             << QStringList{u"cropper:load_organizer_folder(/media/set)"_s};
        row("cropper folder") << false << u"cropper"_s << u"folder"_s << folder
                              << QStringList{u"cropper:load_organizer_folder(/media/set)"_s};
        row("image_effect image") << false << u"image_effect"_s << u"image"_s << image
                                  << QStringList{u"image_effect:load_organizer_image(/media/set/a.png)"_s};
        row("image_effect folder") << false << u"image_effect"_s << u"folder"_s << folder
                                   << QStringList{u"image_effect:load_organizer_folder(/media/set)"_s};
        row("image_effect file") << false << u"image_effect"_s << u"file"_s << file
                                 << QStringList{u"image_effect:load_organizer_folder(/media/set)"_s};
        // The three video tools have no such fallback. What is not a video is refused outright,
        // and the window must not switch either.
        row("trim_clip video") << false << u"trim_clip"_s << u"video"_s << video
                               << QStringList{u"trim_clip:load_organizer_video(/media/set/b.mp4)"_s};
        row("trim_clip image") << false << u"trim_clip"_s << u"image"_s << image << QStringList();
        row("trim_clip folder") << false << u"trim_clip"_s << u"folder"_s << folder << QStringList();
        row("encode_brand video") << false << u"encode_brand"_s << u"video"_s << video
                                  << QStringList{u"encode_brand:load_organizer_video(/media/set/b.mp4)"_s};
        row("encode_brand image") << false << u"encode_brand"_s << u"image"_s << image << QStringList();
        row("interpolate video") << false << u"interpolate"_s << u"video"_s << video
                                 << QStringList{u"interpolate:load_organizer_video(/media/set/b.mp4)"_s};
        row("interpolate file") << false << u"interpolate"_s << u"file"_s << file << QStringList();
        // Scenarios takes images alone, and only while development mode shows the tab; the same
        // image is refused when the tab is hidden.
        row("scenarios image") << true << u"scenarios"_s << u"image"_s << image
                               << QStringList{u"scenarios:load_organizer_image(/media/set/a.png)"_s};
        row("scenarios video") << true << u"scenarios"_s << u"video"_s << video << QStringList();
        row("scenarios hidden") << false << u"scenarios"_s << u"image"_s << image << QStringList();
        // These rows are visible tabs that take no selection at all, followed by an id that
        // belongs to no tab. Both must end the same way, with nothing called and no switch.
        row("settings") << false << u"settings"_s << u"image"_s << image << QStringList();
        row("organizer") << false << u"organizer"_s << u"folder"_s << folder << QStringList();
        row("openpose_3d") << false << u"openpose_3d"_s << u"image"_s << image << QStringList();
        row("unknown tab") << false << u"nowhere"_s << u"folder"_s << folder << QStringList();
    }

    void routing()
    {
        QFETCH(bool, dev_mode);
        QFETCH(QString, action);
        QFETCH(QString, kind);
        QFETCH(QString, path);
        QFETCH(QStringList, calls);
        set_dev_mode(dev_mode);
        auto window = open_window();
        // Opening the window has already activated Settings, so the records are emptied here to
        // leave just what the selection causes.
        g_calls.clear();
        g_activations.clear();

        const bool handled = window->send_organizer_selection(action, path, kind);
        QCOMPARE(g_calls, calls);
        // The return value must agree with the effect: true exactly when a page was handed
        // something.
        QCOMPARE(handled, !calls.isEmpty());
        if (handled) {
            QCOMPARE(window->current_tab_id(), action);
            QCOMPARE(stored_active_tab(), action);
        } else {
            QCOMPARE(window->current_tab_id(), u"settings"_s);
            // A refused selection must not be stored as the active tab. Either the key is missing
            // or it names the tab the window opened on.
            QVERIFY(stored_active_tab().isEmpty() || stored_active_tab() == u"settings"_s);
        }
        // A handled selection switches like a click does, activation hook included.
        QCOMPARE(g_activations, handled ? QStringList{action} : QStringList());
    }

    // Only the page the window opens on is built at start; a switch, an Organizer selection or a
    // routed request builds its target (once) before handing it anything.
    void pages_are_built_when_first_needed()
    {
        set_dev_mode(true);
        auto window = open_window();
        QCOMPARE(g_pages_built, 1);
        // Asking page_built() must not build anything itself, which the later count of 1 confirms.
        // get_tab() is no use for this check, since it would build the page.
        for (const TabSpec *spec : visible_tab_specs(true))
            QCOMPARE(window->page_built(qs(spec->tab_id)), spec->tab_id == "settings");
        QVERIFY(window->stop_running_jobs(100)); // looks for jobs without building pages
        QCOMPARE(g_pages_built, 1);

        // A selection the tool does not take builds nothing.
        QVERIFY(!window->send_organizer_selection(u"trim_clip"_s, u"/m/a.png"_s, u"image"_s));
        QVERIFY(!window->page_built(u"trim_clip"_s));
        QVERIFY(window->send_organizer_selection(u"trim_clip"_s, u"/m/a.mp4"_s, u"video"_s));
        QVERIFY(window->page_built(u"trim_clip"_s));
        QVERIFY(window->route_to(u"cropper"_s, {.kind = RouteRequest::Kind::Folder, .path = u"/m"_s}));
        QTest::mouseClick(tab_button(*window, u"organizer"_s), Qt::LeftButton);
        QCOMPARE(g_calls,
                 (QStringList{u"trim_clip:load_organizer_video(/m/a.mp4)"_s, u"cropper:load_organizer_folder(/m)"_s}));
        QCOMPARE(g_activations, (QStringList{u"settings"_s, u"trim_clip"_s, u"cropper"_s, u"organizer"_s}));
        // Settings from the start, then trim_clip by selection, cropper by request and organizer
        // by click: four pages, one for each way of reaching a tab. Going back to trim_clip below
        // must reuse its page.
        QCOMPARE(g_pages_built, 4);
        QVERIFY(window->activate_tab(u"trim_clip"_s));
        QCOMPARE(g_pages_built, 4);

        // A page built late sits in its scroll area and echoes its tooltips like the first one.
        StandInPage *organizer = page_of(*window, u"organizer"_s);
        QCOMPARE(window->page_scroll_area(u"organizer"_s)->widget(), static_cast<QWidget *>(organizer));
        enter(organizer->m_stop);
        QCOMPARE(window->tooltip_bar()->text(), u"Tooltip: Stop the run."_s);
        QVERIFY(!window->page(u"nowhere"_s));
        QCOMPARE(g_pages_built, 4);
    }

    // A page whose constructor fails leaves no empty scroll area behind and is tried again next time;
    // the window stays on the page it showed.
    void a_page_that_cannot_be_built()
    {
        // The lambda only throws, so without the written return type it would count as returning
        // void and would not match a page factory.
        override_tab_factory("cropper", [](SettingsStore &, QWidget *) -> TabPage * { throw Error("no cropper"); });
        auto window = open_window();
        // The second round shows that a failure is not remembered: the factory is called and
        // throws again, and the one scroll area found is still that of Settings.
        for (int attempt = 0; attempt < 2; ++attempt) {
            QVERIFY_THROWS_EXCEPTION(Error, window->activate_tab(u"cropper"_s));
            QCOMPARE(window->current_tab_id(), u"settings"_s);
            QVERIFY(!window->page_built(u"cropper"_s));
            QCOMPARE(window->findChildren<QScrollArea *>(u"PageScrollArea"_s).size(), 1);
        }
    }

    void pages_reach_the_window()
    {
        auto window = open_window();
        StandInPage *organizer = page_of(*window, u"organizer"_s);
        QCOMPARE(main_window_of(organizer), window.get());
        QCOMPARE(organizer->main_window(), window.get());
        // The lookup must also work from a control deep inside a page, not just from the page
        // itself.
        QCOMPARE(main_window_of(organizer->m_run), window.get());

        organizer->send_organizer_selection(u"trim_clip"_s, u"/media/b.mp4"_s, u"video"_s);
        QCOMPARE(g_calls, QStringList{u"trim_clip:load_organizer_video(/media/b.mp4)"_s});
        QCOMPARE(window->current_tab_id(), u"trim_clip"_s);
        organizer->activate_tab(u"encode_merge"_s);
        QCOMPARE(window->current_tab_id(), u"encode_merge"_s);
        // Taken through one page and released through another: the lock belongs to the window, and
        // the pages merely pass the call on.
        page_of(*window, u"encode_merge"_s)->set_app_busy(true);
        QVERIFY(window->is_app_busy());
        organizer->set_app_busy(false);
        QVERIFY(!window->is_app_busy());

        // A routed request switches first, then reaches the page's hook; one the page declines (the
        // base class takes no merge) reports false but leaves the switch.
        g_calls.clear();
        QVERIFY(organizer->route_to(u"cropper"_s, {.kind = RouteRequest::Kind::Image, .path = u"/m/c.png"_s}));
        QCOMPARE(g_calls, QStringList{u"cropper:load_organizer_image(/m/c.png)"_s});
        QCOMPARE(window->current_tab_id(), u"cropper"_s);
        QVERIFY(!organizer->route_to(u"encode_merge"_s, {.kind = RouteRequest::Kind::MergeClips, .path = u"/m"_s}));
        QCOMPARE(window->current_tab_id(), u"encode_merge"_s);
        // An unknown target is refused before any switch, unlike the declined request above, which
        // had already moved to its tab.
        QVERIFY(!organizer->route_to(u"nowhere"_s, {.kind = RouteRequest::Kind::Folder, .path = u"/m"_s}));
        QCOMPARE(window->current_tab_id(), u"encode_merge"_s);

        // A page on its own has no window; the helpers then do nothing.
        StandInPage alone(store(), nullptr);
        QVERIFY(!alone.main_window());
        alone.set_app_busy(true);
        alone.activate_tab(u"cropper"_s);
        QVERIFY(!alone.route_to(u"cropper"_s, {.kind = RouteRequest::Kind::Folder, .path = u"/m"_s}));
        QCOMPARE(window->current_tab_id(), u"encode_merge"_s);
    }

    void tooltip_bar_echoes_hovered_controls()
    {
        auto window = open_window();
        StandInPage *page = page_of(*window, u"settings"_s);
        QLabel *bar = window->tooltip_bar();
        QCOMPARE(bar->objectName(), u"TooltipBar"_s);
        QCOMPARE(bar->height(), 34);

        // The bar keeps its last useful text: leaving a control, or entering one with a blank or
        // missing tooltip, must not clear it. That is why the same text is expected several times
        // in a row.
        enter(page->m_run);
        QCOMPARE(bar->text(), u"Tooltip: Start the run."_s);
        enter(page->findChild<QLineEdit *>(u"title"_s)); // only blanks
        QCOMPARE(bar->text(), u"Tooltip: Start the run."_s);
        enter(page->findChild<QSlider *>(u"amount"_s)); // none at all
        QCOMPARE(bar->text(), u"Tooltip: Start the run."_s);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(page->m_run, &leave);
        QCOMPARE(bar->text(), u"Tooltip: Start the run."_s);
        enter(page->findChild<QComboBox *>(u"mode"_s));
        QCOMPARE(bar->text(), u"Tooltip: Pick a mode."_s);
        enter(page->m_folder->edit()); // inner parts of compound widgets are watched too
        QCOMPARE(bar->text(), u"Tooltip: Pick a mode."_s);
        // The tooltip is set on the picker long after the window began watching, and must still
        // come up when the pointer enters the picker's inner button. Texts may therefore not be
        // collected once at the start.
        page->m_folder->setToolTip(u"Source folder."_s);
        enter(page->m_folder->button());
        QCOMPARE(bar->text(), u"Tooltip: Source folder."_s);
        enter(tab_button(*window, u"organizer"_s));
        QCOMPARE(bar->text(), u"Tooltip: "_s + qs(find_tab_spec("organizer")->tooltip));

        // The filter never consumes the events it watches.
        QLineEdit *title = page->findChild<QLineEdit *>(u"title"_s);
        // Typing goes through the same watched widget, so the text arrives only if the window's
        // event filter lets key events pass.
        title->setFocus();
        QTest::keyClicks(title, u"abc"_s);
        QCOMPARE(title->text(), u"abc"_s);
    }

    void splash_overlay_in_stand_alone_starts()
    {
        // init() pretends that a launcher is present. The variable has to be gone before the
        // window is made, as that is when the window decides whether to create the overlay.
        m_launched_by.reset();
        EnvOverride unset("QRN_LAUNCHED_BY", std::nullopt);
        auto window = open_window();
        SplashOverlay *splash = window->splash_overlay();
        QVERIFY(splash);
        QCOMPARE(splash->objectName(), u"SplashOverlay"_s);
        QVERIFY(splash->isVisible());
        QVERIFY(splash->testAttribute(Qt::WA_TransparentForMouseEvents));
        QCOMPARE(splash->geometry(), window->rect());
        QVERIFY(!splash->has_image());
        QVERIFY(log_lines().contains(u"Splash overlay shown for 2000 ms."_s));

        window->resize(1500, 1000);
        // The overlay must follow the window when it is resized, or it would leave part of the
        // window uncovered.
        QTRY_COMPARE(splash->geometry(), window->rect());
        // Unless the user clicks or types first, it stays for the two seconds.
        QTRY_VERIFY_WITH_TIMEOUT(splash->isHidden(), 3000);
        QCOMPARE(window->splash_overlay(), splash); // a hidden child, not deleted
        QVERIFY(log_lines().contains(u"Splash overlay hidden."_s));
    }

    // A click or a key press ends the splash at once, and still does what it does without one: the
    // click reaches the control beneath, the key its focus widget.
    void splash_overlay_ends_at_the_first_click_or_key_data()
    {
        QTest::addColumn<bool>("click");
        QTest::newRow("click") << true;
        QTest::newRow("key press") << false;
    }

    void splash_overlay_ends_at_the_first_click_or_key()
    {
        // Each row ends the splash in its own way and also checks the ordinary effect of the
        // input: the click switches tabs, the key types an "a".
        QFETCH(bool, click);
        m_launched_by.reset();
        EnvOverride unset("QRN_LAUNCHED_BY", std::nullopt);
        auto window = open_window();
        SplashOverlay *splash = window->splash_overlay();
        QVERIFY(splash && splash->isVisible());
        QElapsedTimer waited;
        waited.start();
        if (click) {
            QTest::mouseClick(tab_button(*window, u"cropper"_s), Qt::LeftButton);
            QCOMPARE(window->current_tab_id(), u"cropper"_s);
        } else {
            QLineEdit *title = page_of(*window, u"settings"_s)->findChild<QLineEdit *>(u"title"_s);
            title->setFocus();
            QTest::keyClick(title, Qt::Key_A);
            QCOMPARE(title->text(), u"a"_s);
        }
        // Checked directly, without retrying, unlike the timed case above: the press itself has to
        // hide the overlay.
        QVERIFY(splash->isHidden());
        QVERIFY(waited.elapsed() < 2000);
        QVERIFY(log_lines().contains(u"Splash overlay hidden."_s));
        // Later presses have nothing to end: the window no longer watches them for the splash.
        QTest::mouseClick(tab_button(*window, u"organizer"_s), Qt::LeftButton);
        QCOMPARE(log_lines().count(u"Splash overlay hidden."_s), 1);
    }

    void no_splash_overlay_when_the_launcher_shows_one()
    {
        // init() has set QRN_LAUNCHED_BY, so no overlay is created at all and splash_overlay()
        // returns null.
        auto window = open_window();
        QVERIFY(!window->splash_overlay());
        QVERIFY(log_lines().contains(u"Native launcher splash active; in-app splash overlay disabled."_s));
        window->hide_splash(); // harmless without an overlay
        QVERIFY(!log_lines().contains(u"Splash overlay hidden."_s));
    }

    void splash_overlay_paints_the_image_cover_or_the_title()
    {
        // A wide image: left third red, middle green, right third blue. Covering a 4:3 area crops the
        // sides evenly, so red and blue shrink while the middle stays put.
        QImage image(300, 100, QImage::Format_RGB32);
        image.fill(QColor(0, 200, 0));
        // Paints both outer thirds in one pass: x runs over the red columns 0 to 99 while 299 - x
        // runs over the blue ones from 299 down to 200.
        for (int y = 0; y < 100; ++y) {
            for (int x = 0; x < 100; ++x) {
                image.setPixelColor(x, y, QColor(200, 0, 0));
                image.setPixelColor(299 - x, y, QColor(0, 0, 200));
            }
        }
        const QString file = ResourceLocator().splash_image();
        QVERIFY(image.save(file));

        SplashOverlay with_image(file);
        QVERIFY(with_image.has_image());
        with_image.resize(400, 300);
        const QImage shot = with_image.grab().toImage();
        // Scaled to 900 x 300 and shifted left by 250: columns 0..49 are red, 50..349 green.
        const int dimmed = 200 * (255 - 45) / 255;
        // Scaling and blending round differently from the sum above, so each channel may be off by
        // up to 3.
        auto near = [](QColor a, QColor b) {
            return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 &&
                   std::abs(a.blue() - b.blue()) <= 3;
        };
        // Traced back to the source, column 20 is (20 + 250) / 3 = 90, still red; column 200 is
        // 150, green; column 380 is 210, blue.
        QVERIFY(near(shot.pixelColor(20, 150), QColor(dimmed, 0, 0)));
        QVERIFY(near(shot.pixelColor(200, 150), QColor(0, dimmed, 0)));
        QVERIFY(near(shot.pixelColor(380, 150), QColor(0, 0, dimmed)));
        // Column 60 comes from source column 103 and is green. Stretching the image to 400 x 300
        // would show source column 45 there, which is red, and fitting it whole would leave this
        // high row uncovered.
        QVERIFY(near(shot.pixelColor(60, 10), QColor(0, dimmed, 0)));

        SplashOverlay without(m_install->path(u"missing.png"_s));
        QVERIFY(!without.has_image());
        without.resize(400, 300);
        const QImage title = without.grab().toImage();
        QCOMPARE(title.pixelColor(5, 5), QColor(u"#03050a"_s));
        // Counts the pixels that have exactly the title colour. Smoothed letter edges are blends
        // and do not count, so the limit of 50 is a low one that does not depend on the exact
        // font.
        int green = 0;
        for (int y = 0; y < title.height(); ++y)
            for (int x = 0; x < title.width(); ++x)
                green += title.pixelColor(x, y) == QColor(u"#39ff88"_s);
        QVERIFY2(green > 50, "the drawn title stands in for the image");
    }
};

} // namespace quorrin

// A screen larger than the window's 1280 x 900, as on the desktops the window was laid out for.
QRN_TEST_MAIN_ON_SCREEN(quorrin::MainWindowTest, 1920, 1200)
#include "main_window_test.moc"
