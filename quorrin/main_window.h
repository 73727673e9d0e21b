#pragma once

#include "quorrin/resources.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <spdlog/logger.h>

#include <array>
#include <memory>
#include <string_view>
#include <vector>

class QAbstractButton;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace quorrin {

class MainWindow;
class PathPicker;
class SettingsStore;
class SplashOverlay;

// Base class of every tab page. A page is constructed with the settings store alone (and its Qt
// parent, the window's page stack); everything else it needs it builds itself.
//
// The window routes media picked in the Organizer through the virtual hooks below; each does nothing
// by default, so a page overrides only the ones its tool accepts:
//   load_organizer_folder  Encode Merge, Duplicate Speed Up (a folder, or a file's folder)
//   load_organizer_image   Cropper, Image Effect, Scenarios (an image file)
//   load_organizer_video   Trim Clip, Encode Brand, Interpolate (a video file)
//   folder_picker + load_folder        Cropper (non-image selections: the folder field is set first)
//   folder_picker + on_folder_changed  Image Effect (likewise)
//
// Pages reach the window with the forwarding helpers (set_app_busy, activate_tab,
// send_organizer_selection); they find the window at the time of the call and do nothing while the
// page is not inside a MainWindow (a page under test on its own).
class TabPage : public QWidget {
    Q_OBJECT
public:
    explicit TabPage(SettingsStore &store, QWidget *parent = nullptr);

    SettingsStore &store() const { return m_store; }

    virtual void load_organizer_folder(const QString &folder);
    virtual void load_organizer_image(const QString &file);
    virtual void load_organizer_video(const QString &file);
    // The page's folder field: by default its PathPicker child with the object name "folder".
    virtual PathPicker *folder_picker() const;
    virtual void load_folder();
    virtual void on_folder_changed();

    // The window this page sits in, or null.
    MainWindow *main_window() const;
    void set_app_busy(bool busy, QAbstractButton *stop_button = nullptr);
    void activate_tab(const QString &tab_id);
    void send_organizer_selection(const QString &action, const QString &path, const QString &kind);

private:
    SettingsStore &m_store;
};

// Creates a tab page inside parent. Null in a registry row whose page does not exist yet.
using TabFactory = TabPage *(*)(SettingsStore &store, QWidget *parent);

template <class Page> TabPage *make_page(SettingsStore &store, QWidget *parent)
{
    return new Page(store, parent);
}

// One row of the tab registry.
struct TabSpec {
    std::string_view tab_id;  // also the page's settings section and the value kept in "active_tab"
    std::string_view label;   // button text
    TabFactory widget_class;  // builds the page; a row without one stays out of the window
    std::string_view icon;    // "<icon>.png" in the 25 px icon folder
    std::string_view tooltip; // button tooltip
    bool dev_only = false;    // shown only in development mode
};

// Every tab in display order. A new page is registered by putting make_page<ItsTab> into its row.
extern const std::array<TabSpec, 11> TAB_SPECS;

// The row for tab_id, or null.
const TabSpec *find_tab_spec(std::string_view tab_id);

// True while the development-mode marker file exists (its content does not matter).
bool development_mode();

// The rows the window shows, in order: rows with a page, minus dev_only rows outside development mode.
std::vector<const TabSpec *> visible_tab_specs(bool dev_mode);

// Tests: windows created afterwards build tab_id's page with factory instead of the row's own (a null
// factory hides the row). Cleared by clear_tab_factory_overrides.
void override_tab_factory(std::string_view tab_id, TabFactory factory);
void clear_tab_factory_overrides();

// The application's only top-level window: a row of tab buttons, the stacked tab pages and a
// one-line tooltip bar. It owns the tab registry instances, the busy lock, the Organizer routing and
// the window-size memory, and shows a splash overlay for two seconds when no launcher shows one.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(SettingsStore &store, std::shared_ptr<spdlog::logger> logger, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Shows tab_id's page and highlights its button; with save, stores the choice in "active_tab".
    // An id that is not a visible tab changes nothing and returns false.
    bool activate_tab(const QString &tab_id, bool save = true);
    // The page of a visible tab, else null.
    TabPage *get_tab(const QString &tab_id) const;
    QString current_tab_id() const;

    // Hands a file or folder picked in the Organizer to the tool tab action and switches to it. kind is
    // "folder", "image", "video" or "file". Returns false (and does nothing) for hidden tabs and for
    // combinations the tool does not take.
    bool send_organizer_selection(const QString &action, const QString &path, const QString &kind);

    // Takes (busy) or releases the application-wide busy lock. Taking it disables the tab buttons and
    // every enabled button, line edit, combo box and slider of the current page except stop_button;
    // releasing enables exactly those again, so widgets that were already disabled stay disabled.
    // Taking it again first releases the previous lock.
    void set_app_busy(bool busy, QAbstractButton *stop_button = nullptr);
    bool is_app_busy() const { return !m_locked.isEmpty(); }

    void hide_splash();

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
        QPushButton *button;
        TabPage *page;
    };

    const Tab *find_tab(const QString &tab_id) const;
    void build_tab_bar(QWidget *central);
    void restore_window_size();
    void start_splash();
    void save_window_state_logged();

    SettingsStore &m_store;
    std::shared_ptr<spdlog::logger> m_logger;
    ResourceLocator m_resources;
    bool m_dev_mode = false;
    std::vector<Tab> m_tabs;
    QStackedWidget *m_stack = nullptr;
    QLabel *m_tooltip_bar = nullptr;
    QList<QPointer<QWidget>> m_locked;
    QTimer *m_resize_timer = nullptr;
    SplashOverlay *m_splash = nullptr;
};

// The MainWindow that widget belongs to (through its top-level window), or null.
MainWindow *main_window_of(const QWidget *widget);

} // namespace quorrin
