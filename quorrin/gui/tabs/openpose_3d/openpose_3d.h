#pragma once

// The 3D OpenPose Kit tab: an editor web page in an embedded view, saved poses as JSON files, and
// Generate, which writes the page's OpenPose images (and, per preset, keypoint JSON, scene, maps)
// into the resolved output folder.
//
// The page comes in two kinds, told apart after every finished load: a bridge editor defines the
// global OpenPoseKit (loadScene, getScene, exportPreset) and is called directly; a stock editor is
// driven through messages posted to its window, whose answers are polled (every 100 ms, at most 150
// times). Everything runs on the GUI thread; script results arrive as queued callbacks tied to the
// tab, so a result that comes after the tab is gone is dropped. Every message goes to the logger
// "quorrin.openpose_3d" (and to the logged signal), and the status line under the buttons shows the
// last one, so that Save Pose and Generate say what they wrote and where.
//
// The web view lives in the module quorrin_openpose_3d (pose_editor_view.h), loaded the first time the
// tab is shown: a start that never opens the tab never loads the web engine. When the module or the
// web engine is missing, or the editor's web engine process ends, the view's place shows a notice for
// the rest of the run and script calls only log that; the other tabs carry on.

#include "quorrin/engine/core/json_io.h"
#include "quorrin/gui/shell/tab_page.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedLayout;

namespace quorrin {

class Logger;
class PoseEditorView;

class OpenPose3DTab : public TabPage {
    Q_OBJECT
public:
    explicit OpenPose3DTab(SettingsStore &store, QWidget *parent = nullptr);

    // Where the view module is looked up (a path without the platform's suffix, as QLibrary takes it).
    // Empty (the default) means "quorrin_openpose_3d" beside the application executable. For tests;
    // set it before the first tab is shown: the module is loaded once per process.
    static void set_module_path(const QString &path);

    // The pause between two polls of a stock editor's answer (BRIDGE_POLL_INTERVAL_MS by default).
    void set_poll_interval_ms(int ms) { m_poll_interval_ms = ms; }

    // Loads the module and the editor page unless done already (the first show does it).
    void ensure_view();

    enum class ViewState { NotCreated, Available, Unavailable };
    ViewState view_state() const { return m_view_state; }
    bool is_bridge_editor() const { return m_bridge_editor; }
    int bridge_calls() const { return m_bridge_calls; }

    QLineEdit *pose_name() const { return m_pose_name; }
    QComboBox *saved_poses() const { return m_saved_poses; }
    QComboBox *preset() const { return m_preset; }
    QPushButton *save_button() const { return m_save; }
    QPushButton *load_button() const { return m_load; }
    QPushButton *delete_button() const { return m_delete; }
    QPushButton *generate_button() const { return m_generate; }
    QWidget *view_widget() const;

    // A stock-editor call: posts method with arguments (a JSON array) and polls for the answer; done
    // receives the answer's payload, or nothing after a time-out or an undecodable answer.
    using Continuation = std::function<void(std::optional<ordered_json>)>;
    void call_stock_editor(const QString &method, const ordered_json &arguments, Continuation done);
    // Runs script in the page; done (optional) receives the result later, as a queued call on this tab.
    void run_script(const QString &script, std::function<void(const QVariant &)> done = {});

public Q_SLOTS:
    void on_save_pose();
    void on_load();
    void on_delete();
    void on_generate();
    // Writes pose_name, selected_saved_pose and output_preset and saves the settings file.
    void save_state();

Q_SIGNALS:
    // Every message the tab logs, as written.
    void logged(const QString &line);
    // After each finished load and its detection: ok is whether the page loaded.
    void page_ready(bool ok, bool bridge_editor);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void build();
    void log(const QString &line);
    void refresh_saved_poses(const QString &select);
    void on_saved_pose_selected(int index);
    void update_buttons();
    void on_page_loaded(bool ok);
    // Puts the notice in the view's place (for good: the view is not made again in this run).
    void show_notice(const QString &text);
    void on_view_failed(const QString &reason);
    void poll_stock_editor(const QString &token, int attempt, Continuation done);
    void finish_save(const QString &name, const QString &scene_text);
    void finish_stock_load(const QString &name, int expected_bodies);
    void finish_bridge_generate(const QString &pose_name, const QString &result_text);
    void finish_stock_generate(const QString &pose_name, const QString &preset,
                               const std::optional<ordered_json> &payload);
    void report_generated(const QString &folder, const QStringList &files, bool bridge);
    QString output_folder();
    QString download_target(const QString &suggested);

    std::shared_ptr<Logger> m_logger;
    QLineEdit *m_pose_name = nullptr;
    QComboBox *m_saved_poses = nullptr;
    QComboBox *m_preset = nullptr;
    QPushButton *m_save = nullptr;
    QPushButton *m_load = nullptr;
    QPushButton *m_delete = nullptr;
    QPushButton *m_generate = nullptr;
    QStackedLayout *m_view_stack = nullptr;
    QWidget *m_placeholder = nullptr;
    QLabel *m_notice = nullptr;
    QLabel *m_status = nullptr;
    PoseEditorView *m_view = nullptr; // a child widget of this tab once created

    ViewState m_view_state = ViewState::NotCreated;
    bool m_bridge_editor = false;
    QString m_selected;
    int m_bridge_calls = 0;
    int m_poll_interval_ms;
};

} // namespace quorrin
