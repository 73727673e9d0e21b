#pragma once

// The Settings tab: the ComfyUI set-up other tools read (root folder, API URL, starter app, WAN 2.2
// model) with the installation scan and its inventory, the release update check and website button,
// and brand kit creation with a preview. Its logic lives in the engine (comfyui_inventory.h,
// updates.h, brand_kits.h); the page gathers fields, starts jobs and shows their results.

#include "quorrin/gui/shell/tab_page.h"

#include <QPointer>
#include <QString>
#include <QVariant>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace quorrin {

class BrandPreview;
class LogPanel;
class PathPicker;
class TabJob;

class SettingsTab : public TabPage {
    Q_OBJECT
public:
    // The inventory box keeps at most this many lines.
    static constexpr int INVENTORY_MAX_LINES = 500;

    explicit SettingsTab(SettingsStore &store, QWidget *parent = nullptr);

    PathPicker *root_picker() const { return m_root; }
    QLineEdit *api_url_field() const { return m_api_url; }
    PathPicker *starter_picker() const { return m_starter; }
    QComboBox *model_list() const { return m_model; }
    QPushButton *scan_button() const { return m_scan; }
    QPushButton *rescan_button() const { return m_rescan; }
    QPushButton *download_button() const { return m_download; }
    QProgressBar *progress_bar() const { return m_progress; }
    QLabel *operation_status() const { return m_operation_status; }
    QPlainTextEdit *inventory_box() const { return m_inventory; }
    QPushButton *update_button() const { return m_check_updates; }
    QLabel *update_status() const { return m_update_status; }
    QLineEdit *brand_name_field() const { return m_brand_name; }
    PathPicker *logo_picker() const { return m_logo; }
    PathPicker *watermark_picker() const { return m_watermark; }
    QPushButton *create_brand_button() const { return m_create_brand; }
    QComboBox *brand_list() const { return m_brand; }
    BrandPreview *brand_preview() const { return m_preview; }
    LogPanel *log_panel() const { return m_log; }
    // "Show the Scenarios tab": checked while the development-mode marker exists; toggling it creates
    // or removes the marker, which the window reads at its next start.
    QCheckBox *show_scenarios_box() const { return m_show_scenarios; }

    bool scanning() const;
    bool checking_updates() const;

    // Where the update check looks; a build setting, replaced by tests (with the certificate file
    // trusted instead of the system store, and the version compared with).
    struct UpdateSource {
        QString metadata_url;
        QStringList allowed_hosts;
        QString ca_file;
        QString running_version;
    };
    void set_update_source_for_testing(const UpdateSource &source) { m_update_source = source; }

public Q_SLOTS:
    // "Scan Current Setup" and "Rescan": starts a scan, or cancels the running one.
    void on_scan();
    void on_check_updates();
    void on_open_website();
    void on_create_brand();
    // Writes the section's fields and saves the settings file.
    void save_section();

private:
    void build();
    QWidget *build_about_panel();
    QWidget *build_comfyui_panel();
    QWidget *build_brands_panel();
    void fill_models();
    // Refills the brand list without selection signals, selects brand when present, then treats the
    // current entry as selected.
    void refill_brands(const QString &brand);
    void on_brand_selected();
    void on_show_scenarios_toggled(bool on);
    void on_brand_fields_changed();
    void update_create_button();
    void on_scan_failed(const QString &text);
    void on_scan_finished(const QVariant &result);
    void show_progress(int percent, const QString &text);

    QLabel *m_update_status = nullptr;
    QCheckBox *m_show_scenarios = nullptr;
    QPushButton *m_check_updates = nullptr;
    QPushButton *m_website = nullptr;
    PathPicker *m_root = nullptr;
    QLineEdit *m_api_url = nullptr;
    PathPicker *m_starter = nullptr;
    QPushButton *m_scan = nullptr;
    QPushButton *m_rescan = nullptr;
    QPushButton *m_download = nullptr;
    QComboBox *m_model = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_operation_status = nullptr;
    QPlainTextEdit *m_inventory = nullptr;
    QLineEdit *m_brand_name = nullptr;
    PathPicker *m_logo = nullptr;
    PathPicker *m_watermark = nullptr;
    QPushButton *m_create_brand = nullptr;
    QComboBox *m_brand = nullptr;
    BrandPreview *m_preview = nullptr;
    LogPanel *m_log = nullptr;

    UpdateSource m_update_source;
    bool m_loading = true; // set while the constructor fills the fields: no saving
    QPointer<TabJob> m_scan_job;
    QPointer<TabJob> m_update_job;
    bool m_scan_failed = false;
};

} // namespace quorrin
