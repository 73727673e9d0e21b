#pragma once

// Decodes image thumbnails off the GUI thread and hands them out as they arrive. Photos of several
// megapixels take tens of milliseconds each to decode; a folder of them decoded on the GUI thread would
// freeze the window for seconds, so requests are queued and decoded in small batches by TabJobs (one
// at a time, children of the loader so that the window's stop-all finds them). Results are kept, so an
// image asked for again (a rebuilt event list) is answered at once.

#include "quorrin/engine/core/jobs.h"

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QStringList>

#include <optional>

namespace quorrin {

class ThumbnailLoader : public QObject {
    Q_OBJECT
public:
    // Every image is scaled to fit box with its aspect ratio kept.
    explicit ThumbnailLoader(QSize box, QObject *parent = nullptr);

    // The decoded thumbnail when it is already known (a null image for a file that could not be read).
    std::optional<QImage> cached(const QString &path) const;
    // Queues path unless it is known or queued; ready(path, image) follows later.
    void request(const QString &path);
    // Forgets queued requests that have not started (the next folder listing replaces them).
    void clear_queue();
    // Requests queued or being decoded.
    int pending() const;

    // Images decoded by one job; small, so each batch's results reach the window soon after each other.
    static constexpr int BATCH_SIZE = 6;

Q_SIGNALS:
    // On the GUI thread, once per requested path; image is null when the file could not be read.
    void ready(const QString &path, const QImage &image);

private:
    void start_next();

    QSize m_box;
    QHash<QString, QImage> m_cache;
    QStringList m_queue;
    QStringList m_in_flight;
    QPointer<TabJob> m_job;
};

} // namespace quorrin
