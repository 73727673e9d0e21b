#include "quorrin/gui/widgets/video_preview.h"

#include "quorrin/engine/core/file_names.h"
#include "quorrin/engine/core/logging_setup.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/media/media.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTemporaryDir>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

void show_text(QLabel *label, const QString &text)
{
    label->clear();
    label->setText(text);
}

} // namespace

namespace media_detail {

QStringList preview_frame_args(const QString &video, double timestamp, const QString &image_path)
{
    // std::max(0.0, NaN) is 0.0 as well, so an unusable timestamp seeks to the start.
    const QString seek = QString::number(std::max(0.0, timestamp), 'f', 6);
    return ffmpeg_args("-y", "-ss", seek, "-i", video, "-vframes", "1", "-q:v", "3", image_path);
}

} // namespace media_detail

void setup_preview_label(QLabel *label, const QString &text)
{
    label->setText(text);
    label->setAlignment(Qt::AlignCenter);
    label->setScaledContents(false);
    label->setMinimumHeight(PREVIEW_MIN_HEIGHT);
}

QImage grab_video_frame(const QString &video, double timestamp, const CancelFlag *cancel)
{
    if (!QFileInfo(video).isFile())
        return {};
    try {
        const QTemporaryDir work = make_work_dir();
        const QString image_path = work.filePath(u"frame.jpg"_s);
        run_process(media_detail::preview_frame_args(video, timestamp, image_path),
                    {.cancel = cancel, .timeout_seconds = PREVIEW_TIMEOUT_SECONDS});
        // A grab that ends without writing a frame (a timestamp past the end) leaves the fresh folder
        // empty, so nothing older can be shown as a frame of this video.
        QImage image;
        if (!image.load(image_path))
            throw Error("no frame was written");
        return image;
    } catch (const std::exception &e) {
        // Previews are best effort: every failure, a missing ffmpeg included, ends as a null image.
        get_logger("media")->info("Preview of {} at {} s unavailable: {}", u8(video), timestamp, e.what());
        return {};
    }
}

void show_frame_in_label(QLabel *label, const QImage &image)
{
    if (image.isNull()) {
        show_text(label, u"Preview unavailable"_s);
        return;
    }
    label->setPixmap(QPixmap::fromImage(image).scaled(std::max(1, label->width()), std::max(1, label->height()),
                                                      Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

bool render_video_frame_to_label(const QString &video, QLabel *label, double timestamp)
{
    if (!QFileInfo(video).isFile()) {
        show_text(label, u"No preview"_s);
        return false;
    }
    const QImage frame = grab_video_frame(video, timestamp);
    show_frame_in_label(label, frame);
    return !frame.isNull();
}

} // namespace quorrin
