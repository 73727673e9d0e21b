#pragma once

// Brand kits as the Settings tab makes and shows them: a brand is the pair "{brand}_overlogo.png"
// (intro logo) and "{brand}_watermark.png" (bottom-right watermark) in the overlay folder
// (ResourceLocator::overlays_dir); the built-in brand "zelmark" is the single logo "zelmark.png".
// Listing the kits and finding a kit's files: brand_overlays.h.

#include <QImage>
#include <QString>
#include <QStringList>

#include <functional>

namespace quorrin {

// Surrounding blanks trimmed, everything but letters and digits (any script), "_" and "-" removed, then
// "_" and "-" stripped from both ends: " My Brand! " gives "MyBrand".
QString safe_brand_name(const QString &name);

// An existing path whose extension, lower-cased, is ".png"; the contents are not looked at.
bool is_valid_png_path(const QString &path);

// Answers whether an existing target file (its name is passed) may be replaced.
using OverwriteQuestion = std::function<bool(const QString &target_file_name)>;

struct BrandCreation {
    QString brand;        // the safe name
    bool created = false; // at least one file was imported
    QStringList log;      // the lines for the tab's log, in order
};

// Imports the logo (as "{brand}_overlogo.png") and then the watermark (as "{brand}_watermark.png") when
// their fields name valid PNGs, creating the folder if needed and asking before replacing a file.
// Files are copied byte for byte with their time stamps. An empty safe name logs "Enter a brand name
// first." and does nothing. A copy that fails throws Error.
BrandCreation create_brand_kit(const QString &brand_name, const QString &logo_path, const QString &watermark_path,
                               const QString &overlays_dir, const OverwriteQuestion &may_overwrite);

inline constexpr int BRAND_PREVIEW_WIDTH = 600;
inline constexpr int BRAND_PREVIEW_HEIGHT = 400;

// The 600 x 400 preview of a kit: background #07101e with a 1-pixel #12305d border along the inner edge,
// the logo (if readable) fitted into 450 x 180 and centred, the watermark (if readable) fitted into
// 90 x 40 with its bottom-right corner 10 pixels from the picture's. Empty paths draw nothing.
QImage render_brand_preview(const QString &logo_path, const QString &watermark_path);

} // namespace quorrin
