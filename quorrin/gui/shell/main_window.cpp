#include "quorrin/gui/shell/main_window.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/logging_setup.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/gui/shell/splash.h"
#include "quorrin/gui/shell/tab_button.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

constexpr int RESIZE_SAVE_DELAY_MS = 250;
constexpr int SPLASH_DURATION_MS = 2000;
constexpr int MIN_WIDTH = 1280;
constexpr int MIN_HEIGHT = 900;
constexpr int TAB_BAR_HEIGHT = 45;
// How long closing the window waits for a stopped job's clean-up: ffmpeg gets up to 3 s to end
// before it is killed, then the run deletes its files.
constexpr int CLOSE_WAIT_MS = 5000;

// The kinds of control the busy lock disables; everything else (spin boxes as a whole, multi-line
// text, lists, tables) stays usable so that a running job's output can still be read and scrolled.
bool lockable(const QWidget *widget)
{
    return qobject_cast<const QAbstractButton *>(widget) || qobject_cast<const QLineEdit *>(widget) ||
           qobject_cast<const QComboBox *>(widget) || qobject_cast<const QSlider *>(widget);
}

} // namespace

WindowSizes fit_window_sizes(QSize stored, QSize available)
{
    QSize room(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    if (available.isValid() && !available.isEmpty())
        room = (available - WINDOW_FRAME_ALLOWANCE).expandedTo(QSize(1, 1));
    WindowSizes sizes;
    sizes.minimum = QSize(MIN_WIDTH, MIN_HEIGHT).boundedTo(room);
    sizes.opening = stored.expandedTo(sizes.minimum).boundedTo(room);
    // A screen too small for the usual size gets all of itself: the full width gives the tab bar and
    // the pages the room their labels and columns need.
    if (room.width() < MIN_WIDTH || room.height() < MIN_HEIGHT)
        sizes.opening = room;
    return sizes;
}

MainWindow *main_window_of(const QWidget *widget)
{
    return widget ? qobject_cast<MainWindow *>(widget->window()) : nullptr;
}

// ---- MainWindow ------------------------------------------------------------------------------------

MainWindow::MainWindow(SettingsStore &store, std::shared_ptr<spdlog::logger> logger, QWidget *parent)
    : QMainWindow(parent), m_store(store), m_logger(logger ? std::move(logger) : get_logger()),
      m_dev_mode(quorrin::development_mode())
{
    setWindowTitle(QString::fromUtf8(APP_NAME) + u" BETA"_s);
    restore_window_size();

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_stack = new QStackedWidget(central);
    build_tab_bar(central);
    layout->addWidget(m_stack, 1);

    m_tooltip_bar = new QLabel(u"Tooltip: Hover over a control to see what it does."_s, central);
    m_tooltip_bar->setObjectName(u"TooltipBar"_s);
    m_tooltip_bar->setFixedHeight(34);
    m_tooltip_bar->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(m_tooltip_bar);
    setCentralWidget(central);

    // Widgets created later (rows a page adds at run time) are not watched; pages that want their
    // tooltips echoed create their controls up front. Pages get the filter when they are built.
    const QList<QWidget *> widgets = findChildren<QWidget *>();
    for (QWidget *widget : widgets)
        widget->installEventFilter(this);

    m_resize_timer = new QTimer(this);
    m_resize_timer->setSingleShot(true);
    m_resize_timer->setInterval(RESIZE_SAVE_DELAY_MS);
    connect(m_resize_timer, &QTimer::timeout, this, &MainWindow::save_window_state_logged);

    // The window always opens on Settings; the stored active_tab is a record, not a start page. The
    // page opened here is the only one built before the window is shown.
    if (find_tab(u"settings"_s))
        activate_tab(u"settings"_s, false);
    else if (!m_tabs.empty())
        activate_tab(m_tabs.front().id, false);

    start_splash();
}

MainWindow::~MainWindow() = default;

void MainWindow::restore_window_size()
{
    const auto width = m_store.get_int(keys::window::WIDTH);
    const auto height = m_store.get_int(keys::window::HEIGHT);
    const QSize stored(int(std::clamp<long long>(width, 1, QWIDGETSIZE_MAX)),
                       int(std::clamp<long long>(height, 1, QWIDGETSIZE_MAX)));
    const QScreen *shown_on = screen();
    const WindowSizes sizes = fit_window_sizes(stored, shown_on ? shown_on->availableGeometry().size() : QSize());
    setMinimumSize(sizes.minimum);
    resize(sizes.opening);
    if (m_store.get_bool(keys::window::MAXIMIZED))
        setWindowState(windowState() | Qt::WindowMaximized);
}

void MainWindow::build_tab_bar(QWidget *central)
{
    auto *bar = new QFrame(central);
    bar->setObjectName(u"TabBar"_s);
    bar->setFixedHeight(TAB_BAR_HEIGHT);
    auto *bar_layout = new QHBoxLayout(bar);
    bar_layout->setContentsMargins(4, 7, 4, 4);
    bar_layout->setSpacing(UI_SPACING);
    central->layout()->addWidget(bar);

    for (const TabSpec *spec : visible_tab_specs(m_dev_mode)) {
        const QString id = qs(spec->tab_id);
        auto *button = new TabButton(QLatin1StringView(ICON_TEXT_PADDING) + qs(spec->label), bar);
        button->setCursor(Qt::PointingHandCursor);
        button->setObjectName(u"TopTabButton"_s);
        button->setProperty("tabId", id);
        button->restore_height();
        button->setToolTip(qs(spec->tooltip));
        apply_button_icon(button, qs(spec->icon));
        connect(button, &QPushButton::clicked, this, [this, id] { activate_tab(id); });
        bar_layout->addWidget(button, 1);

        m_tabs.push_back({spec, id, button, nullptr, nullptr});
    }
}

TabPage *MainWindow::build_page(Tab &tab)
{
    if (tab.page)
        return tab.page;
    QElapsedTimer timer;
    timer.start();
    // Pages are laid out for 1280 x 900; on a smaller screen they scroll rather than push their lower
    // controls out of reach. The stack holds the built pages' scroll areas in tab order.
    // Owned here until the page is in it, so that a page that cannot be built leaves nothing behind.
    auto scroll = std::make_unique<QScrollArea>(m_stack);
    scroll->setObjectName(u"PageScrollArea"_s);
    scroll->setProperty("tabId", tab.id);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // Built where it ends up (the stack, the viewport): moving a built page to another parent styles
    // every one of its widgets again.
    TabPage *page = tab_factory(*tab.spec)(m_store, scroll->viewport());
    if (!page)
        throw Error("The " + std::string(tab.spec->label) + " tab could not be created.");
    page->setProperty("tabId", tab.id);
    scroll->setWidget(page);
    const auto built_before = std::count_if(m_tabs.data(), &tab, [](const Tab &other) { return other.page; });
    m_stack->insertWidget(int(built_before), scroll.get());
    tab.scroll = scroll.release();
    tab.page = page;
    // The tooltip bar echoes the controls a page has when it is built (rows it adds later are not
    // watched).
    page->installEventFilter(this);
    const QList<QWidget *> widgets = page->findChildren<QWidget *>();
    for (QWidget *widget : widgets)
        widget->installEventFilter(this);
    QRN_LOG_DEBUG(m_logger, "Built the {} page in {} ms.", u8(tab.id), timer.elapsed());
    return page;
}

void MainWindow::start_splash()
{
    if (!qEnvironmentVariable("QRN_LAUNCHED_BY").isEmpty()) {
        QRN_LOG_INFO(m_logger, "Native launcher splash active; in-app splash overlay disabled.");
        return;
    }
    m_splash = new SplashOverlay(m_resources.splash_image(), this);
    m_splash->setGeometry(rect());
    m_splash->raise();
    m_splash->show();
    // A click or key press anywhere in the window ends the splash at once: the window behind it is
    // ready long before the two seconds are over. The filter is application-wide because the
    // overlay lets mouse events through and key presses go to the focus widget.
    qApp->installEventFilter(this);
    QRN_LOG_INFO(m_logger, "Splash overlay shown for {} ms.", SPLASH_DURATION_MS);
    QTimer::singleShot(SPLASH_DURATION_MS, this, &MainWindow::hide_splash);
}

bool MainWindow::dismisses_splash(QObject *watched, const QEvent *event) const
{
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::KeyPress)
        return false;
    if (!m_splash || m_splash->isHidden())
        return false;
    const auto *widget = qobject_cast<const QWidget *>(watched);
    return widget && widget->window() == this;
}

void MainWindow::hide_splash()
{
    if (!m_splash || m_splash->isHidden())
        return;
    qApp->removeEventFilter(this);
    m_splash->hide();
    QRN_LOG_INFO(m_logger, "Splash overlay hidden.");
}

const MainWindow::Tab *MainWindow::find_tab(const QString &tab_id) const
{
    for (const Tab &tab : m_tabs) {
        if (tab.id == tab_id)
            return &tab;
    }
    return nullptr;
}

MainWindow::Tab *MainWindow::find_tab(const QString &tab_id)
{
    return const_cast<Tab *>(std::as_const(*this).find_tab(tab_id));
}

TabPage *MainWindow::page(const QString &tab_id)
{
    Tab *tab = find_tab(tab_id);
    return tab ? build_page(*tab) : nullptr;
}

bool MainWindow::page_built(const QString &tab_id) const
{
    const Tab *tab = find_tab(tab_id);
    return tab && tab->page;
}

QScrollArea *MainWindow::page_scroll_area(const QString &tab_id)
{
    Tab *tab = find_tab(tab_id);
    if (!tab)
        return nullptr;
    build_page(*tab);
    return tab->scroll;
}

QString MainWindow::current_tab_id() const
{
    const QWidget *current = m_stack->currentWidget();
    return current ? current->property("tabId").toString() : QString();
}

QList<QPushButton *> MainWindow::tab_buttons() const
{
    QList<QPushButton *> buttons;
    for (const Tab &tab : m_tabs)
        buttons.append(tab.button);
    return buttons;
}

bool MainWindow::activate_tab(const QString &tab_id, bool save)
{
    Tab *target = find_tab(tab_id);
    if (!target) {
        QRN_LOG_WARNING(m_logger, "Ignored request to activate unknown or hidden tab: {}", u8(tab_id));
        return false;
    }
    TabPage *shown = build_page(*target);
    for (const Tab &tab : m_tabs) {
        const bool active = &tab == target;
        const QVariant was = tab.button->property("activeTab");
        if (was.isValid() && was.toBool() == active)
            continue;
        tab.button->setProperty("activeTab", active);
        // The style sheet evaluates the activeTab rule when it polishes.
        tab.button->repolish();
    }
    m_stack->setCurrentWidget(target->scroll);
    if (save) {
        m_store.set_active_tab(u8(tab_id));
        QRN_LOG_INFO(m_logger, "Activated tab: {}", u8(tab_id));
    }
    shown->on_activated();
    return true;
}

bool MainWindow::send_organizer_selection(const QString &action, const QString &path, const QString &kind)
{
    Tab *tab = find_tab(action);
    if (!tab)
        return false;
    const OrganizerIntake &takes = tab->spec->organizer;
    const bool as_image = kind == u"image"_s && takes.image;
    const bool as_video = kind == u"video"_s && takes.video;
    if (!as_image && !as_video && !takes.folder)
        return false;
    TabPage *target = build_page(*tab);
    if (as_image)
        target->load_organizer_image(path);
    else if (as_video)
        target->load_organizer_video(path);
    else
        target->load_organizer_folder(kind == u"folder"_s ? path : QFileInfo(path).path());
    activate_tab(action);
    return true;
}

bool MainWindow::route_to(const QString &tab_id, const RouteRequest &request)
{
    const Tab *tab = find_tab(tab_id);
    // activate_tab builds the page when it is not built yet.
    if (!tab || !activate_tab(tab_id))
        return false;
    const bool taken = tab->page->accept_route(request);
    if (!taken)
        QRN_LOG_WARNING(m_logger, "Tab {} declined a routed request for {}", u8(tab_id), u8(request.path));
    return taken;
}

void MainWindow::set_app_busy(bool busy, QAbstractButton *stop_button)
{
    for (const QPointer<QWidget> &widget : std::as_const(m_locked)) {
        if (widget)
            widget->setEnabled(true);
    }
    m_locked.clear();
    if (m_stop_button) {
        // A stop request disabled it; the next run starts from a usable button.
        m_stop_button->setEnabled(true);
    }
    disconnect(m_stop_connection);
    m_stop_button = nullptr;
    if (!busy) {
        QRN_LOG_INFO(m_logger, "App busy lock disabled.");
        return;
    }
    for (const Tab &tab : m_tabs) {
        tab.button->setEnabled(false);
        m_locked.append(tab.button);
    }
    if (QWidget *page = m_stack->currentWidget()) {
        // Parents come before their children here, so a disabled compound widget (an editable combo
        // box) hides its inner parts from the list and they follow it back on release.
        const QList<QWidget *> descendants = page->findChildren<QWidget *>();
        for (QWidget *widget : descendants) {
            if (widget == stop_button || !lockable(widget) || !widget->isEnabled())
                continue;
            widget->setEnabled(false);
            m_locked.append(widget);
        }
    }
    if (stop_button) {
        stop_button->setEnabled(true);
        m_stop_button = stop_button;
        // Connected after the page's own handler, which asks its job to stop first; from then on the
        // button says that the stop is under way until the lock is released.
        m_stop_connection = connect(stop_button, &QAbstractButton::clicked, this, &MainWindow::on_stop_clicked);
    }
    QRN_LOG_INFO(m_logger, "App busy lock enabled.");
}

void MainWindow::on_stop_clicked()
{
    if (is_app_busy())
        show_stopping(m_stop_button);
}

bool MainWindow::stop_running_jobs(int timeout_ms)
{
    QList<QPointer<TabJob>> jobs;
    const QList<TabJob *> children = findChildren<TabJob *>();
    for (TabJob *job : children) {
        if (job->running()) {
            job->stop();
            jobs.append(job);
        }
    }
    if (jobs.isEmpty())
        return true;
    if (is_app_busy())
        show_stopping(m_stop_button);
    QRN_LOG_INFO(m_logger, "Stopping {} running job(s) before closing.", jobs.size());
    const auto any_running = [&jobs] {
        return std::any_of(jobs.cbegin(), jobs.cend(),
                           [](const QPointer<TabJob> &job) { return job && job->running(); });
    };
    QElapsedTimer waited;
    waited.start();
    while (any_running() && waited.elapsed() < timeout_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    // A job that has ended has its last reports queued: deliver them, so its page releases the lock
    // and records how the run ended.
    QCoreApplication::processEvents();
    const bool ended = !any_running();
    if (!ended)
        QRN_LOG_WARNING(m_logger, "A job did not end within {} ms; closing without waiting for it.", timeout_ms);
    return ended;
}

void MainWindow::save_window_state()
{
    const bool maximized = isMaximized();
    const int w = width();
    const int h = height();
    {
        auto guard = m_store.lock();
        // The section is replaced as a whole: it holds exactly these three keys.
        ordered_json section = ordered_json::object();
        section[keys::window::WIDTH.name] = w;
        section[keys::window::HEIGHT.name] = h;
        section[keys::window::MAXIMIZED.name] = maximized;
        m_store.data()[keys::window::SECTION] = std::move(section);
    }
    m_store.save();
    QRN_LOG_DEBUG(m_logger, "Saved window state: {}x{} maximized={}", w, h, maximized ? "True" : "False");
}

void MainWindow::save_window_state_logged()
{
    // The window size is a convenience: an unwritable settings file must not keep the window from
    // closing or fill the crash log on every resize.
    try {
        save_window_state();
    } catch (const Error &e) {
        QRN_LOG_WARNING(m_logger, "Could not save window state: {}", e.what());
    }
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    // The press that ends the splash still reaches its target, as every click through the overlay
    // does.
    if (dismisses_splash(watched, event))
        hide_splash();
    if (event->type() == QEvent::Enter) {
        // While the splash shows, the filter also sees other windows' widgets: not this bar's business.
        if (const auto *widget = qobject_cast<const QWidget *>(watched); widget && widget->window() == this) {
            const QString tooltip = widget->toolTip().trimmed();
            if (!tooltip.isEmpty())
                m_tooltip_bar->setText(u"Tooltip: "_s + tooltip);
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    if (m_splash)
        m_splash->setGeometry(rect());
    // The size a hidden window gets before it is first shown is not a user's resize.
    if (isVisible())
        m_resize_timer->start();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (m_closing) {
        event->ignore();
        return;
    }
    if (is_app_busy()) {
        // Quitting under a running job would leave its partial files behind: ask, then let the job
        // clean up before the window goes.
        if (!Question::ask_yes_no(this, QString::fromUtf8(APP_NAME), u"A job is running. Stop it and quit?"_s)) {
            event->ignore();
            return;
        }
        m_closing = true;
        stop_running_jobs(CLOSE_WAIT_MS);
        m_closing = false;
    }
    m_resize_timer->stop();
    save_window_state_logged();
    QRN_LOG_INFO(m_logger, "Quorrin closed.");
    event->accept();
}

} // namespace quorrin
