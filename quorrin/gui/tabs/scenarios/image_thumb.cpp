#include "quorrin/gui/tabs/scenarios/image_thumb.h"

#include <QEnterEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QStyle>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {
const QString HINT = u"Double-click an image to add to scenario."_s;
}

QString ImageThumb::style_sheet()
{
    // The second rule changes only the border colour; width, radius and padding still come from
    // the first, so hovering doesn't shift the picture.
    return u"QLabel#thumb_preview { border: 2px solid %1; border-radius: 8px; padding: 2px; }"
           u"QLabel#thumb_preview[hovered=\"true\"] { border-color: %2; }"_s.arg(BORDER_COLOUR, HOVER_BORDER_COLOUR);
}

ImageThumb::ImageThumb(const QString &image_path, Callback on_select, Callback on_double_click, QWidget *parent)
    : QFrame(parent), m_path(image_path), m_on_select(std::move(on_select)),
      m_on_double_click(std::move(on_double_click))
{
    setObjectName(u"ImageThumb"_s);
    setToolTip(HINT);
    setCursor(Qt::PointingHandCursor);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 6);
    layout->setSpacing(4);

    m_preview = new QLabel(this);
    m_preview->setObjectName(u"thumb_preview"_s);
    m_preview->setFixedSize(PREVIEW_SIZE, PREVIEW_SIZE);
    m_preview->setAlignment(Qt::AlignCenter);
    m_preview->setToolTip(HINT);
    layout->addWidget(m_preview, 0, Qt::AlignHCenter);

    auto *name = new QLabel(QFileInfo(image_path).fileName(), this);
    name->setObjectName(u"thumb_name"_s);
    name->setAlignment(Qt::AlignCenter);
    name->setWordWrap(true);
    name->setMaximumWidth(210);
    name->setToolTip(QFileInfo(image_path).fileName());
    // The whole width (the text is centred in it): a label placed by alignment takes its narrowest
    // wrapped width, and its second line was cut off.
    layout->addWidget(name);

    set_border(BORDER_COLOUR);
}

void ImageThumb::set_image(const QImage &image)
{
    m_has_image = !image.isNull();
    // A QLabel shows either a pixmap or text, so a later call replaces whatever an earlier one
    // left.
    if (m_has_image)
        m_preview->setPixmap(QPixmap::fromImage(image));
    else
        m_preview->setText(u"No image"_s);
}

void ImageThumb::set_border(const QString &colour)
{
    // The colours themselves are in the style sheet of the list that holds the thumbnails (one sheet
    // for all of them keeps a large folder quick to show); the property picks the hovered rule.
    m_border = colour;
    m_preview->setProperty("hovered", colour == HOVER_BORDER_COLOUR);
    // Qt doesn't re-evaluate style sheet selectors when a dynamic property changes; without this
    // unpolish and polish the old border would stay.
    m_preview->style()->unpolish(m_preview);
    m_preview->style()->polish(m_preview);
}

void ImageThumb::mousePressEvent(QMouseEvent *event)
{
    // Calling an empty std::function throws, so a missing callback is skipped.
    if (event->button() == Qt::LeftButton && m_on_select)
        m_on_select(m_path);
    QFrame::mousePressEvent(event);
}

void ImageThumb::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        if (m_on_double_click)
            m_on_double_click(m_path);
        // Returns before the base handler, which forwards to mousePressEvent and would run
        // m_on_select a second time: the first press of the double-click has already selected the
        // image.
        event->accept();
        return;
    }
    QFrame::mouseDoubleClickEvent(event);
}

void ImageThumb::enterEvent(QEnterEvent *event)
{
    set_border(HOVER_BORDER_COLOUR);
    QFrame::enterEvent(event);
}

void ImageThumb::leaveEvent(QEvent *event)
{
    set_border(BORDER_COLOUR);
    QFrame::leaveEvent(event);
}

} // namespace quorrin
