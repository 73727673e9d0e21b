#pragma once

// The seam between the 3D OpenPose Kit tab (in the window library) and the web view that shows the
// editor page (in the module quorrin_openpose_3d, the only code that links Qt WebEngine). The tab
// loads the module when it is first shown and calls its one exported function; everything then goes
// through this interface, so the application never links the web engine and a start that never opens
// the tab never loads it.
//
// Header-only and Qt-only on purpose: the module links Qt alone (no engine, no window library), so
// no static state of the application is copied into it.

#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>

namespace quorrin {

class PoseEditorView {
public:
    virtual ~PoseEditorView() = default;

    // The view widget (owned by the parent given at creation; deleting it deletes this object).
    virtual QWidget *widget() = 0;
    // Loads a local HTML file; load_finished follows.
    virtual void load_file(const QString &path) = 0;
    // Runs script in the page; done receives its result on the GUI thread (an invalid QVariant for
    // undefined or a value that cannot cross). done is not called once the view is gone.
    virtual void run_script(const QString &script, std::function<void(const QVariant &)> done) = 0;

    // Set by the tab before the first load.
    std::function<void(bool ok)> load_finished;
    // The full path a download the page starts is written to; an empty answer cancels the download.
    std::function<QString(const QString &suggested_file_name)> download_target;
    // Called once when the page's web engine process ends while the view still exists (it could not
    // start, crashed or was killed); reason is one line for the user. The view shows nothing after.
    std::function<void(const QString &reason)> failed;

    // What the module had to change in how the web engine starts, as one line for the log (empty when
    // nothing): set by the factory before it returns.
    QString startup_note;
};

// The module's exported factory, looked up by this name. It returns null when the view cannot be made.
inline constexpr const char *POSE_EDITOR_FACTORY_SYMBOL = "qrn_create_pose_editor_view";
using PoseEditorFactory = PoseEditorView *(*)(QWidget *parent);

} // namespace quorrin
