/*
 * Covers its rectangle with the image loaded in the constructor, enlarged or reduced to fill it
 * and slightly darkened, or with centred text when the pixmap is null. A missing file and a failed
 * load both end in the text.
 */
#include "quorrin/gui/shell/splash.h"

#include <QFileInfo>
#include <QPainter>

#include <cmath>

using namespace Qt::StringLiterals;

namespace quorrin {

SplashOverlay::SplashOverlay(const QString &image_path, QWidget *parent) : QWidget(parent)
{
    setObjectName(u"SplashOverlay"_s);
    setAttribute(Qt::WA_StyledBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    if (QFileInfo(image_path).isFile())
        m_image.load(image_path);
}

void SplashOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.fillRect(rect(), QColor(u"#03050a"_s));
    if (!m_image.isNull()) {
        if (m_scaled_for != size()) {
            m_scaled = m_image.scaled(size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
            m_scaled_for = size();
        }
        // Centred; the overflow is cut evenly on both sides (rounded towards minus infinity).
        const int x = int(std::floor((width() - m_scaled.width()) / 2.0));
        // A 1600x1200 image in a 1000x600 widget scales to 1000x750, so y is -75 and 75 rows are
        // lost at the top and at the bottom.
        const int y = int(std::floor((height() - m_scaled.height()) / 2.0));
        painter.drawPixmap(x, y, m_scaled);
        painter.fillRect(rect(), QColor(0, 0, 0, 45));
        return;
    }
    QFont font(u"Segoe UI"_s, 28);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(QColor(u"#39ff88"_s));
    painter.drawText(rect(), Qt::AlignCenter, u"Quorrin"_s);
}

} // namespace quorrin
