/*
 * Decodes requested images in batches, one job at a time, and keeps the results in a cache. A path
 * moves from m_queue to m_in_flight to m_cache, and request() checks all three so that a waiting
 * or known path is not queued again. The finished handler stores the batch, emits ready and starts
 * the next one.
 */
#include "quorrin/gui/tabs/scenarios/thumbnail_loader.h"

#include "quorrin/engine/organizer/organizer.h"

#include <QList>
#include <QVariant>

#include <utility>

using namespace Qt::StringLiterals;

namespace quorrin {

ThumbnailLoader::ThumbnailLoader(QSize box, QObject *parent) : QObject(parent), m_box(box) {}

std::optional<QImage> ThumbnailLoader::cached(const QString &path) const
{
    const auto it = m_cache.constFind(path);
    if (it == m_cache.constEnd())
        return std::nullopt;
    return *it;
}

void ThumbnailLoader::request(const QString &path)
{
    if (m_cache.contains(path) || m_queue.contains(path) || m_in_flight.contains(path))
        return;
    m_queue.append(path);
    start_next();
}

void ThumbnailLoader::clear_queue()
{
    m_queue.clear();
}

int ThumbnailLoader::pending() const
{
    return static_cast<int>(m_queue.size() + m_in_flight.size());
}

void ThumbnailLoader::start_next()
{
    if (m_job || m_queue.isEmpty())
        return;
    // A request on an idle loader starts at once as a batch of one; seven more made meanwhile then
    // go as six and one.
    m_in_flight = m_queue.mid(0, BATCH_SIZE);
    m_queue.remove(0, m_in_flight.size());
    // The worker gets copies, since the GUI thread may change the members while it decodes.
    const QStringList batch = m_in_flight;
    const QSize box = m_box;
    auto *job = new TabJob(
        u"decode_thumbnails"_s,
        [batch, box](CancelFlag &cancel, const LogFn &, const ProgressFn &) {
            QList<QImage> images;
            for (const QString &path : batch) {
                if (cancel.is_set())
                    break;
                images.append(organizer::load_image_fit(path, box));
            }
            return images;
        },
        this);
    m_job = job;
    connect(job->signals(), &JobSignals::finished, this, [this, job](const QVariant &result) {
        job->deleteLater();
        // deleteLater() leaves the job alive for now, so without this reset start_next() would
        // return at its guard.
        m_job = nullptr;
        const QStringList batch = std::exchange(m_in_flight, {});
        const auto images = result.value<QList<QImage>>();
        for (qsizetype i = 0; i < batch.size(); ++i) {
            // A stopped batch leaves the rest unknown, so a later request decodes them again.
            if (i >= images.size())
                break;
            m_cache.insert(batch[i], images[i]);
            Q_EMIT ready(batch[i], images[i]);
        }
        start_next();
    });
    job->start();
}

} // namespace quorrin
