#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

namespace quorrin {

// Extensions that count as still images, lower case with the dot. Look a file up by its lower-cased
// suffix (is_image_file does exactly that).
inline const QStringList IMAGE_EXTENSIONS = {
    QStringLiteral(".png"), QStringLiteral(".jpg"),  QStringLiteral(".jpeg"), QStringLiteral(".bmp"),
    QStringLiteral(".tif"), QStringLiteral(".tiff"), QStringLiteral(".gif"),
};

// Character-code order of two strings (code points, not UTF-16 units): "B" sorts before "a".
bool code_point_less(const QString &a, const QString &b);

// True when the name's lower-cased extension is one of IMAGE_EXTENSIONS. Looks at the name only.
bool is_image_file(const QString &file_name);

// The image files directly in the folder (no recursion), sorted by lower-cased file name (stable for
// names equal in lower case), without the Image Effect tab's own "effect-test.png". A folder that does
// not exist gives an empty list.
QStringList list_images(const QString &folder);

// A folder of images as the image tools browse it: its list_images, and the position of the image
// named current_name among them (0 when it is not there, or when the folder has no images).
struct ImageFolder {
    QStringList images;
    int index = 0;
};
ImageFolder list_image_folder(const QString &folder, const QString &current_name);

// Reads an image in the format its extension names (our icons, brand overlays, the splash picture),
// without Qt's image plugins: on the first detection Qt loads all of them with their libraries, and
// even a named format makes it read every plugin's description first, under a lock that another
// thread's picture read may hold. A PNG is decoded by libpng. A file whose contents are not what
// its extension says is read by detection after all. A null image when the file cannot be read.
QImage read_image_by_extension(const QString &path);

// Reads the first frame of an image file in its own pixel format. Throws quorrin::Error with a
// message naming the file when it cannot be read.
QImage read_first_frame(const QString &path);

// Writes an image in the format the path's extension names (GIF through our own palette encoder),
// replacing an existing file. Throws quorrin::Error on an unknown extension or a write failure.
void write_image(const QImage &image, const QString &path);

// True when the file is a PNG whose pixels are grey with alpha (colour type 4). Qt reads such a file
// as ARGB (it has no grey + alpha format), so a tool that keeps the source's pixel format has to
// remember this beside the image and write it back with write_grey_alpha_png.
bool is_grey_alpha_png(const QString &path);

// Writes image as a grey + alpha PNG, replacing an existing file: grey from the red channel (equal to
// the other two in an image read from such a file), alpha as it is; 16 bits per channel when the
// image has 16-bit channels (as Qt reads a 16-bit file), else 8. Throws quorrin::Error on failure.
void write_grey_alpha_png(const QImage &image, const QString &path);

// The image writer format ("png", "jpeg", "bmp", "tiff" or "gif") that write_image uses for the
// path's extension. Throws quorrin::Error naming the extension when there is none, so that a tool can
// refuse an output path before doing any work.
const char *require_writer_format(const QString &path);

} // namespace quorrin
