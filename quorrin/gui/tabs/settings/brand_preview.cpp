#include "quorrin/gui/tabs/settings/brand_preview.h"

#include "quorrin/engine/video/brand_kits.h"
#include "quorrin/gui/widgets/latest_only_job.h"

#include <QPainter>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace quorrin {

BrandPreview::BrandPreview(QWidget *parent) : QWidget(parent)
{
    setFixedSize(BRAND_PREVIEW_WIDTH, BRAND_PREVIEW_HEIGHT);
    // Nothing is drawn until the first kit's picture is there.
    m_render = new LatestOnlyJob(u"render_brand_preview"_s, 0, this);
    connect(m_render, &LatestOnlyJob::result_ready, this, [this](const QVariant &result) {
        if (!result.canConvert<QImage>())
            return;
        m_picture = result.value<QImage>();
        update();
    });
}

void BrandPreview::show_kit(const QString &logo_path, const QString &watermark_path)
{
    m_logo = logo_path;
    m_watermark = watermark_path;
    if (m_painted) {
        start_render();
        return;
    }
    if (!m_pending) {
        m_pending = true;
        // Not on screen yet (the page is being built, or never shown): the first paint starts it.
        QTimer::singleShot(FIRST_RENDER_DELAY_MS, this, &BrandPreview::start_pending);
    }
}

void BrandPreview::start_pending()
{
    if (!m_pending)
        return;
    m_pending = false;
    start_render();
}

void BrandPreview::start_render()
{
    // QImage and QPainter on an image are safe off the GUI thread.
    m_render->request_now(
        [logo_path = m_logo, watermark_path = m_watermark](CancelFlag &, const LogFn &, const ProgressFn &) {
            return QVariant::fromValue(render_brand_preview(logo_path, watermark_path));
        });
}

bool BrandPreview::rendering() const
{
    return m_pending || m_render->busy();
}

void BrandPreview::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.drawImage(0, 0, m_picture);
    if (!m_painted) {
        m_painted = true;
        // After the frame this paint belongs to.
        if (m_pending)
            QTimer::singleShot(0, this, &BrandPreview::start_pending);
    }
}

} // namespace quorrin
