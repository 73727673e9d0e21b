#include "quorrin/engine/image/effect_kernels.h"

#include "quorrin/engine/image/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// The blend rules round the product and the sum separately in single precision. Every blend below is
// written as two statements, which keeps Clang and MSVC from fusing them; GCC fuses across statements
// whenever the target has fused multiply-add (AVX-512 has it for its wide vectors even without the
// FMA flag), so contraction is switched off for GCC. The tests compare against a reference that
// forces both roundings.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#endif

// The per-pixel loops are plain loops that the compiler vectorises; on x86-64 Linux with GCC an
// AVX-512 or AVX2 variant is chosen at run time where the processor has it.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define QRN_VECTOR_LOOP __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define QRN_VECTOR_LOOP
#endif

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QRN_HAVE_SSE2 1
#endif

// The blur's inner loop has an AVX2 form, picked at run time when the processor has AVX2.
#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define QRN_HAVE_AVX2_DISPATCH 1
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define QRN_AVX2_TARGET
#else
#define QRN_AVX2_TARGET __attribute__((target("avx2")))
#pragma GCC diagnostic ignored "-Wpsabi" // the AVX2 helpers are internal; no ABI boundary is crossed
#endif
#endif

namespace quorrin {

namespace {

// Free buffers are reused only for a request of exactly their size (callers repeat the sizes of one
// frame); once more than MAX_RETAINED bytes are kept, the oldest go back to the system.
class BufferPool {
public:
    static BufferPool &instance()
    {
        static BufferPool *pool = new BufferPool; // never destroyed: images may outlive static teardown
        return *pool;
    }

    uint8_t *take(size_t size)
    {
        {
            std::lock_guard lock(m_mutex);
            for (auto it = m_free.begin(); it != m_free.end(); ++it) {
                if (it->size == size) {
                    uint8_t *data = it->data;
                    m_retained -= it->size;
                    m_free.erase(it);
                    return data;
                }
            }
        }
        auto *data = static_cast<uint8_t *>(allocate(size));
        if (!data)
            throw std::bad_alloc();
        return data;
    }

    void give(uint8_t *data, size_t size)
    {
        if (size < MIN_POOLED) {
            std::free(data);
            return;
        }
        std::vector<uint8_t *> drop;
        {
            std::lock_guard lock(m_mutex);
            m_free.push_back({data, size});
            m_retained += size;
            while (m_retained > MAX_RETAINED && !m_free.empty()) {
                drop.push_back(m_free.front().data);
                m_retained -= m_free.front().size;
                m_free.erase(m_free.begin());
            }
        }
        for (uint8_t *d : drop)
            std::free(d);
    }

private:
    static void *allocate(size_t size)
    {
#if defined(__linux__)
        // Whole-frame buffers on huge pages where the system allows it: far fewer page faults on
        // first use and far fewer TLB misses in the column passes.
        constexpr size_t HUGE_PAGE = size_t(2) << 20;
        if (size >= 2 * HUGE_PAGE) {
            const size_t rounded = (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
            if (void *p = std::aligned_alloc(HUGE_PAGE, rounded)) {
                madvise(p, rounded, MADV_HUGEPAGE);
                return p;
            }
        }
#endif
        return std::malloc(size);
    }

    static constexpr size_t MIN_POOLED = size_t(64) << 10;
    static constexpr size_t MAX_RETAINED = size_t(320) << 20;
    struct Entry {
        uint8_t *data;
        size_t size;
    };
    std::mutex m_mutex;
    std::vector<Entry> m_free; // oldest first
    size_t m_retained = 0;
};

} // namespace

PooledBuffer::PooledBuffer(size_t size) : m_data(BufferPool::instance().take(size)), m_size(size) {}

PooledBuffer::~PooledBuffer()
{
    if (m_data)
        BufferPool::instance().give(m_data, m_size);
}

QImage pooled_rgb888(int width, int height)
{
    const qsizetype bytes_per_line = (qsizetype(width) * 3 + 3) & ~qsizetype(3);
    const size_t size = size_t(bytes_per_line) * size_t(height);
    PooledBuffer buffer(size);
    using Owned = std::pair<uint8_t *, size_t>;
    auto *owned = new Owned(buffer.data(), size);
    QImage image(
        buffer.data(), width, height, bytes_per_line, QImage::Format_RGB888,
        [](void *p) {
            auto *o = static_cast<Owned *>(p);
            BufferPool::instance().give(o->first, o->second);
            delete o;
        },
        owned);
    if (image.isNull()) {
        delete owned;
        throw std::bad_alloc();
    }
    buffer.release();
    return image;
}

// ---------------------------------------------------------------------------------------------------
// Row kernels.

namespace {

inline uint32_t luma(uint32_t r, uint32_t g, uint32_t b)
{
    return (19595u * r + 38470u * g + 7471u * b + 32768u) >> 16;
}

// d + f * (s - d), product and sum each rounded to single precision, clamped to 0..255, truncated.
// Truncating first and clamping the integer gives the same value as clamping first (every value here
// is far inside the int range), and vectorises into plain integer min/max.
inline uint8_t finish(float v)
{
    return uint8_t(std::clamp(int(v), 0, 255));
}

} // namespace

QRN_VECTOR_LOOP
void deinterleave(const uint8_t *rgb, uint8_t *r, uint8_t *g, uint8_t *b, int n)
{
    for (int i = 0; i < n; ++i) {
        r[i] = rgb[3 * i];
        g[i] = rgb[3 * i + 1];
        b[i] = rgb[3 * i + 2];
    }
}

QRN_VECTOR_LOOP
void interleave(const uint8_t *r, const uint8_t *g, const uint8_t *b, uint8_t *rgb, int n)
{
    for (int i = 0; i < n; ++i) {
        rgb[3 * i] = r[i];
        rgb[3 * i + 1] = g[i];
        rgb[3 * i + 2] = b[i];
    }
}

namespace {

// Brightness, saturation and the luma sum of the result, in place on one row of the three planes.
// Brightness has black as its reference, so d + f*(s - d) is the product f*s.
template <bool Brightness, bool Saturation, bool Sum>
inline uint64_t adjust_row_impl(uint8_t *r, uint8_t *g, uint8_t *b, int n, float bf, float sf)
{
    uint64_t sum = 0;
    for (int i = 0; i < n; ++i) {
        int cr = r[i];
        int cg = g[i];
        int cb = b[i];
        if constexpr (Brightness) {
            const float pr = bf * float(cr);
            const float pg = bf * float(cg);
            const float pb = bf * float(cb);
            cr = finish(pr);
            cg = finish(pg);
            cb = finish(pb);
        }
        if constexpr (Saturation) {
            const int y = int(luma(uint32_t(cr), uint32_t(cg), uint32_t(cb)));
            const float d = float(y);
            const float pr = sf * float(cr - y);
            const float pg = sf * float(cg - y);
            const float pb = sf * float(cb - y);
            const float sr = d + pr;
            const float sg = d + pg;
            const float sb = d + pb;
            cr = finish(sr);
            cg = finish(sg);
            cb = finish(sb);
        }
        r[i] = uint8_t(cr);
        g[i] = uint8_t(cg);
        b[i] = uint8_t(cb);
        if constexpr (Sum)
            sum += luma(uint32_t(cr), uint32_t(cg), uint32_t(cb));
    }
    return sum;
}

#define QRN_ADJUST_ROW(name, B, S, L)                                                                                  \
    QRN_VECTOR_LOOP uint64_t name(uint8_t *r, uint8_t *g, uint8_t *b, int n, float bf, float sf)                       \
    {                                                                                                                  \
        return adjust_row_impl<B, S, L>(r, g, b, n, bf, sf);                                                           \
    }
QRN_ADJUST_ROW(adjust_row_001, false, false, true)
QRN_ADJUST_ROW(adjust_row_010, false, true, false)
QRN_ADJUST_ROW(adjust_row_011, false, true, true)
QRN_ADJUST_ROW(adjust_row_100, true, false, false)
QRN_ADJUST_ROW(adjust_row_101, true, false, true)
QRN_ADJUST_ROW(adjust_row_110, true, true, false)
QRN_ADJUST_ROW(adjust_row_111, true, true, true)
#undef QRN_ADJUST_ROW

} // namespace

AdjustRow adjust_row(bool brightness, bool saturation, bool sum)
{
    static constexpr AdjustRow table[8] = {nullptr,        adjust_row_001, adjust_row_010, adjust_row_011,
                                           adjust_row_100, adjust_row_101, adjust_row_110, adjust_row_111};
    return table[(brightness ? 4 : 0) | (saturation ? 2 : 0) | (sum ? 1 : 0)];
}

QRN_VECTOR_LOOP
void contrast_row(uint8_t *p, int n, float f, int grey)
{
    const float d = float(grey);
    for (int i = 0; i < n; ++i) {
        const float product = f * float(int(p[i]) - grey);
        const float sum = d + product;
        p[i] = finish(sum);
    }
}

// Bloom's last step for one plane row: the screen of source and glow, the source blended toward it
// by alpha, then the channel offset.
QRN_VECTOR_LOOP
void bloom_row(const uint8_t *p, const uint8_t *glow, uint8_t *out, int n, float alpha, int offset)
{
    for (int i = 0; i < n; ++i) {
        const int s = p[i];
        // x / 255 for 0 <= x <= 65025, without a division: (x + 1 + (x >> 8)) >> 8.
        const int x = (255 - s) * (255 - int(glow[i]));
        const int screen = 255 - ((x + 1 + (x >> 8)) >> 8);
        const float product = alpha * float(screen - s);
        const float sum = float(s) + product;
        out[i] = uint8_t(std::clamp(int(finish(sum)) + offset, 0, 255));
    }
}

QRN_VECTOR_LOOP
void offset_row(const uint8_t *p, uint8_t *out, int n, int offset)
{
    for (int i = 0; i < n; ++i)
        out[i] = uint8_t(std::clamp(int(p[i]) + offset, 0, 255));
}

QRN_VECTOR_LOOP
void add_to_column_sums(const uint8_t *row, uint16_t *sums, int n)
{
    for (int i = 0; i < n; ++i)
        sums[i] = uint16_t(sums[i] + row[i]);
}

QRN_VECTOR_LOOP
void add_to_column_sums(const uint8_t *row, uint32_t *sums, int n)
{
    for (int i = 0; i < n; ++i)
        sums[i] += row[i];
}

// ---------------------------------------------------------------------------------------------------
// Noise.

uint64_t entropy_seed()
{
    std::random_device device;
    return (uint64_t(device()) << 32) ^ uint64_t(device());
}

void noise_row(uint8_t *p, int n, double k, Xoshiro256pp &rng)
{
    for (int i = 0; i < n; ++i) {
        const double shift = k * rng.grain();
        double v = double(p[i]) + shift;
        v = std::clamp(v, 0.0, 255.0);
        p[i] = uint8_t(int(v));
    }
}

// ---------------------------------------------------------------------------------------------------
// Extended box blur.

BoxWeights box_weights(float radius)
{
    BoxWeights bw;
    bw.r = int(radius);
    const float span = 2.0f * radius + 1.0f;
    bw.w = uint32_t(16777216.0f / span);
    const int64_t rest = (int64_t(1) << 24) - int64_t(2 * bw.r + 1) * int64_t(bw.w);
    bw.e = uint32_t(std::max<int64_t>(0, rest / 2));
    return bw;
}

namespace {

// One box pass along `n` positions for `lanes` independent signals side by side: the value of signal
// j at position p is src[p * step + j], and its result goes to dst[p * out_step + j]. Positions outside 0..n-1 read the
// nearest edge position. The weights sum to at most 2^24 so the 32-bit sums cannot overflow for 8-bit input. This is
// the portable form; the AVX2 form below gives the same bytes.
void box_pass_scalar(const uint8_t *src, uint8_t *dst, ptrdiff_t step, ptrdiff_t out_step, int n, int lanes,
                     const BoxWeights &bw)
{
    auto line = [&](int pos) { return src + ptrdiff_t(std::clamp(pos, 0, n - 1)) * step; };
    uint32_t sums[64];
    for (int j0 = 0; j0 < lanes; j0 += 64) {
        const int count = std::min(64, lanes - j0);
        for (int j = 0; j < count; ++j)
            sums[j] = 0;
        for (int i = -bw.r; i <= bw.r; ++i) {
            const uint8_t *l = line(i) + j0;
            for (int j = 0; j < count; ++j)
                sums[j] += l[j];
        }
        for (int pos = 0; pos < n; ++pos) {
            const uint8_t *before = line(pos - bw.r - 1) + j0;
            const uint8_t *after = line(pos + bw.r + 1) + j0;
            const uint8_t *leaving = line(pos - bw.r) + j0;
            uint8_t *out = dst + ptrdiff_t(pos) * out_step + j0;
            for (int j = 0; j < count; ++j) {
                const uint32_t a = after[j];
                const uint32_t total = bw.w * sums[j] + bw.e * (uint32_t(before[j]) + a) + (1u << 23);
                out[j] = uint8_t(total >> 24);
                sums[j] += a - uint32_t(leaving[j]);
            }
        }
    }
}

#if defined(QRN_HAVE_AVX2_DISPATCH)
QRN_AVX2_TARGET inline __m256i load(const uint8_t *p)
{
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
}

// One output position of V vectors of eight lanes (V even). Sums are updated for the next position.
template <int V>
QRN_AVX2_TARGET inline void box_step_avx2(__m256i *sums, const uint8_t *before, const uint8_t *after,
                                          const uint8_t *leaving, uint8_t *out, __m256i w, __m256i e)
{
    const __m256i half = _mm256_set1_epi32(1 << 23);
    for (int k = 0; k < V; k += 2) {
        __m256i totals[2];
        for (int j = 0; j < 2; ++j) {
            const int o = 8 * (k + j);
            const __m256i a = load(after + o);
            __m256i total = _mm256_mullo_epi32(w, sums[k + j]);
            total = _mm256_add_epi32(total, _mm256_mullo_epi32(e, _mm256_add_epi32(load(before + o), a)));
            totals[j] = _mm256_srli_epi32(_mm256_add_epi32(total, half), 24);
            sums[k + j] = _mm256_add_epi32(sums[k + j], _mm256_sub_epi32(a, load(leaving + o)));
        }
        // Sixteen values of 0..255 in 32-bit lanes down to sixteen bytes, in order.
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(totals[0], totals[1]), 0xD8);
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8 * k), _mm256_castsi256_si128(bytes));
    }
}

// Eight lanes per 256-bit vector, V vectors; the running sums stay in registers for the whole pass.
// Positions whose window reaches past either end read clamped lines; the others walk pointers.
template <int V>
QRN_AVX2_TARGET void box_pass_avx2(const uint8_t *src, uint8_t *dst, ptrdiff_t step, ptrdiff_t out_step, int n,
                                   const BoxWeights &bw)
{
    static_assert(V % 2 == 0);
    auto line = [&](int pos) { return src + ptrdiff_t(std::clamp(pos, 0, n - 1)) * step; };
    __m256i sums[V];
    for (int k = 0; k < V; ++k)
        sums[k] = _mm256_setzero_si256();
    for (int i = -bw.r; i <= bw.r; ++i) {
        const uint8_t *l = line(i);
        for (int k = 0; k < V; ++k)
            sums[k] = _mm256_add_epi32(sums[k], load(l + 8 * k));
    }
    const __m256i w = _mm256_set1_epi32(int(bw.w));
    const __m256i e = _mm256_set1_epi32(int(bw.e));
    const int r = bw.r;
    // Positions r + 1 .. n - r - 2 see no edge.
    const int inner_begin = std::min(n, r + 1);
    const int inner_end = std::max(inner_begin, n - r - 1);
    int pos = 0;
    for (; pos < inner_begin; ++pos)
        box_step_avx2<V>(sums, line(pos - r - 1), line(pos + r + 1), line(pos - r), dst + ptrdiff_t(pos) * out_step, w,
                         e);
    if (pos < inner_end) {
        const uint8_t *before = src + ptrdiff_t(pos - r - 1) * step;
        const uint8_t *after = src + ptrdiff_t(pos + r + 1) * step;
        const uint8_t *leaving = src + ptrdiff_t(pos - r) * step;
        uint8_t *out = dst + ptrdiff_t(pos) * out_step;
        for (; pos < inner_end; ++pos) {
            box_step_avx2<V>(sums, before, after, leaving, out, w, e);
            before += step;
            after += step;
            leaving += step;
            out += out_step;
        }
    }
    for (; pos < n; ++pos)
        box_step_avx2<V>(sums, line(pos - r - 1), line(pos + r + 1), line(pos - r), dst + ptrdiff_t(pos) * out_step, w,
                         e);
}

// The same inner loop with sixteen lanes per vector, picked at run time where the processor has
// AVX-512: about a fifth less time for the whole blur than with AVX2.
#if defined(_MSC_VER) && !defined(__clang__)
#define QRN_AVX512_TARGET
#else
#define QRN_AVX512_TARGET __attribute__((target("avx512f")))
#if !defined(__clang__)
// GCC 12's AVX-512 headers build these intrinsics on a deliberately undefined vector, which its
// flow analysis then reports as possibly uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

QRN_AVX512_TARGET inline __m512i load16(const uint8_t *p)
{
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// One output position of V vectors of sixteen lanes. Sums are updated for the next position.
template <int V>
QRN_AVX512_TARGET inline void box_step_avx512(__m512i *sums, const uint8_t *before, const uint8_t *after,
                                              const uint8_t *leaving, uint8_t *out, __m512i w, __m512i e)
{
    const __m512i half = _mm512_set1_epi32(1 << 23);
    for (int k = 0; k < V; ++k) {
        const int o = 16 * k;
        const __m512i a = load16(after + o);
        __m512i total = _mm512_mullo_epi32(w, sums[k]);
        total = _mm512_add_epi32(total, _mm512_mullo_epi32(e, _mm512_add_epi32(load16(before + o), a)));
        total = _mm512_srli_epi32(_mm512_add_epi32(total, half), 24);
        // Every value is 0..255, so keeping the low byte of each lane is exact.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), _mm512_cvtepi32_epi8(total));
        sums[k] = _mm512_add_epi32(sums[k], _mm512_sub_epi32(a, load16(leaving + o)));
    }
}

// box_pass_avx2 with sixteen lanes per vector.
template <int V>
QRN_AVX512_TARGET void box_pass_avx512(const uint8_t *src, uint8_t *dst, ptrdiff_t step, ptrdiff_t out_step, int n,
                                       const BoxWeights &bw)
{
    auto line = [&](int pos) { return src + ptrdiff_t(std::clamp(pos, 0, n - 1)) * step; };
    __m512i sums[V];
    for (int k = 0; k < V; ++k)
        sums[k] = _mm512_setzero_si512();
    for (int i = -bw.r; i <= bw.r; ++i) {
        const uint8_t *l = line(i);
        for (int k = 0; k < V; ++k)
            sums[k] = _mm512_add_epi32(sums[k], load16(l + 16 * k));
    }
    const __m512i w = _mm512_set1_epi32(int(bw.w));
    const __m512i e = _mm512_set1_epi32(int(bw.e));
    const int r = bw.r;
    const int inner_begin = std::min(n, r + 1);
    const int inner_end = std::max(inner_begin, n - r - 1);
    int pos = 0;
    for (; pos < inner_begin; ++pos)
        box_step_avx512<V>(sums, line(pos - r - 1), line(pos + r + 1), line(pos - r), dst + ptrdiff_t(pos) * out_step,
                           w, e);
    if (pos < inner_end) {
        const uint8_t *before = src + ptrdiff_t(pos - r - 1) * step;
        const uint8_t *after = src + ptrdiff_t(pos + r + 1) * step;
        const uint8_t *leaving = src + ptrdiff_t(pos - r) * step;
        uint8_t *out = dst + ptrdiff_t(pos) * out_step;
        for (; pos < inner_end; ++pos) {
            box_step_avx512<V>(sums, before, after, leaving, out, w, e);
            before += step;
            after += step;
            leaving += step;
            out += out_step;
        }
    }
    for (; pos < n; ++pos)
        box_step_avx512<V>(sums, line(pos - r - 1), line(pos + r + 1), line(pos - r), dst + ptrdiff_t(pos) * out_step,
                           w, e);
}

bool cpu_has_avx512()
{
#if defined(_MSC_VER) && !defined(__clang__)
    int info[4];
    __cpuid(info, 1);
    // The system must save the AVX and AVX-512 register state (XCR0 bits 1, 2, 5, 6, 7).
    if (!((info[2] & (1 << 27)) && (_xgetbv(0) & 0xE6) == 0xE6))
        return false;
    __cpuidex(info, 7, 0);
    return (info[1] & (1 << 16)) != 0;
#else
    return __builtin_cpu_supports("avx512f");
#endif
}

const bool HAVE_AVX512 = cpu_has_avx512();

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool cpu_has_avx2()
{
#if defined(_MSC_VER) && !defined(__clang__)
    int info[4];
    __cpuid(info, 1);
    const bool os_saves_avx = (info[2] & (1 << 27)) && (info[2] & (1 << 28)) && ((_xgetbv(0) & 6) == 6);
    if (!os_saves_avx)
        return false;
    __cpuidex(info, 7, 0);
    return (info[1] & (1 << 5)) != 0;
#else
    return __builtin_cpu_supports("avx2");
#endif
}

const bool HAVE_AVX2 = cpu_has_avx2();
#endif

std::atomic<int> g_vector_width{512};

bool use_avx512()
{
#if defined(QRN_HAVE_AVX2_DISPATCH)
    return HAVE_AVX512 && HAVE_AVX2 && g_vector_width.load(std::memory_order_relaxed) >= 512;
#else
    return false;
#endif
}

bool use_avx2()
{
#if defined(QRN_HAVE_AVX2_DISPATCH)
    return HAVE_AVX2 && g_vector_width.load(std::memory_order_relaxed) >= 256;
#else
    return false;
#endif
}

void box_pass_32(const uint8_t *src, uint8_t *dst, ptrdiff_t step, ptrdiff_t out_step, int n, const BoxWeights &bw)
{
#if defined(QRN_HAVE_AVX2_DISPATCH)
    if (use_avx512())
        return box_pass_avx512<2>(src, dst, step, out_step, n, bw);
    if (use_avx2())
        return box_pass_avx2<4>(src, dst, step, out_step, n, bw);
#endif
    box_pass_scalar(src, dst, step, out_step, n, 32, bw);
}

void box_pass_64(const uint8_t *src, uint8_t *dst, ptrdiff_t step, ptrdiff_t out_step, int n, const BoxWeights &bw)
{
#if defined(QRN_HAVE_AVX2_DISPATCH)
    if (use_avx512())
        return box_pass_avx512<4>(src, dst, step, out_step, n, bw);
    if (use_avx2())
        return box_pass_avx2<8>(src, dst, step, out_step, n, bw);
#endif
    box_pass_scalar(src, dst, step, out_step, n, 64, bw);
}

constexpr int STRIP_ROWS = 32; // rows blurred together in the horizontal passes

// Transposes a 16 x 16 block of bytes: out[c][j] = in[j][c].
void transpose16(const uint8_t *const in[16], uint8_t *const out[16])
{
#if defined(QRN_HAVE_SSE2)
    __m128i x[16];
    __m128i y[16];
    for (int i = 0; i < 16; ++i)
        x[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in[i]));
    for (int i = 0; i < 8; ++i) { // row pairs, columns 0-7 then 8-15
        y[i] = _mm_unpacklo_epi8(x[2 * i], x[2 * i + 1]);
        y[i + 8] = _mm_unpackhi_epi8(x[2 * i], x[2 * i + 1]);
    }
    for (int i = 0; i < 4; ++i) { // row quads, four columns each
        x[i] = _mm_unpacklo_epi16(y[2 * i], y[2 * i + 1]);
        x[i + 4] = _mm_unpackhi_epi16(y[2 * i], y[2 * i + 1]);
        x[i + 8] = _mm_unpacklo_epi16(y[2 * i + 8], y[2 * i + 9]);
        x[i + 12] = _mm_unpackhi_epi16(y[2 * i + 8], y[2 * i + 9]);
    }
    for (int g = 0; g < 4; ++g) { // columns 4g..4g+3: eight rows, then whole columns
        y[4 * g] = _mm_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
        y[4 * g + 1] = _mm_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
        y[4 * g + 2] = _mm_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
        y[4 * g + 3] = _mm_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out[4 * g]), _mm_unpacklo_epi64(y[4 * g], y[4 * g + 2]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out[4 * g + 1]), _mm_unpackhi_epi64(y[4 * g], y[4 * g + 2]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out[4 * g + 2]), _mm_unpacklo_epi64(y[4 * g + 1], y[4 * g + 3]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out[4 * g + 3]), _mm_unpackhi_epi64(y[4 * g + 1], y[4 * g + 3]));
    }
#else
    for (int c = 0; c < 16; ++c)
        for (int j = 0; j < 16; ++j)
            out[c][j] = in[j][c];
#endif
}

// Copies up to STRIP_ROWS rows into a column-major strip (position x, lane = row); missing rows of a
// short last strip repeat the last row so the lanes stay full.
void gather_strip(const uint8_t *plane, ptrdiff_t stride, int width, int rows, uint8_t *strip)
{
    const uint8_t *row[STRIP_ROWS];
    for (int j = 0; j < STRIP_ROWS; ++j)
        row[j] = plane + ptrdiff_t(std::min(j, rows - 1)) * stride;
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        for (int j0 = 0; j0 < STRIP_ROWS; j0 += 16) {
            const uint8_t *in[16];
            uint8_t *out[16];
            for (int i = 0; i < 16; ++i) {
                in[i] = row[j0 + i] + x;
                out[i] = strip + size_t(x + i) * STRIP_ROWS + size_t(j0);
            }
            transpose16(in, out);
        }
    }
    for (; x < width; ++x)
        for (int j = 0; j < STRIP_ROWS; ++j)
            strip[size_t(x) * STRIP_ROWS + size_t(j)] = row[j][x];
}

// Writes a strip back in column-band order: the value of row y, column x of the plane goes to
// bands + (x / COLUMN_BAND) * height * COLUMN_BAND + y * COLUMN_BAND + x % COLUMN_BAND, so that each
// band of columns is one contiguous block for the vertical passes. y0 is the strip's first row.
void scatter_strip_to_bands(const uint8_t *strip, int width, int rows, int y0, uint8_t *bands, int height)
{
    const size_t band_size = size_t(height) * COLUMN_BAND;
    auto at = [&](int x, int y) {
        return bands + size_t(x / COLUMN_BAND) * band_size + size_t(y) * COLUMN_BAND + size_t(x % COLUMN_BAND);
    };
    uint8_t discard[16][16];
    int x = 0;
    for (; x + 16 <= width; x += 16) { // 16-column blocks never straddle two bands
        for (int j0 = 0; j0 < rows; j0 += 16) {
            const uint8_t *in[16];
            uint8_t *out[16];
            for (int i = 0; i < 16; ++i) {
                in[i] = strip + size_t(x + i) * STRIP_ROWS + size_t(j0);
                out[i] = j0 + i < rows ? at(x, y0 + j0 + i) : discard[i];
            }
            transpose16(in, out);
        }
    }
    for (; x < width; ++x)
        for (int j = 0; j < rows; ++j)
            *at(x, y0 + j) = strip[size_t(x) * STRIP_ROWS + size_t(j)];
}

} // namespace

void set_blur_vector_width(int bits)
{
    g_vector_width.store(bits);
}

void blur_planes(Planes &in, const BoxWeights &bw, const BlurHooks &hooks)
{
    const int width = in.width;
    const int height = in.height;
    const qint64 samples = qint64(width) * height * 3;
    const int bands = in.stride / COLUMN_BAND;
    const size_t band_size = size_t(height) * COLUMN_BAND;
    // The horizontal result, band by band (see scatter_strip_to_bands), one plane after the other.
    PooledBuffer banded(band_size * size_t(bands) * 3);
    auto band_of = [&](int c, int band) {
        return banded.data() + (size_t(c) * size_t(bands) + size_t(band)) * band_size;
    };

    // Horizontal: strips of rows, each gathered into a column-major buffer so that the rows of a
    // strip are blurred side by side.
    const int strips = (height + STRIP_ROWS - 1) / STRIP_ROWS;
    const int strip_units = strips * 3;
    const int h_workers = worker_count(samples, strip_units);
    std::vector<std::unique_ptr<PooledBuffer>> buffers;
    for (int i = 0; i < h_workers * 2; ++i)
        buffers.push_back(std::make_unique<PooledBuffer>(size_t(width) * STRIP_ROWS));
    run_units(strip_units, h_workers, [&](int unit, int worker) {
        const int c = unit % 3;
        const int y0 = (unit / 3) * STRIP_ROWS;
        const int rows = std::min(STRIP_ROWS, height - y0);
        if (hooks.before_rows)
            hooks.before_rows(c, y0, rows);
        uint8_t *a = buffers[size_t(worker) * 2]->data();
        uint8_t *b = buffers[size_t(worker) * 2 + 1]->data();
        gather_strip(in.row(c, y0), in.stride, width, rows, a);
        box_pass_32(a, b, STRIP_ROWS, STRIP_ROWS, width, bw);
        box_pass_32(b, a, STRIP_ROWS, STRIP_ROWS, width, bw);
        box_pass_32(a, b, STRIP_ROWS, STRIP_ROWS, width, bw);
        scatter_strip_to_bands(b, width, rows, y0, band_of(c, 0), height);
    });

    // Vertical: bands of columns, each a contiguous block that stays in cache through all three
    // passes (walking whole image rows instead would touch a new page at every step). The last
    // band may run past the width; those columns are computed from unset bytes and never read.
    const int v_workers = worker_count(samples, bands);
    buffers.clear();
    for (int i = 0; i < v_workers * 2; ++i)
        buffers.push_back(std::make_unique<PooledBuffer>(band_size));
    run_units(bands, v_workers, [&](int band, int worker) {
        const int x0 = band * COLUMN_BAND;
        uint8_t *a = buffers[size_t(worker) * 2]->data();
        uint8_t *b = buffers[size_t(worker) * 2 + 1]->data();
        const uint8_t *result[3];
        for (int c = 0; c < 3; ++c) {
            uint8_t *block = band_of(c, band);
            box_pass_64(block, a, COLUMN_BAND, COLUMN_BAND, height, bw);
            box_pass_64(a, b, COLUMN_BAND, COLUMN_BAND, height, bw);
            if (hooks.out)
                box_pass_64(b, hooks.out->plane(c) + x0, COLUMN_BAND, hooks.out->stride, height, bw);
            else
                box_pass_64(b, block, COLUMN_BAND, COLUMN_BAND, height, bw);
            result[c] = block;
        }
        if (!hooks.out)
            hooks.band_done(x0, result);
    });
}

} // namespace quorrin
