/*
 * Builds the branding form from the stored section and turns the widgets' state back into that
 * section. The widgets are filled first and connected afterwards, so loading does not count as
 * editing. From then on a change in a control calls save_state, for which write_controls supplies
 * the values. refusal and pipeline work from the section passed to them and do not look at the
 * widgets, so both judge and run the same settings.
 */
#include "quorrin/gui/tabs/encode_brand.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/resources.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/video/brand_overlays.h"
#include "quorrin/engine/video/encode_brand_pipeline.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace eb = encode_brand;

namespace {

namespace key = keys::encode_brand;

QCheckBox *make_check(const QString &name, const QString &text, bool checked, const QString &tooltip, QWidget *parent)
{
    auto *box = new QCheckBox(text, parent);
    box->setObjectName(name);
    box->setChecked(checked);
    box->setToolTip(tooltip);
    return box;
}

} // namespace

EncodeBrandTab::EncodeBrandTab(SettingsStore &store, QWidget *parent) : PipelineTab(store, key::SECTION, parent)
{
    build();
    // Connected only after build(), because filling a widget emits its change signal. An earlier
    // connection could start a save while the widgets created later were still null pointers.
    connect(m_video->edit(), &QLineEdit::textChanged, this, &EncodeBrandTab::save_state);
    connect(m_brand, &QComboBox::currentTextChanged, this, &EncodeBrandTab::save_state);
    for (QCheckBox *box : {m_logo, m_watermark, m_3d})
        connect(box, &QCheckBox::toggled, this, &EncodeBrandTab::save_state);
}

void EncodeBrandTab::build()
{
    const eb::EncodeBrandSettings settings = eb::EncodeBrandSettings::from_section(store().get(key::SECTION));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(UI_SPACING, UI_SPACING, UI_SPACING, UI_SPACING);
    layout->setSpacing(UI_SPACING);

    m_video = new PathPicker(u"Video:"_s, PathPicker::Mode::File, this);
    m_video->setObjectName(u"video"_s);
    m_video->setText(settings.video_path);
    m_video->setToolTip(u"Video file to brand with the selected logo and/or watermark."_s);
    layout->addWidget(m_video);

    // The brand label above the combo; the three boxes in the combo's row.
    auto *grid = make_pair_grid();
    m_brand = new QComboBox(this);
    m_brand->setObjectName(u"brand"_s);
    const QStringList brands = brand::brand_names(ResourceLocator().overlays_dir());
    m_brand->addItems(brands);
    // indexOf gives -1 for a stored brand that is not in the list, and max turns that into 0, so
    // the first kit is shown instead. A brand found at position 2 selects row 2. With no kits at
    // all the box stays without a selection and its text is empty.
    m_brand->setCurrentIndex(std::max(0, int(brands.indexOf(settings.brand))));
    add_labelled(grid, 0, u"Brand"_s, m_brand, u"Brand kit to use. Add more brand kits from the Settings tab."_s);
    m_logo = make_check(u"include_logo"_s, u"Intro logo"_s, settings.include_logo,
                        u"Add the selected brand logo to the intro segment at the start of the video."_s, this);
    m_watermark = make_check(u"include_watermark"_s, u"Watermark"_s, settings.include_watermark,
                             u"Add the selected brand watermark to the bottom-right of the output video."_s, this);
    m_3d = make_check(u"is_3d"_s, u"3D side-by-side"_s, settings.is_3d,
                      u"Apply logo and watermark placement for side-by-side 3D video."_s, this);
    grid->addWidget(m_logo, 1, 1);
    grid->addWidget(m_watermark, 1, 2);
    grid->addWidget(m_3d, 1, 3);
    // Column 4 holds nothing; its stretch takes up the spare width, so the combo and the boxes
    // stay together on the left.
    grid->setColumnStretch(4, 1);
    layout->addLayout(grid);

    m_process = make_button(u"Process Video"_s, u"play"_s, this);
    m_process->setObjectName(u"process"_s);
    m_process->setToolTip(u"Start branding the selected video, or stop the current branding job."_s);
    layout->addWidget(m_process);
    add_run_widgets(layout,
                    {.action = u"Process Video"_s, .action_icon = u"play"_s, .stop_requested = u"Stop requested."_s});
}

// Writes the same five settings that build() reads through from_section. A new control needs an
// entry in both places and a connection in the constructor, otherwise changing it does not trigger
// a save.
void EncodeBrandTab::write_controls()
{
    SettingsStore &s = store();
    s.set(key::VIDEO_PATH, u8(m_video->text()), false);
    s.set(key::BRAND, u8(m_brand->currentText()), false);
    s.set(key::INCLUDE_LOGO, m_logo->isChecked(), false);
    s.set(key::INCLUDE_WATERMARK, m_watermark->isChecked(), false);
    s.set(key::IS_3D, m_3d->isChecked(), false);
}

void EncodeBrandTab::load_organizer_video(const QString &file)
{
    if (file.isEmpty() || !QFileInfo(file).isFile())
        return;
    m_video->setText(file);
    // QLineEdit emits textChanged only when the text differs, so this call makes sure the section
    // is also saved when the field already showed this path.
    save_state();
}

std::optional<QString> EncodeBrandTab::refusal(const ordered_json &section) const
{
    // A missing video or a ticked part the kit cannot give is refused here, before a job starts; the
    // run checks again for callers without this tab.
    return eb::refusal(eb::EncodeBrandSettings::from_section(section), ResourceLocator().overlays_dir());
}

JobFunction EncodeBrandTab::pipeline(const ordered_json &section) const
{
    // The section is captured by value because the job can outlive this call and the caller's
    // reference. Neither the tab nor its widgets are captured, so later edits do not reach a job
    // already made.
    return [section](CancelFlag &cancel, const LogFn &log, const ProgressFn &progress) {
        return QVariant(eb::run_pipeline(section, cancel, log, progress));
    };
}

} // namespace quorrin
