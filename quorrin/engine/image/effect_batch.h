#pragma once

// The Image Effect tab's work away from its widgets: the reduced copy that gives an immediate
// preview, the test image, the full-size preview render and processing a list of images into the
// output folder. Every function here may run on any thread.
//
//   EffectBatch batch{.images = list_images(folder), .values = values,
//                     .output_folder = QDir(folder).filePath(QString::fromLatin1(EFFECT_OUTPUT_FOLDER))};
//   QString text = process_effect_batch(batch, cancel, log, progress);   // "PROCESS COMPLETE"

#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/image/image_effects.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorrin {

// The sub-folder of the source folder that processed images are written to.
inline constexpr auto EFFECT_OUTPUT_FOLDER = "Effect applied";
// The test image, written directly in the source folder (list_images leaves it out).
inline constexpr auto EFFECT_TEST_FILE = "EFFECT-TEST.png";
// The largest width and height of the preview proxy.
inline constexpr int EFFECT_PROXY_SIZE = 500;

// A copy of image reduced with a Lanczos filter (three lobes) to fit inside max_width x max_height
// with its aspect ratio kept, as 8-bit RGB. Never enlarged: an image that fits already comes back
// unchanged (converted to RGB).
QImage reduce_to_fit(const QImage &image, int max_width, int max_height);

// A copy of image at exactly `size` for display, in RGB32 (what the window paints without converting).
// Reducing 8-bit RGB, each output pixel is the rounded mean of the block of source pixels it covers,
// the blocks meeting at whole source pixels: a smooth reduction that reads every source pixel once,
// spread over the worker pool. Enlarging in either direction is bilinear; other formats go through
// Qt's smooth scaling. Null when either size is empty.
QImage shrink_for_display(const QImage &image, const QSize &size);

// A decoded image as the tab holds it: the full-size source in 8-bit RGB and its proxy.
struct LoadedImage {
    QImage source;
    QImage proxy;
};

// Reads the first frame of path (alpha dropped, as the effects do) and makes the proxy. Throws
// quorrin::Error naming the file when it cannot be read.
LoadedImage load_effect_image(const QString &path);

// What a batch works on, captured when it starts so that later edits in the tab do not reach it.
struct EffectBatch {
    QStringList images;
    EffectValues values;
    QString output_folder;
};

// The job function of "Process Image" / "Process Folder". Writes every image with apply_effects to
// the output folder under its own file name (an existing file is replaced), reporting progress
// i/n*100 with "Processed {i}/{n}" and then logging "Processed {file name}" after image i of n.
// Returns "PROCESS COMPLETE" for more than one image, else "PROCESS COMPLETE: {output path}".
//
// The cancel flag is looked at before each image and once more after the last: when it is set the
// run fails with "Process cancelled.". Whenever the run ends with the flag set (stopped, or failing
// after a stop request) every file it wrote is deleted, including files that replaced older ones of
// the same name, and the output folder is removed if that leaves it empty. A failure without a stop
// removes nothing.
QString process_effect_batch(const EffectBatch &batch, CancelFlag &cancel, const LogFn &log,
                             const ProgressFn &progress);

// The result of a full-size preview render: the generation it was asked for and the image.
struct EffectRender {
    quint64 generation = 0;
    QImage image;
};

// The job function of the full-size preview: nothing when the cancel flag is set before the work
// starts or once it is done (the render itself is not interrupted), else the rendered image tagged
// with generation.
std::optional<EffectRender> render_effect_preview(const QImage &source, const EffectValues &values, quint64 generation,
                                                  CancelFlag &cancel);

// "Test": the effects applied to source (read from source_path when source is null), written as PNG
// to EFFECT_TEST_FILE in folder, replacing an earlier one. Returns the written image and path.
struct EffectTestResult {
    QString path;
    QImage image;
};
EffectTestResult write_effect_test(const QString &folder, const QImage &source, const QString &source_path,
                                   const EffectValues &values);

} // namespace quorrin
