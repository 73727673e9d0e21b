/*
 * Turns an image into the bytes of a single-frame GIF and can store them in a file. encode_gif
 * picks one of two routes to an Indexed: from_indexed8 keeps an existing colour table, while
 * from_argb uses an exact palette if the colours fit and otherwise asks adaptive_palette for one
 * and dithers to it. The resulting palette, pixel indices and optional transparent index then go
 * through giflib, whose output write_to_buffer collects in a QByteArray. write_gif encodes first
 * and opens the target only afterwards, so an encoding error leaves the file on disk alone.
 * Failures are reported by throwing Error.
 */
#include "quorrin/engine/image/gif_writer.h"

#include "quorrin/engine/core/errors.h"

#include <QDir>
#include <QHash>
#include <QSaveFile>

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

constexpr int OPAQUE_ALPHA = 128; // alpha from which a pixel counts as visible

// ---------------------------------------------------------------------------------------------------
// Median cut on a 32x32x32 histogram. Boxes are split where the summed squared error of the two
// halves is smallest, always taking the box with the largest error next; this keeps smooth
// gradients (skies, glows) in many close colours instead of spending entries on rare outliers.

constexpr int BITS = 5;
constexpr int SIDE = 1 << BITS;

// One histogram cell. The sums are taken from the full 8-bit values, so mean and squared error of
// any group of cells can be worked out later without going back to the pixels.
struct Bin {
    uint32_t count = 0;
    uint64_t sum[3] = {0, 0, 0};
    double squares = 0; // sum of r^2 + g^2 + b^2
};

struct Stats {
    uint64_t count = 0;
    uint64_t sum[3] = {0, 0, 0};
    double squares = 0;

    void add(const Bin &b)
    {
        count += b.count;
        for (int c = 0; c < 3; ++c)
            sum[c] += b.sum[c];
        squares += b.squares;
    }
    void add(const Stats &s)
    {
        count += s.count;
        for (int c = 0; c < 3; ++c)
            sum[c] += s.sum[c];
        squares += s.squares;
    }
    // Removes a part from a whole. s must cover a subset of these pixels, since the counts and
    // sums are unsigned and would wrap around.
    Stats minus(const Stats &s) const
    {
        Stats out = *this;
        out.count -= s.count;
        for (int c = 0; c < 3; ++c)
            out.sum[c] -= s.sum[c];
        out.squares -= s.squares;
        return out;
    }
    // Summed squared distance of the pixels from their mean colour, as squares - |sum|^2 / count.
    // Two pixels with red 10 and 20 and nothing else give 500 - 30 * 30 / 2 = 50, which is 25 for
    // each. The clamp to 0 catches rounding that would turn a tiny error negative.
    double error() const
    {
        if (count == 0)
            return 0;
        double means = 0;
        for (int c = 0; c < 3; ++c)
            means += double(sum[c]) * double(sum[c]);
        return std::max(0.0, squares - means / double(count));
    }
};

// A block of histogram cells that becomes one palette entry. stats must describe exactly the
// pixels inside the bounds, because best_cut derives the upper half by subtracting from it.
struct Box {
    int lo[3];
    int hi[3]; // inclusive
    Stats stats;
    double error = 0;
};

inline int bin_index(int r, int g, int b)
{
    // Five bits per channel with red on top: (1, 2, 3) becomes 1024 + 64 + 3 = 1091.
    return (r << (2 * BITS)) | (g << BITS) | b;
}

Stats box_stats(const std::vector<Bin> &bins, const Box &box)
{
    Stats s;
    for (int r = box.lo[0]; r <= box.hi[0]; ++r)
        for (int g = box.lo[1]; g <= box.hi[1]; ++g)
            for (int b = box.lo[2]; b <= box.hi[2]; ++b)
                s.add(bins[size_t(bin_index(r, g, b))]);
    return s;
}

// Shrinks a box to the bins that hold pixels, so that later splits look at occupied space only.
void shrink(const std::vector<Bin> &bins, Box &box)
{
    // The bounds start inside out, so the first occupied cell sets both ends and hi stays at -1
    // when there is none.
    int lo[3] = {SIDE, SIDE, SIDE};
    int hi[3] = {-1, -1, -1};
    for (int r = box.lo[0]; r <= box.hi[0]; ++r)
        for (int g = box.lo[1]; g <= box.hi[1]; ++g)
            for (int b = box.lo[2]; b <= box.hi[2]; ++b) {
                if (bins[size_t(bin_index(r, g, b))].count == 0)
                    continue;
                const int p[3] = {r, g, b};
                for (int c = 0; c < 3; ++c) {
                    lo[c] = std::min(lo[c], p[c]);
                    hi[c] = std::max(hi[c], p[c]);
                }
            }
    // Without any pixels there is nothing to shrink to, so the box keeps its bounds.
    if (hi[0] < 0)
        return;
    std::copy(lo, lo + 3, box.lo);
    std::copy(hi, hi + 3, box.hi);
}

// Best cut of a box: the axis and the last slice of the lower half. False when the box cannot split.
bool best_cut(const std::vector<Bin> &bins, const Box &box, Box &lower, Box &upper)
{
    double best = std::numeric_limits<double>::infinity();
    bool found = false;
    for (int axis = 0; axis < 3; ++axis) {
        if (box.lo[axis] == box.hi[axis])
            continue;
        // One pass over the box sums its cells into slices across this axis. Every cut position
        // can then be rated from a running total instead of another walk through the box.
        std::array<Stats, SIDE> slices{};
        for (int r = box.lo[0]; r <= box.hi[0]; ++r)
            for (int g = box.lo[1]; g <= box.hi[1]; ++g)
                for (int b = box.lo[2]; b <= box.hi[2]; ++b) {
                    const int p[3] = {r, g, b};
                    slices[size_t(p[axis])].add(bins[size_t(bin_index(r, g, b))]);
                }
        Stats below;
        // The cut stops one short of hi, which leaves at least one slice for the upper half.
        for (int cut = box.lo[axis]; cut < box.hi[axis]; ++cut) {
            below.add(slices[size_t(cut)]);
            const Stats above = box.stats.minus(below);
            // Both halves need pixels: the palette step later divides by the count of each box.
            if (below.count == 0 || above.count == 0)
                continue;
            const double e = below.error() + above.error();
            // The strict comparison keeps the earliest of equally good cuts, red before green
            // before blue.
            if (e < best) {
                best = e;
                found = true;
                // Both halves start as copies of the whole box, so their error field is still the
                // parent's; the caller recomputes it.
                lower = box;
                upper = box;
                lower.hi[axis] = cut;
                upper.lo[axis] = cut + 1;
                lower.stats = below;
                upper.stats = above;
            }
        }
    }
    return found;
}

// ---------------------------------------------------------------------------------------------------

struct Indexed {
    std::vector<QRgb> palette; // opaque colours
    int transparent = -1;      // index of the transparent entry, or -1
    // One palette index per pixel, row after row with no padding between rows.
    std::vector<uint8_t> pixels;
};

// Nearest palette entry by squared distance; the first of equally near entries wins.
int nearest(const std::vector<QRgb> &palette, int r, int g, int b)
{
    int best = 0;
    int best_distance = std::numeric_limits<int>::max();
    for (size_t i = 0; i < palette.size(); ++i) {
        const int dr = qRed(palette[i]) - r;
        const int dg = qGreen(palette[i]) - g;
        const int db = qBlue(palette[i]) - b;
        const int d = dr * dr + dg * dg + db * db;
        if (d < best_distance) {
            best_distance = d;
            best = int(i);
        }
    }
    return best;
}

// Keeps the table's order and indices. A GIF frame can name just one transparent index, so all
// entries below the alpha limit are folded onto the first of them: alphas 255, 0, 0, 255 give
// transparent = 1 and the mapping 0, 1, 1, 3.
Indexed from_indexed8(const QImage &image)
{
    Indexed out;
    const QList<QRgb> table = image.colorTable();
    std::vector<uint8_t> remap(256, 0);
    for (int i = 0; i < table.size(); ++i) {
        if (qAlpha(table[i]) < OPAQUE_ALPHA) {
            if (out.transparent < 0) {
                out.transparent = i;
            }
            remap[size_t(i)] = uint8_t(out.transparent);
        } else {
            remap[size_t(i)] = uint8_t(i);
        }
        // Transparent entries keep their place in the palette too, otherwise the indices after
        // them would shift.
        out.palette.push_back(qRgb(qRed(table[i]), qGreen(table[i]), qBlue(table[i])));
    }
    out.pixels.resize(size_t(image.width()) * size_t(image.height()));
    for (int y = 0; y < image.height(); ++y) {
        const uchar *s = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            // A pixel value past the end of the table is read as the last entry. The table must
            // not be empty, which encode_gif checks before coming here.
            const int v = std::min<int>(s[x], int(table.size()) - 1);
            out.pixels[size_t(y) * size_t(image.width()) + size_t(x)] = remap[size_t(v)];
        }
    }
    return out;
}

Indexed from_argb(const QImage &argb)
{
    const int w = argb.width();
    const int h = argb.height();
    // Only a format with alpha has transparent pixels: the alpha bytes of an RGB32 image (which a
    // damaged file can leave as anything) are not looked at.
    const bool has_alpha = argb.hasAlphaChannel();
    const auto hidden = [has_alpha](QRgb pixel) { return has_alpha && qAlpha(pixel) < OPAQUE_ALPHA; };
    bool any_transparent = false;
    for (int y = 0; y < h && has_alpha && !any_transparent; ++y) {
        const auto *s = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
        any_transparent = std::any_of(s, s + w, hidden);
    }
    // One of the 256 possible indices is set aside when a transparent entry is needed.
    const int max_colours = any_transparent ? 255 : 256;

    Indexed out;
    out.pixels.resize(size_t(w) * size_t(h));

    // Few colours: an exact palette in order of first appearance.
    QHash<QRgb, int> exact;
    bool fits = true;
    for (int y = 0; y < h && fits; ++y) {
        const auto *s = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            if (hidden(s[x]))
                continue;
            // Alpha is forced to opaque so that pixels differing only in alpha share one entry.
            const QRgb key = s[x] | 0xff000000u;
            if (!exact.contains(key)) {
                // A further colour beyond the limit ends the attempt. The palette collected so far
                // is then replaced by the adaptive one.
                if (exact.size() >= max_colours) {
                    fits = false;
                    break;
                }
                exact.insert(key, int(exact.size()));
                out.palette.push_back(key);
            }
        }
    }
    if (fits) {
        out.transparent = any_transparent ? int(out.palette.size()) : -1;
        for (int y = 0; y < h; ++y) {
            const auto *s = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
            for (int x = 0; x < w; ++x) {
                const size_t at = size_t(y) * size_t(w) + size_t(x);
                out.pixels[at] = hidden(s[x]) ? uint8_t(out.transparent) : uint8_t(exact.value(s[x] | 0xff000000u));
            }
        }
        if (any_transparent)
            out.palette.push_back(qRgb(0, 0, 0));
        return out;
    }

    out.palette = adaptive_palette(argb, max_colours);
    // This index lies one past the colours, and its entry is appended only after dithering. Until
    // then nearest cannot see the black placeholder, so no visible dark pixel can be given the
    // transparent index.
    out.transparent = any_transparent ? int(out.palette.size()) : -1;

    // Floyd-Steinberg error diffusion, serpentine, with nearest-colour answers cached per 6-bit cell.
    std::vector<int16_t> cache(size_t(1) << 18, -1);
    auto lookup = [&](int r, int g, int b) {
        const size_t key = (size_t(r >> 2) << 12) | (size_t(g >> 2) << 6) | size_t(b >> 2);
        // The search uses the middle of the cell, not the pixel that happened to ask first, so the
        // answer does not depend on pixel order. Red 200 to 203 all look up 202.
        if (cache[key] < 0)
            cache[key] = int16_t(nearest(out.palette, (r & ~3) + 2, (g & ~3) + 2, (b & ~3) + 2));
        return int(cache[key]);
    };
    std::vector<float> err_now(size_t(w + 2) * 3, 0.0f);
    std::vector<float> err_next(size_t(w + 2) * 3, 0.0f);
    for (int y = 0; y < h; ++y) {
        const auto *s = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
        // After the swap this buffer still holds the errors of the row just finished, so it has to
        // be cleared before it collects new ones.
        std::fill(err_next.begin(), err_next.end(), 0.0f);
        const bool forward = (y % 2) == 0;
        const int dir = forward ? 1 : -1;
        for (int i = 0; i < w; ++i) {
            const int x = forward ? i : w - 1 - i;
            const size_t at = size_t(y) * size_t(w) + size_t(x);
            // A transparent pixel takes no part in the diffusion: error that reached it is dropped
            // and it passes none on.
            if (hidden(s[x])) {
                out.pixels[at] = uint8_t(out.transparent);
                continue;
            }
            const int source[3] = {qRed(s[x]), qGreen(s[x]), qBlue(s[x])};
            int wanted[3];
            // Clamping keeps the cache key in range and stops error from building up where the
            // palette cannot reach the wanted colour.
            for (int c = 0; c < 3; ++c)
                wanted[c] =
                    std::clamp(int(std::lround(float(source[c]) + err_now[size_t(x + 1) * 3 + size_t(c)])), 0, 255);
            const int index = lookup(wanted[0], wanted[1], wanted[2]);
            out.pixels[at] = uint8_t(index);
            const int got[3] = {qRed(out.palette[size_t(index)]), qGreen(out.palette[size_t(index)]),
                                qBlue(out.palette[size_t(index)])};
            // The shares add up to 16/16: an error of 16 sends 7 to the next pixel in walking
            // direction and 3, 5 and 1 to the row below, behind, under and ahead. dir mirrors the
            // pattern on rows walked from right to left. What lands in a spare cell is never read.
            for (int c = 0; c < 3; ++c) {
                // The buffers have one spare cell on each side, so x - 1 and x + 1 are always valid.
                const float e = float(wanted[c] - got[c]);
                const ptrdiff_t here = ptrdiff_t(x + 1) * 3 + c;
                const ptrdiff_t ahead = here + dir * 3;
                const ptrdiff_t behind = here - dir * 3;
                err_now[size_t(ahead)] += e * (7.0f / 16.0f);
                err_next[size_t(behind)] += e * (3.0f / 16.0f);
                err_next[size_t(here)] += e * (5.0f / 16.0f);
                err_next[size_t(ahead)] += e * (1.0f / 16.0f);
            }
        }
        std::swap(err_now, err_next);
    }
    if (any_transparent)
        out.palette.push_back(qRgb(0, 0, 0));
    return out;
}

// Output callback for giflib. UserData is the QByteArray passed to EGifOpen, and returning the
// full length tells the library that the write succeeded.
int write_to_buffer(GifFileType *gif, const GifByteType *data, int length)
{
    auto *buffer = static_cast<QByteArray *>(gif->UserData);
    buffer->append(reinterpret_cast<const char *>(data), length);
    return length;
}

[[noreturn]] void fail(int code)
{
    throw Error(u"Could not encode GIF: %1"_s.arg(QString::fromUtf8(GifErrorString(code))));
}

} // namespace

// Returns at most max_colours mean colours of the visible pixels, but at least one entry even for
// a smaller limit or an image with nothing visible. There may be fewer when no remaining box can
// be split.
std::vector<QRgb> adaptive_palette(const QImage &argb32, int max_colours)
{
    // Has to be asked of the original image, since the converted copy has an alpha channel in
    // every case.
    const bool has_alpha = argb32.hasAlphaChannel();
    const QImage image = argb32.convertToFormat(QImage::Format_ARGB32);
    std::vector<Bin> bins(size_t(SIDE) * SIDE * SIDE);
    for (int y = 0; y < image.height(); ++y) {
        const auto *s = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (has_alpha && qAlpha(s[x]) < OPAQUE_ALPHA)
                continue;
            const int r = qRed(s[x]);
            const int g = qGreen(s[x]);
            const int b = qBlue(s[x]);
            // The top five bits choose the cell: 200 >> 3 is 25, shared by the values 200 to 207.
            Bin &bin = bins[size_t(bin_index(r >> (8 - BITS), g >> (8 - BITS), b >> (8 - BITS)))];
            ++bin.count;
            bin.sum[0] += uint64_t(r);
            bin.sum[1] += uint64_t(g);
            bin.sum[2] += uint64_t(b);
            bin.squares += double(r * r + g * g + b * b);
        }
    }
    std::vector<Box> boxes;
    Box all{{0, 0, 0}, {SIDE - 1, SIDE - 1, SIDE - 1}, {}, 0};
    shrink(bins, all);
    all.stats = box_stats(bins, all);
    if (all.stats.count == 0)
        return {qRgb(0, 0, 0)};
    all.error = all.stats.error();
    boxes.push_back(all);
    // Runs parallel to boxes and marks those that cannot be split, so they are not picked again.
    std::vector<bool> final_box(1, false);
    while (int(boxes.size()) < max_colours) {
        int pick = -1;
        for (size_t i = 0; i < boxes.size(); ++i)
            if (!final_box[i] && boxes[i].error > 0 && (pick < 0 || boxes[i].error > boxes[size_t(pick)].error))
                pick = int(i);
        if (pick < 0)
            break;
        Box lower;
        Box upper;
        // A box shrunk to one cell can still hold different colours and so have an error above 0,
        // yet there is nowhere to cut it. Each round either adds a box or marks one as final, so
        // the loop ends.
        if (!best_cut(bins, boxes[size_t(pick)], lower, upper)) {
            final_box[size_t(pick)] = true;
            continue;
        }
        // Shrinking drops only empty cells, so the stats from best_cut remain correct for the
        // smaller bounds.
        shrink(bins, lower);
        shrink(bins, upper);
        lower.error = lower.stats.error();
        upper.error = upper.stats.error();
        boxes[size_t(pick)] = lower;
        boxes.push_back(upper);
        final_box.push_back(false);
    }
    std::vector<QRgb> palette;
    palette.reserve(boxes.size());
    for (const Box &box : boxes) {
        // Never zero: an empty histogram has already returned, and best_cut accepts no empty half.
        const double n = double(box.stats.count);
        auto mean = [&](int c) { return std::clamp(int(std::lround(double(box.stats.sum[c]) / n)), 0, 255); };
        palette.push_back(qRgb(mean(0), mean(1), mean(2)));
    }
    return palette;
}

QByteArray encode_gif(const QImage &image)
{
    if (image.isNull())
        throw Error("Cannot encode an empty image as GIF.");
    // GIF stores width and height as 16-bit numbers.
    if (image.width() > 65535 || image.height() > 65535)
        throw Error("The image is too large for a GIF file (at most 65535 pixels a side).");

    Indexed indexed;
    if (image.format() == QImage::Format_Indexed8 && !image.colorTable().isEmpty()) {
        indexed = from_indexed8(image);
    } else {
        indexed =
            from_argb(image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32));
    }

    // GIF colour tables hold a power of two entries, at least two. Five colours need 3 bits and
    // thus a table of 8, whose last three entries stay black and are not used by any pixel.
    const int bits = std::max(1, GifBitSize(int(indexed.palette.size())));
    const int size = 1 << bits;
    std::vector<GifColorType> colours(size_t(size), GifColorType{0, 0, 0});
    for (size_t i = 0; i < indexed.palette.size(); ++i)
        colours[i] = GifColorType{GifByteType(qRed(indexed.palette[i])), GifByteType(qGreen(indexed.palette[i])),
                                  GifByteType(qBlue(indexed.palette[i]))};

    // giflib keeps the address of this array and appends to it until the file is closed, so it
    // must outlive gif.
    QByteArray buffer;
    int error = 0;
    GifFileType *gif = EGifOpen(&buffer, write_to_buffer, &error);
    if (!gif)
        fail(error);
    ColorMapObject *map = GifMakeMapObject(size, colours.data());
    // Releases the colour map and the encoder before throwing. The code is passed by value, so
    // gif->Error has been read before gif is closed.
    auto abort_with = [&](int code) {
        GifFreeMapObject(map);
        int ignored = 0;
        EGifCloseFile(gif, &ignored);
        fail(code);
    };
    if (!map)
        abort_with(E_GIF_ERR_NOT_ENOUGH_MEM);
    // Must come before the screen descriptor, which writes the version header along with it.
    // Transparency needs the 89a version.
    EGifSetGifVersion(gif, true);
    if (EGifPutScreenDesc(gif, image.width(), image.height(), 8, 0, map) == GIF_ERROR)
        abort_with(gif->Error);
    // The graphics control extension applies to the image that follows it, so it has to be written
    // before the image descriptor.
    if (indexed.transparent >= 0) {
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
        gcb.UserInputFlag = false;
        gcb.DelayTime = 0;
        gcb.TransparentColor = indexed.transparent;
        GifByteType extension[4];
        const size_t length = EGifGCBToExtension(&gcb, extension);
        if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(length), extension) == GIF_ERROR)
            abort_with(gif->Error);
    }
    // No local colour map is given, so the pixels refer to the global one from the screen
    // descriptor.
    if (EGifPutImageDesc(gif, 0, 0, image.width(), image.height(), false, nullptr) == GIF_ERROR)
        abort_with(gif->Error);
    for (int y = 0; y < image.height(); ++y) {
        GifPixelType *row = indexed.pixels.data() + size_t(y) * size_t(image.width());
        if (EGifPutLine(gif, row, image.width()) == GIF_ERROR)
            abort_with(gif->Error);
    }
    // giflib made its own copy of the map for the screen descriptor, so this one is freed here.
    // From now on errors go to fail directly, as abort_with would free it a second time. Closing
    // writes the trailer, so the buffer is complete only after it.
    GifFreeMapObject(map);
    if (EGifCloseFile(gif, &error) == GIF_ERROR)
        fail(error);
    return buffer;
}

void write_gif(const QImage &image, const QString &path)
{
    const QByteArray bytes = encode_gif(image);
    QSaveFile file(path);
    // Replacing in one step also works where the target folder forbids renames (network shares).
    file.setDirectWriteFallback(true);
    // The steps run in order and stop at the first failure. The new content takes its place at
    // commit, so a short write is caught before that.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw Error(u"Could not write image %1: %2"_s.arg(QDir::toNativeSeparators(path), file.errorString()));
}

} // namespace quorrin
