/*
 * Shows the section's numbers as editable fields, previews the folder's first clip and starts,
 * stops or undoes the duplicate run. Field edits go through save_state into the store, and a run
 * receives a copy of that section instead of reading the widgets. Previews go through
 * m_preview_job and runs through m_control; their results come back as QVariants to show_preview
 * and on_job_succeeded. Each preview request carries an announce flag, so that a preview following
 * a run or a revert leaves the outcome in the status line.
 */
#include "quorrin/gui/tabs/duplicate_speed_up.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/numbers.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/video/duplicate_speed_up_pipeline.h"
#include "quorrin/gui/shell/job_control.h"
#include "quorrin/gui/widgets/latest_only_job.h"
#include "quorrin/gui/widgets/video_preview.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

namespace dsu = duplicate_speed_up;
namespace key = keys::duplicate_speed_up;

// What a background preview found: the first clip's name and frame, or no clip at all.
struct FolderPreview {
    // Empty means that the folder holds no clips; show_preview tests this field, not the frame.
    QString file_name;
    // A QImage, because the frame is grabbed in the background job and QPixmap is meant for the
    // GUI thread.
    QImage frame;
    bool announce = false; // name the clip in the status line
};

// Reads leniently: numbers stored as text are accepted and fractions are cut, so 12.9 shows as 12.
// A setting that is absent arrives as null and shows the fallback; 0 is the last resort, so the
// field never starts blank.
QString number_text(const ordered_json &value, const ordered_json &fallback)
{
    const NumberTolerance tolerance{.text = true, .fractions = NumberTolerance::Fractions::Truncate};
    if (const std::optional<long long> v = json_whole_number(value, tolerance))
        return QString::number(*v);
    return QString::number(json_whole_number(fallback).value_or(0));
}

} // namespace

} // namespace quorrin

// The macro must stand at global scope and before the first fromValue or value call for the type,
// so the namespace is closed above and reopened below.
Q_DECLARE_METATYPE(quorrin::FolderPreview)

namespace quorrin {

DuplicateSpeedUpTab::DuplicateSpeedUpTab(SettingsStore &store, QWidget *parent) : TabPage(store, parent)
{
    // Has to exist before a handler connected in build() can call refresh_preview.
    m_preview_job = new LatestOnlyJob(u"grab_preview"_s, PREVIEW_DELAY_MS, this);
    connect(m_preview_job, &LatestOnlyJob::result_ready, this, &DuplicateSpeedUpTab::show_preview);
    build();
    // build() fills the folder field before connecting it, so the first preview has to be
    // requested here.
    if (!m_folder->text().isEmpty())
        refresh_preview(true);
}

void DuplicateSpeedUpTab::build()
{
    const ordered_json section = store().get(key::SECTION);
    const auto stored = [&](std::string_view name, const ordered_json &fallback) {
        const auto it = section.find(name);
        return it != section.end() ? *it : fallback;
    };

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(UI_SPACING, UI_SPACING, UI_SPACING, UI_SPACING);
    layout->setSpacing(UI_SPACING);

    m_folder = new PathPicker(u"Folder:"_s, PathPicker::Mode::Folder, this);
    m_folder->setObjectName(u"folder"_s);
    m_folder->setText(json_text(stored(key::FOLDER_PATH.name, "")));
    m_folder->setToolTip(u"Folder containing the mp4 videos to duplicate and speed up."_s);
    layout->addWidget(m_folder);

    const ordered_json crop = stored(key::CROP.name, default_setting(key::CROP));
    const ordered_json default_crop = default_setting(key::CROP);
    // Sides are looked up one by one, so a stored crop holding just "top" takes the other three
    // from the defaults. The contains test must come first: operator[] on a const object requires
    // the key to exist.
    const auto crop_value = [&](const char *side) {
        return crop.is_object() && crop.contains(side) ? crop[side] : default_crop[side];
    };
    // field holds the address of the member pointer, so the loop below can create the edit and
    // store it there. The rows appear in the grid in this order.
    const struct {
        QLineEdit **field;
        const char *name;
        ordered_json value;
        ordered_json fallback;
        QString label;
        QString tooltip;
    } fields[] = {
        {&m_duplicates, "duplicates", stored(key::DUPLICATES.name, nullptr), default_setting(key::DUPLICATES),
         u"Duplicates"_s, u"How many duplicate rounds to create."_s},
        {&m_speed_up, "speed_up", stored(key::SPEED_UP.name, nullptr), default_setting(key::SPEED_UP), u"Speed up"_s,
         u"Percentage speed increase applied progressively to duplicates."_s},
        {&m_final, "final", stored(key::FINAL.name, nullptr), default_setting(key::FINAL), u"Final"_s,
         u"How many final clips receive the final speed treatment."_s},
        {&m_final_speed, "final_speed", stored(key::FINAL_SPEED.name, nullptr), default_setting(key::FINAL_SPEED),
         u"FSpeed"_s, u"Final speed percentage for the selected final clips."_s},
        {&m_top, "top", crop_value("top"), default_crop["top"], u"Top"_s,
         u"Top crop percentage used for generated crop clips."_s},
        {&m_bottom, "bottom", crop_value("bottom"), default_crop["bottom"], u"Bottom"_s,
         u"Bottom crop percentage used for generated crop clips."_s},
        {&m_left, "left", crop_value("left"), default_crop["left"], u"Left"_s,
         u"Left crop percentage used for generated crop clips."_s},
        {&m_right, "right", crop_value("right"), default_crop["right"], u"Right"_s,
         u"Right crop percentage used for generated crop clips."_s},
    };
    auto *grid = make_pair_grid();
    int column = 0;
    for (const auto &f : fields) {
        *f.field = new QLineEdit(number_text(f.value, f.fallback), this);
        (*f.field)->setObjectName(qs(f.name));
        add_labelled(grid, column++, f.label, *f.field, f.tooltip);
        // The text went in through the constructor, so filling the fields emits nothing. That
        // matters because save_state reads all eight edits and must not run until this loop has
        // created the last one.
        connect(*f.field, &QLineEdit::textChanged, this, &DuplicateSpeedUpTab::save_state);
    }
    layout->addLayout(grid);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(UI_SPACING);
    m_duplicate = make_button(u"Duplicate"_s, u"play"_s, this);
    m_duplicate->setObjectName(u"duplicate"_s);
    m_duplicate->setToolTip(u"Start duplicating and speeding up the selected video series, or stop the current job."_s);
    m_revert = make_button(u"Revert"_s, u"revert"_s, this);
    m_revert->setObjectName(u"revert"_s);
    m_revert->setToolTip(u"Undo the duplicate-speed-up renaming and remove generated duplicate files when possible."_s);
    buttons->addWidget(m_duplicate);
    buttons->addWidget(m_revert);
    layout->addLayout(buttons);

    m_progress = make_progress_bar(this);
    layout->addWidget(m_progress);

    m_status = new QLabel(u"Ready"_s, this);
    m_status->setObjectName(u"status"_s);
    m_status->setWordWrap(true);
    layout->addWidget(m_status);

    m_preview = new QLabel(this);
    m_preview->setObjectName(u"preview"_s);
    setup_preview_label(m_preview);
    layout->addWidget(m_preview, 1);

    connect(m_folder->edit(), &QLineEdit::textChanged, this, &DuplicateSpeedUpTab::on_folder_changed);
    connect(m_duplicate, &QPushButton::clicked, this, &DuplicateSpeedUpTab::on_duplicate);
    connect(m_revert, &QPushButton::clicked, this, &DuplicateSpeedUpTab::on_revert);

    // Without a log panel, the run's lines and the stop notice take the status line.
    m_control =
        new JobControl(this, m_duplicate, m_status, nullptr, JobControl::status_line_texts(u"Duplicate"_s, u"play"_s));
    m_control->show_progress_in(m_progress);
    connect(m_control, &JobControl::succeeded, this, &DuplicateSpeedUpTab::on_job_succeeded);
    connect(m_control, &JobControl::stopped, this, [this] {
        // A stopped run removes its copies but keeps the numbering, so that nothing is lost; say how
        // to get the names back.
        if (QFileInfo::exists(m_folder->text().trimmed() + u'/' + qs(dsu::MAPPING_FILE_NAME)))
            m_status->setText(u"Stopped; Revert restores the original names"_s);
    });
}

void DuplicateSpeedUpTab::save_state()
{
    SettingsStore &s = store();
    // With 5 stored, emptying the field makes to_int fail and 5 is written back; with no whole
    // number stored either, the fallback goes in.
    const auto number = [&](QLineEdit *edit, const ordered_json &stored, long long fallback) -> ordered_json {
        if (const std::optional<long long> value = to_int(edit->text()))
            return *value;
        // Half-typed text keeps what was stored before.
        return json_whole_number(stored).value_or(fallback);
    };
    s.set(key::FOLDER_PATH, u8(m_folder->text()), false);
    const struct {
        SettingKey key;
        QLineEdit *edit;
    } numbers[] = {{key::DUPLICATES, m_duplicates},
                   {key::SPEED_UP, m_speed_up},
                   {key::FINAL, m_final},
                   {key::FINAL_SPEED, m_final_speed}};
    for (const auto &n : numbers)
        s.set(n.key, number(n.edit, s.get(n.key.section, n.key.name), 0), false);
    // The crop sides fall back to 0, not to what was stored.
    ordered_json crop = ordered_json::object();
    // Blanking a "top" of 10 therefore stores 0. The object is built whole, so all four sides are
    // written even when one has changed.
    crop["top"] = to_int(m_top->text()).value_or(0);
    crop["bottom"] = to_int(m_bottom->text()).value_or(0);
    crop["left"] = to_int(m_left->text()).value_or(0);
    crop["right"] = to_int(m_right->text()).value_or(0);
    s.set(key::CROP, crop, false);
    // The sets above pass false, so this one save() writes them together. Qt does not support
    // exceptions leaving a slot, and this method runs as one on each edit of a number field.
    try {
        s.save();
    } catch (const Error &e) {
        // The controls keep their values and the next change tries again; say why nothing was kept.
        m_status->setText(u"Failed: "_s + e.message());
    }
}

void DuplicateSpeedUpTab::on_folder_changed()
{
    save_state();
    refresh_preview();
}

void DuplicateSpeedUpTab::load_organizer_folder(const QString &folder)
{
    // An empty path, or one that is not a directory, leaves the current folder and its preview as
    // they are.
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return;
    // The field's change handling saves; the preview follows at once instead of after a pause.
    m_folder->setText(folder);
    // When the field already holds this folder, setText emits no textChanged, and this call alone
    // renews the preview.
    refresh_preview(true);
}

bool DuplicateSpeedUpTab::preview_pending() const
{
    return m_preview_job->busy();
}

void DuplicateSpeedUpTab::refresh_preview(bool now, bool announce)
{
    // Copied here, on the GUI thread, because the lambda runs in the background and must not read
    // the widget.
    const QString folder = m_folder->text();
    JobFunction grab = [folder, announce](CancelFlag &cancel, const LogFn &, const ProgressFn &) {
        const QStringList clips = dsu::list_mp4_files(folder);
        if (clips.isEmpty())
            return QVariant::fromValue(FolderPreview{});
        return QVariant::fromValue(FolderPreview{.file_name = QFileInfo(clips.front()).fileName(),
                                                 .frame = grab_video_frame(clips.front(), 0.0, &cancel),
                                                 .announce = announce});
    };
    if (now)
        m_preview_job->request_now(std::move(grab));
    else
        m_preview_job->request(std::move(grab));
}

void DuplicateSpeedUpTab::show_preview(const QVariant &result)
{
    const auto preview = result.value<FolderPreview>();
    if (preview.file_name.isEmpty()) {
        m_preview->clear();
        m_preview->setText(dsu::no_clips_message(m_folder->text()));
        return;
    }
    show_frame_in_label(m_preview, preview.frame);
    // The outcome of a run or a revert stays in the status line; and while a run reports into it, its
    // lines take precedence.
    if (preview.announce && !running())
        m_status->setText(u"Preview: "_s + preview.file_name);
}

// Needs m_control, which build() creates before the constructor requests the first preview;
// show_preview relies on that order.
bool DuplicateSpeedUpTab::running() const
{
    return m_control->running();
}

void DuplicateSpeedUpTab::on_duplicate()
{
    // The button serves both purposes: during a run the click is a stop request, and nothing is
    // saved or started.
    if (m_control->stop_if_running())
        return;
    // Comes before the section is read, so that the run gets what the fields show; a number field
    // with unreadable text contributes its stored value instead.
    save_state();
    // The run works from the section as it is now; the busy lock keeps the controls still meanwhile.
    const ordered_json section = store().get(key::SECTION);
    // The lambda holds its own copy of the section, so the job does not read the store from the
    // background.
    m_control->start(
        new TabJob(u"run_pipeline"_s, [section](CancelFlag &cancel, const LogFn &log, const ProgressFn &progress) {
            return dsu::run_pipeline(section, cancel, log, progress);
        }));
}

void DuplicateSpeedUpTab::on_job_succeeded(const QVariant &result)
{
    const QString text = result.isValid() ? result.toString() : QString();
    if (text.isEmpty())
        return;
    m_status->setText(text);
    // The run can have renamed or added files, so the first clip may be a different one. announce
    // is false, as "Preview: ..." would otherwise replace the text just set.
    refresh_preview(true, false);
}

void DuplicateSpeedUpTab::on_revert()
{
    // Renames and deletions only: quick enough for the GUI thread, and the window lock keeps Revert
    // away while a run writes into the folder.
    try {
        m_status->setText(dsu::revert_folder(m_folder->text()));
    } catch (const Error &e) {
        m_status->setText(u"Failed: "_s + e.message());
    }
    // The bar belonged to the last run; a revert is done at once.
    m_progress->setValue(0);
    // Requested after a failed revert too, so the preview follows whatever the folder holds by
    // then; with announce off, the message set above stays.
    refresh_preview(true, false);
}

} // namespace quorrin
