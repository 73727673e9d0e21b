// The image column: the image folders and their thumbnails, built a slice per turn of the event loop
// and decoded in the background; a click selects an image (or replaces a scene's), a double-click
// adds an event.
#include "quorrin/gui/tabs/scenarios/scenarios.h"

#include "quorrin/engine/scenarios/scenario_editor.h"
#include "quorrin/gui/tabs/scenarios/image_thumb.h"
#include "quorrin/gui/tabs/scenarios/page_layout.h"
#include "quorrin/gui/tabs/scenarios/scenario_event_widget.h"
#include "quorrin/gui/tabs/scenarios/thumbnail_loader.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace quorrin {

using scenarios_page::COMPACT_SPACING;

QWidget *ScenariosTab::build_left_column()
{
    auto *column = new QWidget(this);
    // One thumbnail wide at least; the splitter lets the user widen the column.
    column->setMinimumWidth(ImageThumb::PREVIEW_SIZE + 34);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(COMPACT_SPACING);

    m_add_folder = make_thin_button(u"Add Image Folder"_s, u"browse"_s, column);
    m_add_folder->setObjectName(u"add_image_folder"_s);
    m_add_folder->setToolTip(
        u"Add an image folder. You can add multiple folders; all compatible images appear below."_s);
    layout->addWidget(m_add_folder);

    m_folders_label = new QLabel(u"No image folders loaded."_s, column);
    m_folders_label->setObjectName(u"image_folders"_s);
    m_folders_label->setWordWrap(true);
    layout->addWidget(m_folders_label);

    // Above the thumbnails it describes, so that the event list starts right below the settings.
    auto *instruction = new QLabel(u"Double-click an image thumbnail on the left to add to scenario."_s, column);
    instruction->setObjectName(u"instruction"_s);
    instruction->setWordWrap(true);
    instruction->setToolTip(u"Scenario events render from top to bottom. Use the arrow buttons to move an image "
                            u"event and its dependent events together."_s);
    layout->addWidget(instruction);

    m_thumbs_scroll = new QScrollArea(column);
    m_thumbs_scroll->setObjectName(u"thumbnails"_s);
    m_thumbs_scroll->setWidgetResizable(true);
    m_thumbs_scroll->setToolTip(
        u"Images from all added image folders. Double-click a thumbnail to add it as a scenario event."_s);
    m_thumbs_container = new QWidget(m_thumbs_scroll);
    m_thumbs_container->setStyleSheet(ImageThumb::style_sheet());
    m_thumbs_layout = new QVBoxLayout(m_thumbs_container);
    m_thumbs_layout->setContentsMargins(0, 0, 0, 0);
    m_thumbs_layout->setSpacing(6);
    m_thumbs_layout->addStretch(1);
    m_thumbs_scroll->setWidget(m_thumbs_container);
    layout->addWidget(m_thumbs_scroll, 1);
    return column;
}

void ScenariosTab::add_image_folder()
{
    const QString chosen = FileDialog::get_existing_directory(this, u"Select image folder"_s, QDir::homePath());
    if (chosen.isEmpty())
        return;
    const QFileInfo info(chosen);
    const QString folder = info.canonicalFilePath().isEmpty() ? info.absoluteFilePath() : info.canonicalFilePath();
    if (!m_project.image_folders.contains(folder))
        m_project.image_folders << folder;
    refresh_thumbnails();
    save_state();
}

QList<ImageThumb *> ScenariosTab::thumbnails() const
{
    return m_thumbs_container->findChildren<ImageThumb *>(Qt::FindDirectChildrenOnly);
}

void ScenariosTab::refresh_thumbnails()
{
    m_loader->clear_queue();
    for (ImageThumb *thumb : thumbnails()) {
        thumb->hide();
        thumb->deleteLater();
        thumb->setParent(nullptr);
    }
    m_folders_label->setText(m_project.image_folders.isEmpty() ? u"No image folders loaded."_s
                                                               : m_project.image_folders.join(u'\n'));
    m_pending_thumbnails = list_scenario_images(m_project.image_folders);
    add_thumbnail_slice();
}

void ScenariosTab::add_thumbnail_slice()
{
    // Building a styled thumbnail costs a few milliseconds; a large folder is built a slice per turn of
    // the event loop so the window keeps answering, and each slice's pictures are queued for decoding.
    const QStringList slice = m_pending_thumbnails.mid(0, THUMBNAIL_SLICE);
    m_pending_thumbnails.remove(0, slice.size());
    int position = static_cast<int>(thumbnails().size());
    for (const QString &image : slice) {
        auto *thumb = new ImageThumb(
            image, [this](const QString &path) { select_image(path); },
            [this](const QString &path) { add_event_from_image(path); }, m_thumbs_container);
        m_thumbs_layout->insertWidget(position++, thumb);
        if (const std::optional<QImage> known = m_loader->cached(image))
            thumb->set_image(*known);
        else
            m_loader->request(image);
    }
    if (!m_pending_thumbnails.isEmpty())
        m_thumbnail_timer.start();
}

void ScenariosTab::on_thumbnail_ready(const QString &path, const QImage &image)
{
    for (ImageThumb *thumb : thumbnails()) {
        if (thumb->image_path() == path)
            thumb->set_image(image);
    }
    for (ScenarioEventWidget *widget : m_event_widgets) {
        if (widget->thumbnail_source() == path)
            widget->set_thumbnail(image);
    }
}

} // namespace quorrin
