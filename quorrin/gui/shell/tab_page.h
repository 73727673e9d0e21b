#pragma once

#include <QSize>
#include <QString>
#include <QWidget>

class QAbstractButton;

namespace quorrin {

class MainWindow;
class PathPicker;
class SettingsStore;

// Work that one page hands to another tool through the window (MainWindow::route_to): a folder, an
// image or a video to load, or a folder of clips to merge. The target page answers it in
// TabPage::accept_route; the requester never sees the target's class.
struct RouteRequest {
    enum class Kind { Folder, Image, Video, MergeClips };
    Kind kind = Kind::Folder;
    QString path;
    // MergeClips only: the output size and frame rate (empty, 0: the tool's own), a title the tool
    // uses when its own is too short to be accepted, and whether processing starts at once.
    QSize size;
    double fps = 0;
    QString title;
    bool start = false;
};

// Base class of every tab page. A page is constructed with the settings store alone (and its Qt
// parent, the window's page stack); everything else it needs it builds itself.
//
// Media picked in the Organizer arrives through the hooks below, as the page's row in the tab
// registry declares (TabSpec::organizer): an image file, a video file, or for any other selection the
// folder (a file's own folder). Each hook does nothing by default.
//
// Pages reach the window with the forwarding helpers (set_app_busy, activate_tab,
// send_organizer_selection, route_to); they find the window at the time of the call and do nothing while the
// page is not inside a MainWindow (a page under test on its own).
class TabPage : public QWidget {
    Q_OBJECT
public:
    explicit TabPage(SettingsStore &store, QWidget *parent = nullptr);

    SettingsStore &store() const { return m_store; }

    virtual void load_organizer_folder(const QString &folder);
    virtual void load_organizer_image(const QString &file);
    virtual void load_organizer_video(const QString &file);

    // Answers a request routed to this page (MainWindow::route_to), after the window has switched to
    // it. The default hands Folder, Image and Video requests to the Organizer hooks above and
    // declines the rest. Returns whether the page took the request.
    virtual bool accept_route(const RouteRequest &request);

    // Called by the window each time it switches to this page (after the switch).
    virtual void on_activated();

    // The page's folder field: its PathPicker child with the object name "folder", or null.
    PathPicker *folder_picker() const;

    // The window this page sits in, or null.
    MainWindow *main_window() const;
    void set_app_busy(bool busy, QAbstractButton *stop_button = nullptr);
    void activate_tab(const QString &tab_id);
    void send_organizer_selection(const QString &action, const QString &path, const QString &kind);
    // Forwards to MainWindow::route_to; false outside a window.
    bool route_to(const QString &tab_id, const RouteRequest &request);

private:
    SettingsStore &m_store;
};

} // namespace quorrin
