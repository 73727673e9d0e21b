#pragma once

// The brand overlay folder: where brand kits live, how they are named and how a kit's files are
// found. The Settings tab fills it (brand_kits.h) and lists and previews its kits from here; Encode
// Brand takes a kit's logo and watermark from it, and Encode Merge the built-in logo.
//
// The folder holds flat PNG files:
//   zelmark.png              logo of the built-in brand zelmark (which has no watermark)
//   {brand}_overlogo.png     intro logo of brand {brand}
//   {brand}_watermark.png    watermark of brand {brand}
//   overlogo.png             generic logo, for a brand without a logo of its own
//   watermark.png            generic watermark, for a brand without a watermark of its own
// A brand exists as soon as either of its own two files exists.

#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorrin::brand {

inline constexpr auto ZELMARK = "zelmark";
inline constexpr auto ZELMARK_LOGO_FILE = "zelmark.png";
inline constexpr auto GENERIC_LOGO_FILE = "overlogo.png";
inline constexpr auto GENERIC_WATERMARK_FILE = "watermark.png";
inline constexpr auto LOGO_SUFFIX = "_overlogo.png";
inline constexpr auto WATERMARK_SUFFIX = "_watermark.png";

// The first of names, in the order given, that is an existing file in folder (its full path), or
// nothing.
std::optional<QString> first_existing(const QString &folder, const QStringList &names);

// Every brand of the folder: zelmark (always, even without its file) and the part before
// "_overlogo.png" or "_watermark.png" of every file name ending so, each once, sorted by character
// codes (capital letters before small ones: "Beta", "acme", "zelmark"). A missing folder lists
// zelmark alone.
QStringList brand_names(const QString &folder);

// A kit's files, each a path or nothing.
struct BrandFiles {
    std::optional<QString> logo;
    std::optional<QString> watermark;

    friend bool operator==(const BrandFiles &, const BrandFiles &) = default;
};

// Which files a kit's look-up answers with: Encode Brand brands a video with what the folder offers,
// the generic files standing in for a kit's missing ones; the Settings tab's preview shows what the
// kit itself holds.
enum class KitFiles { WithGenericFallback, OwnOnly };

// zelmark: "zelmark.png" when it exists and never a watermark. Any other brand: its own logo, else
// (WithGenericFallback) the generic one; its own watermark, else the generic one.
BrandFiles brand_files(const QString &folder, const QString &brand, KitFiles which = KitFiles::WithGenericFallback);

// The pixel size of an overlay image, read from its header where the format allows. Throws Error
// with the image reader's failure text when the file cannot be read as an image.
QSize overlay_image_size(const QString &path);

} // namespace quorrin::brand
