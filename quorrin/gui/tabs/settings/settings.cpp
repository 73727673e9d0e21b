/*
 * Builds the Settings page and keeps its fields, the settings store and two background jobs in
 * step. The constructor creates the panels, fills them from the store while m_loading holds saving
 * back, and connects the change signals last. After that an edit ends in save_section, which
 * writes the page's values together, while a brand choice stores the name and passes the kit's
 * files to the preview. The resource scan and the update check each run as a TabJob whose signals
 * come back to the page, and both report through the same progress bar and operation line.
 */
#include "quorrin/gui/tabs/settings/settings.h"

#include "quorrin/engine/comfyui/comfyui_client.h"
#include "quorrin/engine/comfyui/comfyui_inventory.h"
#include "quorrin/engine/comfyui/wan22_registry.h"
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/core/resources.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/core/version.h"
#include "quorrin/engine/updates/release_site.h"
#include "quorrin/engine/updates/updates.h"
#include "quorrin/engine/video/brand_kits.h"
#include "quorrin/engine/video/brand_overlays.h"
#include "quorrin/gui/tabs/settings/brand_preview.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSysInfo>
#include <QUrl>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace key = keys::settings;

namespace {

// Shared by the code that builds the button and by on_scan_finished, which puts this text back
// after "Cancel Scan".
const QString SCAN_TEXT = u"Scan Current Setup"_s;

// A framed box with a title, as every panel of this page.
QFrame *make_panel(const QString &title, QWidget *parent, QVBoxLayout *&layout)
{
    auto *panel = new QFrame(parent);
    panel->setObjectName(u"Panel"_s);
    // layout is an output: the caller's pointer is replaced by the panel's new layout. The heading
    // is added to it below, so whatever the caller adds comes under the title.
    layout = new QVBoxLayout(panel);
    layout->setContentsMargins(10, 8, 10, 10);
    layout->setSpacing(UI_SPACING);
    auto *heading = new QLabel(title, panel);
    heading->setObjectName(u"SectionTitle"_s);
    layout->addWidget(heading);
    return panel;
}

QLabel *make_text(const QString &text, const QString &tooltip, QWidget *parent)
{
    auto *label = new WrappedLabel(text, parent);
    label->setToolTip(tooltip);
    return label;
}

// The platform is named as it runs: one source serves the Windows and the Linux installations.
QString version_text()
{
    // Both values go through one arg call, so a percent sign in the first cannot be taken for a
    // place marker by the second.
    return u"Version %1 BETA, running on %2."_s.arg(QString::fromLatin1(APP_VERSION), QSysInfo::prettyProductName());
}

// A button only as wide as its text.
void fit_to_text(QPushButton *button)
{
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

} // namespace

SettingsTab::SettingsTab(SettingsStore &store, QWidget *parent)
    : TabPage(store, parent), m_update_source{.metadata_url = QString::fromLatin1(RELEASE_METADATA_URL),
                                              .allowed_hosts = release_hosts(),
                                              .ca_file = {},
                                              .running_version = {}}
{
    // Has to come first: everything below writes into widgets that build creates.
    build();
    m_root->setText(store.get_string(key::COMFYUI_ROOT));
    m_api_url->setText(store.get_string(key::COMFYUI_API_URL));
    m_starter->setText(store.get_string(key::COMFYUI_STARTER_APP));
    m_brand_name->setText(store.get_string(key::BRAND_NAME));
    m_logo->setText(store.get_string(key::LOGO_PATH));
    m_watermark->setText(store.get_string(key::WATERMARK_PATH));
    fill_models();
    // Reads the brand name and both paths, so it runs after those three fields are filled.
    update_create_button();
    QString selected = store.get_string(key::SELECTED_BRAND);
    // Without a stored brand a default one is shown. m_loading is still set here, so
    // on_brand_selected previews the brand without storing it.
    refill_brands(selected.isEmpty() ? QString::fromLatin1(brand::ZELMARK) : selected);
    // Showing the stored brand is not a choice to store: opening the page writes no file.
    m_loading = false;

    // Connected after filling, so that the constructor does not save.
    for (QLineEdit *field : {m_root->edit(), m_api_url, m_starter->edit()})
        connect(field, &QLineEdit::textChanged, this, &SettingsTab::save_section);
    // These three fields also decide whether Create New Brand is enabled, so they go through a
    // slot that updates the button and then saves.
    for (QLineEdit *field : {m_brand_name, m_logo->edit(), m_watermark->edit()})
        connect(field, &QLineEdit::textChanged, this, &SettingsTab::on_brand_fields_changed);
    connect(m_model, &QComboBox::currentIndexChanged, this, &SettingsTab::save_section);
    connect(m_brand, &QComboBox::currentIndexChanged, this, &SettingsTab::on_brand_selected);
}

void SettingsTab::build()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(UI_SPACING, UI_SPACING, UI_SPACING, UI_SPACING);
    layout->setSpacing(UI_SPACING);
    // On a 1366 x 768 screen the page shows at once everything but the lower part of the brand kit
    // panel: the messages stand beside the version panel, and the brand kits scroll on their own.
    auto *top = new QHBoxLayout();
    top->setSpacing(UI_SPACING);
    // The version panel and the log have the same stretch and share the width equally.
    top->addWidget(build_about_panel(), 1);
    m_log = new LogPanel(this);
    m_log->setObjectName(u"log"_s);
    m_log->setMinimumHeight(60);
    m_log->setMaximumHeight(110);
    m_log->setToolTip(u"Messages of the scans, update checks and brand imports."_s);
    top->addWidget(m_log, 1);
    layout->addLayout(top);
    layout->addWidget(build_comfyui_panel());
    auto *brands = new QScrollArea(this);
    brands->setObjectName(u"brands_scroll"_s);
    brands->setFrameShape(QFrame::NoFrame);
    // Lets the panel follow the width of the scroll area instead of staying at its own preferred
    // size.
    brands->setWidgetResizable(true);
    brands->setWidget(build_brands_panel());
    // Only its minimum counts towards the page's height: the rest of the kits panel scrolls here
    // rather than making the whole page scroll.
    brands->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    brands->setMinimumHeight(150);
    // The only item of the page with a stretch, so extra window height goes to the brand kits.
    layout->addWidget(brands, 1);
}

QWidget *SettingsTab::build_about_panel()
{
    QVBoxLayout *layout = nullptr;
    QFrame *panel = make_panel(u"Quorrin"_s, this, layout);
    auto *row = new QHBoxLayout();
    row->setSpacing(UI_SPACING);
    auto *texts = new QVBoxLayout();
    texts->setSpacing(LABEL_FIELD_SPACING);
    row->addLayout(texts, 1);
    auto *version = make_text(version_text(), u"The installed version of Quorrin."_s, panel);
    version->setObjectName(u"version"_s);
    texts->addWidget(version);
    m_update_status = make_text(
        u"Update status: checking is not configured."_s,
        u"The installed version and server release metadata will be compared when update checks are enabled."_s, panel);
    m_update_status->setObjectName(u"update_status"_s);
    texts->addWidget(m_update_status);

    m_check_updates = make_button(u"Check for Updates"_s, u"revert"_s, panel);
    m_check_updates->setObjectName(u"check_updates"_s);
    m_check_updates->setToolTip(u"Compare this version with the release metadata on the Quorrin website."_s);
    fit_to_text(m_check_updates);
    connect(m_check_updates, &QPushButton::clicked, this, &SettingsTab::on_check_updates);
    m_website = make_button(u"Quorrin Website"_s, u"browse"_s, panel);
    m_website->setObjectName(u"website"_s);
    m_website->setToolTip(u"Open the Quorrin website in the default browser."_s);
    fit_to_text(m_website);
    connect(m_website, &QPushButton::clicked, this, &SettingsTab::on_open_website);
    row->addWidget(m_check_updates, 0, Qt::AlignTop);
    row->addWidget(m_website, 0, Qt::AlignTop);
    layout->addLayout(row);

    // The marker file decides which tabs the window builds when it starts; the box only writes it.
    auto *scenarios_row = new QHBoxLayout();
    scenarios_row->setSpacing(UI_SPACING);
    const QString scenarios_tip = u"Show the Scenarios tab, where image-to-video scenarios are built and rendered "
                                  u"on ComfyUI. The tab appears or disappears the next time Quorrin starts."_s;
    m_show_scenarios = new QCheckBox(u"Show the Scenarios tab"_s, panel);
    m_show_scenarios->setObjectName(u"show_scenarios"_s);
    m_show_scenarios->setToolTip(scenarios_tip);
    // The box shows whether the marker file exists now. It is set before the connection below, so
    // opening the page does not write the marker.
    m_show_scenarios->setChecked(development_mode_marker_exists());
    connect(m_show_scenarios, &QCheckBox::toggled, this, &SettingsTab::on_show_scenarios_toggled);
    scenarios_row->addWidget(m_show_scenarios);
    QLabel *scenarios_note = make_text(u"(takes effect the next time Quorrin starts)"_s, scenarios_tip, panel);
    // Labels from make_text wrap by default; this short note should stay on one line beside its
    // box.
    scenarios_note->setWordWrap(false);
    scenarios_row->addWidget(scenarios_note);
    scenarios_row->addStretch(1);
    layout->addLayout(scenarios_row);
    return panel;
}

QWidget *SettingsTab::build_comfyui_panel()
{
    QVBoxLayout *layout = nullptr;
    QFrame *panel = make_panel(u"ComfyUI"_s, this, layout);
    auto *columns = new QHBoxLayout();
    columns->setSpacing(UI_SPACING);
    layout->addLayout(columns);

    auto *left = new QVBoxLayout();
    left->setSpacing(UI_SPACING);
    left->addWidget(
        make_text(u"Set the ComfyUI root for file routing, the local API URL for scenario rendering, and an "
                  u"optional launcher to start ComfyUI when scenarios run."_s,
                  u"Quorrin checks this folder for output and models subfolders before using it."_s, panel));
    m_root = new PathPicker(u"ComfyUI root folder:"_s, PathPicker::Mode::Folder, panel);
    m_root->setObjectName(u"comfyui_root"_s);
    m_root->setToolTip(u"The ComfyUI folder where the output and models subfolders are found. When set, OpenPose "
                       u"images are saved under its output folder."_s);
    left->addWidget(m_root);
    m_api_url = new QLineEdit(panel);
    m_api_url->setObjectName(u"comfyui_api_url"_s);
    const QString url_tip = u"ComfyUI API URL used by Scenarios, usually http://127.0.0.1:8188."_s;
    m_api_url->setToolTip(url_tip);
    left->addLayout(labelled_row(u"ComfyUI API URL"_s, m_api_url, url_tip));
    m_starter = new PathPicker(u"ComfyUI starter app:"_s, PathPicker::Mode::File, panel);
    m_starter->setObjectName(u"comfyui_starter_app"_s);
    m_starter->setToolTip(u"Executable, batch file, or script used to start ComfyUI when it is not reachable."_s);
    left->addWidget(m_starter);
    auto *buttons = new QHBoxLayout();
    buttons->setSpacing(UI_SPACING);
    m_scan = make_button(SCAN_TEXT, u"process"_s, panel);
    m_scan->setObjectName(u"scan"_s);
    m_scan->setToolTip(u"Scan the ComfyUI folder for the selected WAN 2.2 model's files and node packages."_s);
    m_rescan = make_button(u"Rescan"_s, u"revert"_s, panel);
    m_rescan->setObjectName(u"rescan"_s);
    m_rescan->setToolTip(u"Scan the ComfyUI folder again."_s);
    // There is nothing to repeat before the first scan. on_scan_finished enables the button, also
    // after a scan that failed.
    m_rescan->setEnabled(false);
    m_download = make_button(u"Download Missing Resources"_s, u"download"_s, panel);
    m_download->setObjectName(u"download"_s);
    m_download->setToolTip(u"Download the resources the last scan reported as missing."_s);
    m_download->setEnabled(false);
    connect(m_scan, &QPushButton::clicked, this, &SettingsTab::on_scan);
    // Both buttons share on_scan. Rescan is disabled while a scan runs, so a click that cancels
    // can only come from the first button.
    connect(m_rescan, &QPushButton::clicked, this, &SettingsTab::on_scan);
    buttons->addWidget(m_scan);
    buttons->addWidget(m_rescan);
    buttons->addWidget(m_download);
    buttons->addStretch(1);
    left->addLayout(buttons);
    left->addStretch(1);

    auto *right = new QVBoxLayout();
    right->setSpacing(UI_SPACING);
    m_model = new QComboBox(panel);
    m_model->setObjectName(u"wan22_model"_s);
    const QString model_tip = u"QRN preferred I2V A14B GGUF is the supported default. TI2V means Text-Image-to-Video "
                              u"and is an optional official alternative, not a requirement for the QRN workflow."_s;
    m_model->setToolTip(model_tip);
    right->addLayout(labelled_row(u"WAN 2.2 model"_s, m_model, model_tip));
    m_progress = new QProgressBar(panel);
    m_progress->setObjectName(u"progress"_s);
    // The jobs report whole percentages, which show_progress passes to the bar unchanged.
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setToolTip(u"Progress of the current scan or update check."_s);
    right->addWidget(m_progress);
    m_operation_status = make_text(u"No resource scan has run."_s, u"What the scan or update check is doing."_s, panel);
    m_operation_status->setObjectName(u"operation_status"_s);
    right->addWidget(m_operation_status);
    m_inventory = new QPlainTextEdit(panel);
    m_inventory->setObjectName(u"inventory"_s);
    m_inventory->setReadOnly(true);
    // Beyond this number of lines the text box drops lines from the top, so a very long report
    // would keep its end.
    m_inventory->setMaximumBlockCount(INVENTORY_MAX_LINES);
    m_inventory->setPlaceholderText(u"Scan results will list found, missing, and alternative resources here."_s);
    m_inventory->setToolTip(u"The last scan's inventory: each model's state and its files and node packages."_s);
    m_inventory->setMinimumHeight(120);
    // As tall as the fields beside it, not as its own preferred size: the room goes to the brand kits.
    m_inventory->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    right->addWidget(m_inventory, 1);

    columns->addLayout(left, 1);
    columns->addLayout(right, 1);
    return panel;
}

QWidget *SettingsTab::build_brands_panel()
{
    QVBoxLayout *layout = nullptr;
    QFrame *panel = make_panel(u"Brands"_s, this, layout);
    layout->addWidget(make_text(u"Create brand kits from transparent PNG files. The logo is centered on the first "
                                u"video/intro overlay; the watermark is placed at the bottom right."_s,
                                u"Brand kits are saved in QRN resources/assets/overlays."_s, panel));
    layout->addWidget(make_text(u"Recommended PNG sizes: logos roughly 635x109 to 2608x1102 px; watermarks roughly "
                                u"100x20 to 260x52 px."_s,
                                u"Size guidance is based on the existing overlay files."_s, panel));
    auto *grid = new QGridLayout();
    grid->setHorizontalSpacing(LABEL_FIELD_SPACING);
    grid->setVerticalSpacing(UI_SPACING);
    // The fields with the preview beside them, so that the fields need no scrolling on a small screen.
    auto *columns = new QHBoxLayout();
    columns->setSpacing(UI_SPACING);
    columns->addLayout(grid, 1);
    layout->addLayout(columns);

    m_brand_name = new QLineEdit(panel);
    m_brand_name->setObjectName(u"brand_name"_s);
    const QString name_tip = u"Brand name used to save files as BrandName_overlogo.png and BrandName_watermark.png."_s;
    m_brand_name->setToolTip(name_tip);
    grid->addWidget(make_field_label(u"Brand name"_s, m_brand_name, name_tip), 0, 0);
    grid->addWidget(m_brand_name, 0, 1);
    m_logo = new PathPicker(u"Logo PNG:"_s, PathPicker::Mode::File, panel);
    m_logo->setObjectName(u"logo_path"_s);
    m_logo->setToolTip(u"Choose a transparent PNG logo for the centered first-video overlay."_s);
    // The picker brings its own label, so it spans both columns, while the plain fields put their
    // label in column 0 and the field in column 1.
    grid->addWidget(m_logo, 1, 0, 1, 2);
    m_watermark = new PathPicker(u"Watermark PNG:"_s, PathPicker::Mode::File, panel);
    m_watermark->setObjectName(u"watermark_path"_s);
    m_watermark->setToolTip(u"Choose a transparent PNG watermark for the bottom-right overlay."_s);
    grid->addWidget(m_watermark, 2, 0, 1, 2);
    m_create_brand = make_button(u"Create New Brand"_s, u"process"_s, panel);
    m_create_brand->setObjectName(u"create_brand"_s);
    m_create_brand->setToolTip(
        u"Create a brand kit from the entered brand name and the selected logo and/or watermark PNG."_s);
    // Stays disabled until update_create_button finds a usable name and at least one valid PNG.
    m_create_brand->setEnabled(false);
    connect(m_create_brand, &QPushButton::clicked, this, &SettingsTab::on_create_brand);
    grid->addWidget(m_create_brand, 3, 1, Qt::AlignLeft);
    m_brand = new QComboBox(panel);
    m_brand->setObjectName(u"brand"_s);
    const QString brand_tip = u"Select an existing brand kit to preview its logo and watermark."_s;
    m_brand->setToolTip(brand_tip);
    grid->addWidget(make_field_label(u"Existing brand"_s, m_brand, brand_tip), 4, 0);
    grid->addWidget(m_brand, 4, 1);
    m_preview = new BrandPreview(panel);
    m_preview->setObjectName(u"brand_preview"_s);
    m_preview->setToolTip(u"Preview of the selected brand kit: logo centered, watermark at bottom right."_s);
    columns->addWidget(m_preview, 0, Qt::AlignTop);
    grid->setColumnStretch(1, 1);
    // Row 5 holds nothing. It takes the spare height, so that rows 0 to 4 stay together at the top
    // beside the taller preview.
    grid->setRowStretch(5, 1);
    layout->addStretch(1);
    return panel;
}

void SettingsTab::fill_models()
{
    // Clearing the box and adding the first item both change the current index. Blocked, so that
    // refilling is not taken for a choice of model.
    const QSignalBlocker block(m_model);
    m_model->clear();
    for (const ModelProfile &model : load_registry().models)
        m_model->addItem(model_choice_text(model), model.id);
    // findData gives -1 for a stored id that the registry does not list, and the first model is
    // shown instead. The next save_section then stores that model's id.
    const int index = m_model->findData(store().get_string(key::SELECTED_WAN22_MODEL));
    m_model->setCurrentIndex(index >= 0 ? index : 0);
}

// Writes all of the page's stored fields, whichever one changed, so the slots need not know which
// field sent the signal.
void SettingsTab::save_section()
{
    if (m_loading)
        return;
    SettingsStore &s = store();
    // A field that is empty or holds only spaces is stored as the default URL. The field itself is
    // left as typed, so a user can clear it and enter another address.
    QString url = m_api_url->text().trimmed();
    if (url.isEmpty())
        url = QString::fromLatin1(DEFAULT_COMFYUI_URL);
    {
        // Held over the whole group, so that code taking the same lock does not find new values
        // beside old ones. The braces release it before the file is saved.
        const auto lock = s.lock();
        s.set(key::BRAND_NAME, u8(m_brand_name->text().trimmed()), false);
        s.set(key::LOGO_PATH, u8(m_logo->text()), false);
        s.set(key::WATERMARK_PATH, u8(m_watermark->text()), false);
        s.set(key::SELECTED_BRAND, u8(m_brand->currentText()), false);
        s.set(key::COMFYUI_ROOT, u8(m_root->text()), false);
        s.set(key::COMFYUI_API_URL, u8(url), false);
        s.set(key::COMFYUI_STARTER_APP, u8(m_starter->text()), false);
        // The model is stored by its id, not by the text in the box, so the wording of the choices
        // can change without losing the selection.
        s.set(key::SELECTED_WAN22_MODEL, u8(m_model->currentData().toString()), false);
        // Keys of a removed feature never come back through this page.
        ordered_json &section = s.data()[std::string(key::SECTION)];
        // Edits the store's JSON directly, which is why it belongs inside the lock. Erasing a key
        // that is not there does nothing.
        section.erase("openai_api_key");
        section.erase("openai_model");
    }
    // The values above were set without saving, so the whole group costs one write of the file.
    s.save();
}

bool SettingsTab::scanning() const
{
    // The pointer is null until the first scan and afterwards keeps the finished job, so both
    // checks are needed. checking_updates works the same way.
    return m_scan_job && m_scan_job->running();
}

bool SettingsTab::checking_updates() const
{
    return m_update_job && m_update_job->running();
}

// Starts a scan, or asks the running one to stop, since the same button serves both.
void SettingsTab::on_scan()
{
    if (scanning()) {
        // Only asks the job to stop. The button, the lock on the window and Rescan are put back by
        // on_scan_finished, when the job has really ended.
        m_scan_job->stop();
        m_operation_status->setText(u"Cancelling resource scan\u2026"_s);
        return;
    }
    // Stores the page first, so that the settings name the same folder and model as the scan about
    // to run.
    save_section();
    m_scan->setText(u"Cancel Scan"_s);
    apply_button_icon(m_scan, u"stop"_s);
    // The window stays locked while the scan runs; the scan button, now "Cancel Scan", stays usable.
    set_app_busy(true, m_scan);
    m_rescan->setEnabled(false);
    m_download->setEnabled(false);
    m_progress->setValue(0);
    m_operation_status->setText(u"Preparing ComfyUI scan\u2026"_s);
    // Left over from an earlier failure, this flag would make on_scan_finished discard the new
    // result.
    m_scan_failed = false;

    // Read now: later edits do not change a running scan.
    const QString root = m_root->text();
    const QString model_id = m_model->currentData().toString();
    // Only a job that has ended gets here, because a running one returned above. deleteLater waits
    // for the event loop, so the old job is not destroyed in the middle of a signal it is still
    // sending.
    if (m_scan_job)
        m_scan_job->deleteLater();
    // The work runs off the GUI thread, so it gets copies of the folder and the model id and
    // touches no widget. Log lines, progress and the result come back through the signals.
    m_scan_job = new TabJob(
        u"run_resource_scan"_s,
        [root, model_id](CancelFlag &cancel, const LogFn &log, const ProgressFn &progress) {
            return run_resource_scan(root, model_id, cancel, log, progress);
        },
        this);
    // All four connections are made before start, so that even a scan that fails at once is
    // reported.
    connect(m_scan_job->signals(), &JobSignals::log, m_log, &LogPanel::append_line);
    connect(m_scan_job->signals(), &JobSignals::progress, this, &SettingsTab::show_progress);
    connect(m_scan_job->signals(), &JobSignals::failed, this, &SettingsTab::on_scan_failed);
    connect(m_scan_job->signals(), &JobSignals::finished, this, &SettingsTab::on_scan_finished);
    m_scan_job->start();
}

void SettingsTab::show_progress(int percent, const QString &text)
{
    m_progress->setValue(percent);
    m_operation_status->setText(text);
}

void SettingsTab::on_scan_failed(const QString &text)
{
    // Tells on_scan_finished, which also runs after a failure, to leave the error message on
    // display.
    m_scan_failed = true;
    // The status line shows the first line only: "Folder not found" from a message whose second
    // line has the details. The log below gets the whole message.
    const QString message = failure_message(text).section(u'\n', 0, 0);
    m_operation_status->setText(message.isEmpty() ? u"Resource scan failed."_s : message);
    // The box shows what the last scan found: an earlier scan's list under this error would read as
    // the answer for the folder that failed.
    m_inventory->clear();
    m_log->append_line(u"ERROR: "_s + failure_message(text));
}

void SettingsTab::on_scan_finished(const QVariant &result)
{
    // The page is unlocked before the result is looked at, so that a failed or cancelled scan does
    // not leave the window locked.
    set_app_busy(false);
    m_scan->setText(SCAN_TEXT);
    apply_button_icon(m_scan, u"process"_s);
    m_rescan->setEnabled(true);
    // Without an inventory the stored paths and scan time stay those of the last scan that
    // succeeded. Download stays disabled, as on_scan left it.
    if (m_scan_failed || !result.canConvert<InventoryResult>())
        return;
    const auto inventory = result.value<InventoryResult>();
    {
        // Paths and time are set under one lock because they describe the same scan.
        const auto lock = store().lock();
        store().set(key::RESOURCE_PATHS, inventory.to_settings_value(), false);
        store().set(key::LAST_RESOURCE_SCAN, u8(inventory.scanned_at), false);
    }
    store().save();
    m_inventory->setPlainText(inventory_report_lines(inventory).join(u'\n'));
    m_download->setEnabled(needs_download(inventory));
    m_operation_status->setText(u"Scan complete. Review the resource inventory."_s);
}

void SettingsTab::on_check_updates()
{
    // A second request during a check is ignored; unlike the scan, the check is not cancelled by
    // its button.
    if (checking_updates())
        return;
    m_check_updates->setEnabled(false);
    m_update_status->setText(u"Checking update metadata\u2026"_s);
    // The job works on its own copy, so it does not read the page's member from another thread.
    const UpdateSource source = m_update_source;
    if (m_update_job)
        m_update_job->deleteLater();
    m_update_job = new TabJob(
        u"check_for_update"_s,
        [source](CancelFlag &cancel, const LogFn &, const ProgressFn &progress) {
            // 20 and 100 are fixed marks for the start and the end, not measured progress, so the
            // bar rests at 20 while the check waits for an answer.
            progress(20, u"Checking release metadata"_s);
            const std::optional<ReleaseInfo> newer = check_for_update(
                source.metadata_url, source.allowed_hosts,
                {.running_version = source.running_version, .ca_file = source.ca_file, .cancel = &cancel});
            progress(100, u"Update check complete"_s);
            // The text is made inside the job and returned as its result, so the finished handler
            // only has to show it.
            return update_available_text(newer);
        },
        this);
    connect(m_update_job->signals(), &JobSignals::progress, this, &SettingsTab::show_progress);
    connect(m_update_job->signals(), &JobSignals::failed, this, [this](const QString &text) {
        const QString failed = update_failed_text(failure_message(text));
        m_update_status->setText(failed);
        m_log->append_line(u"ERROR: "_s + failure_message(text));
        // The bar and the operation line must not stay on "Checking release metadata" at 20 %.
        m_progress->setValue(0);
        m_operation_status->setText(failed);
    });
    connect(m_update_job->signals(), &JobSignals::finished, this, [this](const QVariant &result) {
        // Enabled again here rather than in the failed handler, so one place covers both outcomes.
        // Without a valid result the status line keeps its text, such as the failure message.
        m_check_updates->setEnabled(true);
        if (result.isValid())
            m_update_status->setText(result.toString());
    });
    m_update_job->start();
}

void SettingsTab::on_show_scenarios_toggled(bool on)
{
    try {
        // The change has to reach the disk, which can fail. In that case the error is logged and
        // the box is put back below.
        set_development_mode(on);
    } catch (const Error &e) {
        m_log->append_line(u"ERROR: "_s + e.message());
        // Without the blocker, putting the box back would send toggled again and start another
        // attempt to write, which could fail in the same way.
        const QSignalBlocker block(m_show_scenarios);
        // Asks the disk instead of assuming the opposite of on, so the box shows what the next
        // start will find.
        m_show_scenarios->setChecked(development_mode_marker_exists());
        return;
    }
    m_log->append_line(on ? u"The Scenarios tab will be shown from the next start."_s
                          : u"The Scenarios tab will be hidden from the next start."_s);
}

void SettingsTab::on_open_website()
{
    const QString url = QString::fromLatin1(WEBSITE_URL);
    if (!QDesktopServices::openUrl(QUrl(url)))
        m_log->append_line(u"Could not open %1 in the default browser."_s.arg(url));
}

void SettingsTab::on_brand_fields_changed()
{
    update_create_button();
    save_section();
}

void SettingsTab::update_create_button()
{
    // One image is enough: a name with only a watermark enables the button. The name is judged
    // after safe_brand_name, so one of which nothing usable remains keeps it disabled.
    m_create_brand->setEnabled(!safe_brand_name(m_brand_name->text()).isEmpty() &&
                               (is_valid_png_path(m_logo->text()) || is_valid_png_path(m_watermark->text())));
}

void SettingsTab::on_create_brand()
{
    save_section();
    // The callback is called with the name of a target that already exists, and its answer decides
    // whether that file is overwritten. The question is shown over this page and waits for the
    // user.
    const BrandCreation creation =
        create_brand_kit(m_brand_name->text(), m_logo->text(), m_watermark->text(), ResourceLocator().overlays_dir(),
                         [this](const QString &target_name) {
                             return Question::ask_yes_no(this, u"Overwrite brand image?"_s,
                                                         u"%1 already exists. Overwrite it?"_s.arg(target_name));
                         });
    // Logged before the check below, so the user can also read why no kit was created.
    for (const QString &line : creation.log)
        m_log->append_line(line);
    // The fields keep their contents, so the user can correct them and try again.
    if (!creation.created)
        return;
    // Each clear would otherwise run on_brand_fields_changed and save a half-cleared form, three
    // times in all. The button and the store are brought up to date once, after the loop and the
    // refill.
    for (QLineEdit *field : {m_brand_name, m_logo->edit(), m_watermark->edit()}) {
        const QSignalBlocker block(field);
        field->clear();
    }
    refill_brands(creation.brand);
    update_create_button();
    save_section();
}

void SettingsTab::refill_brands(const QString &brand)
{
    {
        // Clearing and refilling pass through several current entries. Blocked, so that none of
        // them is stored or previewed on the way.
        const QSignalBlocker block(m_brand);
        m_brand->clear();
        m_brand->addItems(brand::brand_names(ResourceLocator().overlays_dir()));
        // If brand is not in the list, the box stays on the first entry, which it selected when
        // the names were added.
        const int index = m_brand->findText(brand);
        if (index >= 0)
            m_brand->setCurrentIndex(index);
    }
    // Called by hand because the signals were blocked, and outside the braces so that it sees the
    // final entry. It also runs when the same brand is selected again, whose files may have just
    // been replaced.
    on_brand_selected();
}

void SettingsTab::on_brand_selected()
{
    // While the constructor fills the page, the brand is only shown. Afterwards the choice is
    // stored on its own, without going through save_section.
    if (!m_loading) {
        store().set(key::SELECTED_BRAND, u8(m_brand->currentText()));
    }
    const brand::BrandFiles files =
        brand::brand_files(ResourceLocator().overlays_dir(), m_brand->currentText(), brand::KitFiles::OwnOnly);
    // A kit may lack either image. The missing one becomes an empty path, for which the preview
    // draws nothing, so a kit with only a watermark still shows that. During construction the
    // preview is not painted yet, and show_kit puts the drawing off by itself.
    m_preview->show_kit(files.logo.value_or(QString()), files.watermark.value_or(QString()));
}

} // namespace quorrin
