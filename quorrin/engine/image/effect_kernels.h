#pragma once

#include <QImage>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace quorrin {

// The per-pixel building blocks of the image effects: pooled working memory, a planar working copy,
// row kernels and the extended box blur. The row kernels work on one row of one or three planes and
// write only that row, so callers may run them on disjoint rows from several threads at once (see
// worker_pool.h). Where the processor has wider vector units than the build's baseline, the kernels
// pick them at run time; the bytes produced are the same either way.

// ---------------------------------------------------------------------------------------------------
// Working memory. A 4K frame needs about 100 MB of planes and output per call, and on many systems
// the first touch of freshly mapped memory costs more than all the pixel work (the live preview and
// batch runs call this again and again with images of one size). Large buffers are therefore kept
// for reuse, up to a bounded total, instead of going back to the operating system.

// A buffer of `size` bytes (uninitialised) taken from the process-wide pool and given back to it on
// destruction. Throws std::bad_alloc when memory runs out.
class PooledBuffer {
public:
    explicit PooledBuffer(size_t size);
    ~PooledBuffer();
    PooledBuffer(const PooledBuffer &) = delete;
    PooledBuffer &operator=(const PooledBuffer &) = delete;

    uint8_t *data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    // Hands the memory over to an image that gives it back to the pool itself.
    friend QImage pooled_rgb888(int width, int height);
    uint8_t *release() { return std::exchange(m_data, nullptr); }

    uint8_t *m_data;
    size_t m_size;
};

// An RGB888 image whose pixel memory comes from the pool and returns to it when the last copy of the
// image is gone. The pixels are uninitialised.
QImage pooled_rgb888(int width, int height);

constexpr int COLUMN_BAND = 64; // columns blurred together in the vertical passes

// Planar working copy: three planes of `height` rows. Rows are padded to whole column bands so the
// vertical blur always works on full bands; the padding bytes are never part of any result.
struct Planes {
    int width = 0;
    int height = 0;
    int stride = 0;
    PooledBuffer buffer;

    Planes(int w, int h)
        : width(w), height(h), stride((w + COLUMN_BAND - 1) / COLUMN_BAND * COLUMN_BAND),
          buffer(size_t(stride) * size_t(h) * 3)
    {
    }
    uint8_t *plane(int c) { return buffer.data() + size_t(c) * size_t(stride) * size_t(height); }
    uint8_t *row(int c, int y) { return plane(c) + size_t(y) * size_t(stride); }
};

// ---------------------------------------------------------------------------------------------------
// Row kernels. Every blend d + f * (s - d) rounds the product and the sum separately in single
// precision, clamps to 0..255 and truncates.

// n interleaved RGB pixels to three planes, and back.
void deinterleave(const uint8_t *rgb, uint8_t *r, uint8_t *g, uint8_t *b, int n);
void interleave(const uint8_t *r, const uint8_t *g, const uint8_t *b, uint8_t *rgb, int n);

// Brightness (factor bf, black as the reference), then saturation (factor sf, the pixel's luma as the
// reference), in place on one row of the three planes; returns the sum of the result's luma when
// asked for it, otherwise 0.
using AdjustRow = uint64_t (*)(uint8_t *r, uint8_t *g, uint8_t *b, int n, float bf, float sf);
// The kernel doing just the parts asked for; null when there is nothing to do.
AdjustRow adjust_row(bool brightness, bool saturation, bool sum);

// Contrast by factor f around the given grey, in place on one plane row.
void contrast_row(uint8_t *p, int n, float f, int grey);
// Bloom's last step for one plane row: the screen of source and glow, the source blended toward it
// by alpha, then the channel offset.
void bloom_row(const uint8_t *p, const uint8_t *glow, uint8_t *out, int n, float alpha, int offset);
// p + offset, clamped to 0..255.
void offset_row(const uint8_t *p, uint8_t *out, int n, int offset);

// Adds n bytes of one row to n running column sums (block means for display). The 16-bit form holds
// the sums of up to 257 rows.
void add_to_column_sums(const uint8_t *row, uint16_t *sums, int n);
void add_to_column_sums(const uint8_t *row, uint32_t *sums, int n);

// ---------------------------------------------------------------------------------------------------
// Noise: xoshiro256++ streams, one per row and channel, all derived from one seed drawn from the
// system's entropy source per call. The grain therefore differs between calls but does not depend on
// how the work is split between threads.

inline uint64_t splitmix64(uint64_t &state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

struct Xoshiro256pp {
    uint64_t s[4];

    explicit Xoshiro256pp(uint64_t seed)
    {
        for (uint64_t &word : s)
            word = splitmix64(seed);
    }
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t next()
    {
        const uint64_t result = rotl(s[0] + s[3], 23) + s[0];
        const uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
    // Uniform in [-32, 32): 53 random bits scaled by 2^-47 give [0, 64) exactly, then shifted.
    double grain() { return double(next() >> 11) * 0x1p-47 - 32.0; }
};

// A fresh seed from the system's entropy source.
uint64_t entropy_seed();

// Adds k times the stream's grain to every value of one plane row, clamped to 0..255 and truncated.
void noise_row(uint8_t *p, int n, double k, Xoshiro256pp &rng);

// ---------------------------------------------------------------------------------------------------
// Extended box blur.

struct BoxWeights {
    int r = 0;      // whole part of the radius
    uint32_t w = 0; // weight of each of the 2r + 1 inner positions
    uint32_t e = 0; // weight of each of the two outer positions
};

// Fixed-point weights (summing to at most 2^24) of the extended box filter of the given radius.
BoxWeights box_weights(float radius);

// Where the blur's input comes from and where its result goes, with work that rides along while
// the data is at hand.
struct BlurHooks {
    // Called for rows y0 .. y0 + rows - 1 of plane c of the input just before they are blurred
    // (every input row exactly once); it may change them.
    std::function<void(int c, int y0, int rows)> before_rows;
    // Receives the result band by band: columns x0 .. x0 + COLUMN_BAND - 1 of all three planes, row y
    // of plane c at band[c] + y * COLUMN_BAND. Columns at or past the image's width hold no result.
    // Not called when out is set.
    std::function<void(int x0, const uint8_t *const band[3])> band_done;
    // Where the result goes instead, when set: planes of the input's size.
    Planes *out = nullptr;
};

// Three horizontal then three vertical box passes over every plane of `in`, the result written to
// hooks.out or handed to hooks.band_done. The work is spread over the worker pool; the hooks may be called from several
// threads at once, for different rows or bands.
void blur_planes(Planes &in, const BoxWeights &bw, const BlurHooks &hooks);

// The widest vector instructions the blur may use, in bits: 512 (the default: AVX-512 where the
// processor has it), 256 (AVX2) or 0 (the portable code). The result is the same for every width.
void set_blur_vector_width(int bits);

} // namespace quorrin
