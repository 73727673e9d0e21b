#pragma once

// The Encode Brand tab: the controls of the encode_brand settings section, saved on every change,
// and the Process/Stop button that runs the branding pipeline of
// quorrin/engine/video/encode_brand_pipeline.h (see PipelineTab).

#include "quorrin/gui/shell/pipeline_tab.h"

#include <QString>

#include <optional>

class QCheckBox;
class QComboBox;

namespace quorrin {

class PathPicker;

class EncodeBrandTab : public PipelineTab {
    Q_OBJECT
public:
    // The brand list is read from the brand overlay folder here; kits added later appear after the
    // next start.
    explicit EncodeBrandTab(SettingsStore &store, QWidget *parent = nullptr);

    // The Organizer hands a video here: an existing file goes into the Video field and is saved;
    // anything else changes nothing.
    void load_organizer_video(const QString &file) override;

    PathPicker *video() const { return m_video; }
    QComboBox *brand() const { return m_brand; }

private:
    void build();
    void write_controls() override;
    std::optional<QString> refusal(const ordered_json &section) const override;
    JobFunction pipeline(const ordered_json &section) const override;

    PathPicker *m_video = nullptr;
    QComboBox *m_brand = nullptr;
    QCheckBox *m_logo = nullptr;
    QCheckBox *m_watermark = nullptr;
    QCheckBox *m_3d = nullptr;
};

} // namespace quorrin
