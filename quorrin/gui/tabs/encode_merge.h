#pragma once

// The Encode Merge tab: the controls of the encode_merge settings section, saved on every change,
// and the Process/Stop button that runs the pipeline of quorrin/engine/video/encode_merge_pipeline.h
// (see PipelineTab).

#include "quorrin/gui/shell/pipeline_tab.h"

#include <QString>

#include <optional>

class QComboBox;
class QLineEdit;

namespace quorrin {

class PathPicker;

class EncodeMergeTab : public PipelineTab {
    Q_OBJECT
public:
    explicit EncodeMergeTab(SettingsStore &store, QWidget *parent = nullptr);

    // The Organizer hands a folder (or a file's folder) here: an existing folder becomes the source
    // folder and is saved; anything else changes nothing.
    void load_organizer_folder(const QString &folder) override;

    // A folder of clips to merge (RouteRequest::Kind::MergeClips, the Scenarios tab's hand-over): an
    // existing folder becomes the source folder; a given size and frame rate replace the output's; the
    // request's title is used when the tab's own is too short to be accepted (under 3 characters); the
    // section is saved and, when asked, a run starts as from the Process button (unless one is going).
    // Music, brand, intro and the other fields stay the user's. A missing folder is declined. Other
    // kinds go to the base class.
    bool accept_route(const RouteRequest &request) override;

    // The Source folder field.
    PathPicker *source() const { return m_source; }

private:
    void build();
    void connect_changes();
    void on_field_changed();
    void on_wiggle_edited();
    void on_preset_changed(const QString &preset);
    void fill_wiggle(const QString &cam_motion, const QString &s_wiggle, const QString &mode);
    void write_controls() override;
    std::optional<QString> refusal(const ordered_json &section) const override;
    JobFunction pipeline(const ordered_json &section) const override;
    void on_run_starting() override;

    PathPicker *m_source = nullptr;
    PathPicker *m_audio = nullptr;
    QLineEdit *m_width = nullptr;
    QLineEdit *m_height = nullptr;
    QLineEdit *m_fps = nullptr;
    QLineEdit *m_cross_x = nullptr;
    QLineEdit *m_truncate = nullptr;
    QLineEdit *m_cam_motion = nullptr;
    QLineEdit *m_s_wiggle = nullptr;
    QComboBox *m_mode = nullptr;
    QComboBox *m_preset = nullptr;
    QComboBox *m_brand = nullptr;
    QComboBox *m_intro = nullptr;
    QLineEdit *m_title = nullptr;
    // Controls are being filled by the tab itself (a preset, or Custom restoring its values): the
    // manual-edit rule and the per-field saving stay quiet until the fill is done.
    bool m_filling = false;
    // The manual-edit rule is switching the preset box to Custom: the box must not refill.
    bool m_switching_to_custom = false;
};

} // namespace quorrin
