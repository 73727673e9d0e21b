#include "quorrin/gui/shell/splash.h"

#include "quorrin/engine/core/debug.h"
#include "quorrin/engine/image/image_io.h"

#include <QFileInfo>
#include <QPainter>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// How often a paint looks again for the image while it is being read.
constexpr int READ_POLL_MS = 10;

} // namespace

SplashOverlay::SplashOverlay(const QString &image_path, QWidget *parent) : QWidget(parent)
{
    setObjectName(u"SplashOverlay"_s);
    setAttribute(Qt::WA_StyledBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    if (QFileInfo(image_path).isFile()) {
        auto read = std::make_shared<std::promise<Read>>();
        m_reading = read->get_future();
        const QSize cover = parent ? parent->size() : QSize();
        // QImage is safe to read and scale off the GUI thread.
        start_app_thread("QRN-read_splash", [read, image_path, cover] {
            Read result{.image = read_image_by_extension(image_path), .scaled = {}};
            if (!result.image.isNull() && !cover.isEmpty())
                result.scaled = result.image.scaled(cover, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
            read->set_value(std::move(result));
        }).detach();
    }
}

SplashOverlay::~SplashOverlay()
{
    // The reading thread must not outlive the overlay's application.
    if (m_reading.valid())
        m_reading.wait();
}

const QImage &SplashOverlay::image() const
{
    if (m_reading.valid()) {
        Read read = m_reading.get();
        m_image = std::move(read.image);
        m_prescaled = std::move(read.scaled);
    }
    return m_image;
}

void SplashOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.fillRect(rect(), QColor(u"#03050a"_s));
    if (m_reading.valid() && m_reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // Still being read: the dark ground now (the window is not held up for it), the picture as soon
        // as it is there.
        QTimer::singleShot(READ_POLL_MS, this, qOverload<>(&QWidget::update));
        return;
    }
    if (const QImage &picture = image(); !picture.isNull()) {
        if (m_scaled_for != size()) {
            const QSize cover = picture.size().scaled(size(), Qt::KeepAspectRatioByExpanding);
            m_scaled =
                QPixmap::fromImage(m_prescaled.size() == cover ? m_prescaled
                                                               : picture.scaled(size(), Qt::KeepAspectRatioByExpanding,
                                                                                Qt::SmoothTransformation));
            m_scaled_for = size();
        }
        // Centred; the overflow is cut evenly on both sides (rounded towards minus infinity).
        const int x = int(std::floor((width() - m_scaled.width()) / 2.0));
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
