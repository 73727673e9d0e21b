/*
 * Shows a picture rendered once per show_kit() call, so a repaint only draws the stored image.
 */
#include "quorrin/gui/tabs/settings/brand_preview.h"

#include "quorrin/engine/video/brand_kits.h"

#include <QPainter>

namespace quorrin {

BrandPreview::BrandPreview(QWidget *parent) : QWidget(parent)
{
    setFixedSize(BRAND_PREVIEW_WIDTH, BRAND_PREVIEW_HEIGHT);
    // Empty paths give paintEvent() a picture to draw before the first show_kit() call.
    m_picture = render_brand_preview({}, {});
}

void BrandPreview::show_kit(const QString &logo_path, const QString &watermark_path)
{
    m_logo = logo_path;
    m_watermark = watermark_path;
    m_picture = render_brand_preview(logo_path, watermark_path);
    update();
}

void BrandPreview::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.drawImage(0, 0, m_picture);
}

} // namespace quorrin
