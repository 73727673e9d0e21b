#pragma once

#include "quorrin/engine/core/resources.h"
#include "quorrin/gui/shell/tab_page.h"
#include "quorrin/gui/shell/tab_registry.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <spdlog/logger.h>

#include <memory>
#include <vector>

class QAbstractButton;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTimer;

namespace quorrin {

class SettingsStore;
class SplashOverlay;
class TabButton;

// The window's minimum and opening size on a screen whose available area is available: 1280 x 900
// and the stored size raised to it, each limited to the room the screen leaves for the window
// (available minus WINDOW_FRAME_ALLOWANCE for the title bar and borders), so that the tooltip bar
// and the bottom of every page stay on a small (1366 x 768) screen. A screen whose room is smaller
// than 1280 x 900 in either direction opens the window filling that room. An empty available size
// limits nothing.
struct WindowSizes {
    QSize minimum;
    QSize opening;
};
inline constexpr QSize WINDOW_FRAME_ALLOWANCE{16, 40};
WindowSizes fit_window_sizes(QSize stored, QSize available);

// The application's only top-level window: a row of tab buttons, the stacked tab pages and a
// one-line tooltip bar. It owns the tab registry instances, the busy lock, the Organizer routing and
// the window-size memory, and shows a splash overlay for two seconds (or until the first
// click or key press) when no launcher shows one. Pages are built when first needed.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(SettingsStore &store, std::shared_ptr<spdlog::logger> logger, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Shows tab_id's page and highlights its button; with save, stores the choice in "active_tab".
    // An id that is not a visible tab changes nothing and returns false.
    bool activate_tab(const QString &tab_id, bool save = true);
    // The page of a visible tab, else null. Pages are built the first time they are needed (shown,
    // routed to, or asked for here), so every caller that wants a page goes through page(); a tab
    // bar of eleven buttons costs nothing, eleven pages would cost their constructors at start.
    TabPage *page(const QString &tab_id);
    TabPage *get_tab(const QString &tab_id) { return page(tab_id); }
    // Whether tab_id's page has been built yet (false for tabs that are not visible).
    bool page_built(const QString &tab_id) const;
    QString current_tab_id() const;

    // Hands a file or folder picked in the Organizer to the tool tab action, as its registry row
    // declares (OrganizerIntake), and switches to it. kind is "folder", "image", "video" or "file".
    // Returns false (and does nothing) for hidden tabs and for selections the tool does not take.
    bool send_organizer_selection(const QString &action, const QString &path, const QString &kind);

    // Switches to tab_id's page and hands it request (TabPage::accept_route): how one page asks
    // another tool for work without knowing its class. The switch comes first, so work the target
    // starts takes the busy lock over its own page. Returns false for hidden or unknown tabs and
    // for requests the page declines.
    bool route_to(const QString &tab_id, const RouteRequest &request);

    // Takes (busy) or releases the application-wide busy lock. Taking it disables the tab buttons and
    // every enabled button, line edit, combo box and slider of the current page except stop_button;
    // releasing enables exactly those again, so widgets that were already disabled stay disabled.
    // Taking it again first releases the previous lock.
    void set_app_busy(bool busy, QAbstractButton *stop_button = nullptr);
    bool is_app_busy() const { return !m_locked.isEmpty(); }

    // Hides the splash overlay (also on the first click or key press in the window while it shows).
    void hide_splash();

    // The scroll area that holds a visible tab's page (every page sits in one, so a page taller or
    // wider than the window scrolls instead of being cut off), else null. Builds the page.
    QScrollArea *page_scroll_area(const QString &tab_id);

    // Asks every job of the window's pages that is still running to stop and waits up to timeout_ms
    // for them to end (their clean-up included), delivering their reports meanwhile. Returns whether
    // they all ended. A page that has not been built has no jobs and is not built for this.
    bool stop_running_jobs(int timeout_ms);

    // Writes section "window" (width, height, maximized) to the settings file now.
    void save_window_state();

    bool development_mode() const { return m_dev_mode; }
    QList<QPushButton *> tab_buttons() const;
    QLabel *tooltip_bar() const { return m_tooltip_bar; }
    SplashOverlay *splash_overlay() const { return m_splash; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    struct Tab {
        const TabSpec *spec;
        QString id;
        TabButton *button;
        TabPage *page; // null until built
        QScrollArea *scroll;
    };

    const Tab *find_tab(const QString &tab_id) const;
    Tab *find_tab(const QString &tab_id);
    TabPage *build_page(Tab &tab);
    void build_tab_bar(QWidget *central);
    void restore_window_size();
    void start_splash();
    bool dismisses_splash(QObject *watched, const QEvent *event) const;
    void save_window_state_logged();
    void on_stop_clicked();

    SettingsStore &m_store;
    std::shared_ptr<spdlog::logger> m_logger;
    ResourceLocator m_resources;
    bool m_dev_mode = false;
    std::vector<Tab> m_tabs;
    QStackedWidget *m_stack = nullptr;
    QLabel *m_tooltip_bar = nullptr;
    QList<QPointer<QWidget>> m_locked;
    // The stop button the busy lock left usable, and its "Stopping..." connection.
    QPointer<QAbstractButton> m_stop_button;
    QMetaObject::Connection m_stop_connection;
    // A close is waiting for running jobs: a second close request meanwhile is ignored.
    bool m_closing = false;
    QTimer *m_resize_timer = nullptr;
    SplashOverlay *m_splash = nullptr;
};

// The MainWindow that widget belongs to (through its top-level window), or null.
MainWindow *main_window_of(const QWidget *widget);

} // namespace quorrin
