#pragma once

#include <QString>
#include <QWidget>

class QAbstractButton;

namespace quorrin {

class MainWindow;
class PathPicker;
class SettingsStore;

// Base class of every tab page. A page is constructed with the settings store alone (and its Qt
// parent, the window's page stack); everything else it needs it builds itself.
//
// Media picked in the Organizer arrives through the hooks below, as the page's row in the tab
// registry declares (TabSpec::organizer): an image file, a video file, or for any other selection the
// folder (a file's own folder). Each hook does nothing by default.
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

    // Called by the window each time it switches to this page (after the switch).
    virtual void on_activated();

    // The page's folder field: its PathPicker child with the object name "folder", or null.
    PathPicker *folder_picker() const;

    // The window this page sits in, or null.
    MainWindow *main_window() const;
    void set_app_busy(bool busy, QAbstractButton *stop_button = nullptr);
    void activate_tab(const QString &tab_id);
    void send_organizer_selection(const QString &action, const QString &path, const QString &kind);

private:
    SettingsStore &m_store;
};

} // namespace quorrin
