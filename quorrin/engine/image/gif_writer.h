#pragma once

#include <QByteArray>
#include <QImage>
#include <QRgb>
#include <QString>

#include <vector>

namespace quorrin {

// A GIF89a file of one frame. Images with at most 256 colours (255 plus a transparent entry when some
// pixels are transparent) keep their exact colours; others are reduced to an adaptive palette by
// variance-minimising median cut and mapped with Floyd-Steinberg error diffusion. Pixels with alpha
// below 128 become the transparent entry. Throws quorrin::Error when the image cannot be stored.
QByteArray encode_gif(const QImage &image);

// encode_gif written to path, replacing an existing file in one step.
void write_gif(const QImage &image, const QString &path);

// The adaptive palette of at most max_colours colours for the opaque pixels of an ARGB32 image
// (pixels with alpha below 128 are ignored). Exposed for tests.
std::vector<QRgb> adaptive_palette(const QImage &argb32, int max_colours);

} // namespace quorrin
