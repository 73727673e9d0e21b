#include "quorrin/engine/image/effect_batch.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/image/effect_kernels.h"
#include "quorrin/engine/image/image_io.h"
#include "quorrin/engine/image/worker_pool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

constexpr double LANCZOS_LOBES = 3.0;

double lanczos(double x)
{
    x = std::abs(x);
    if (x < 1e-9)
        return 1.0;
    if (x >= LANCZOS_LOBES)
        return 0.0;
    const double px = std::numbers::pi * x;
    return LANCZOS_LOBES * std::sin(px) * std::sin(px / LANCZOS_LOBES) / (px * px);
}

// The source taps and their normalised weights for every output position of one axis.
struct Taps {
    std::vector<int> first;     // first source index of each output
    std::vector<int> count;     // number of taps of each output
    std::vector<float> weights; // count[i] weights per output, stride `stride`
    int stride = 0;
};

Taps make_taps(int in_size, int out_size)
{
    const double scale = double(out_size) / double(in_size); // < 1: reducing
    const double support = LANCZOS_LOBES / scale;
    Taps taps;
    taps.stride = int(std::ceil(support)) * 2 + 2;
    taps.first.resize(size_t(out_size));
    taps.count.resize(size_t(out_size));
    taps.weights.assign(size_t(out_size) * size_t(taps.stride), 0.0F);
    for (int i = 0; i < out_size; ++i) {
        const double centre = (i + 0.5) / scale - 0.5;
        const int lo = std::max(0, int(std::floor(centre - support)) + 1);
        const int hi = std::min(in_size - 1, int(std::floor(centre + support)));
        const int n = std::min(taps.stride, hi - lo + 1);
        double total = 0;
        std::vector<double> w(size_t(std::max(n, 0)));
        for (int k = 0; k < n; ++k) {
            w[size_t(k)] = lanczos((lo + k - centre) * scale);
            total += w[size_t(k)];
        }
        taps.first[size_t(i)] = lo;
        taps.count[size_t(i)] = n;
        for (int k = 0; k < n; ++k)
            taps.weights[size_t(i) * size_t(taps.stride) + size_t(k)] = float(total != 0 ? w[size_t(k)] / total : 0);
    }
    return taps;
}

uchar to_byte(float v)
{
    return uchar(std::clamp(int(std::lround(v)), 0, 255));
}

QImage to_rgb(const QImage &image)
{
    // With every value 0 the pipeline only converts to 8-bit RGB, dropping alpha the same way as
    // the effects do (not composited).
    return apply_effects_to_image(image, {});
}

void remove_written(const QStringList &written, const QString &folder, const LogFn &log)
{
    for (const QString &path : written) {
        if (QFileInfo::exists(path) && !QFile::remove(path))
            log(u"WARN: could not delete %1"_s.arg(QDir::toNativeSeparators(path)));
    }
    // rmdir removes only an empty folder: one that holds other files stays.
    QDir().rmdir(folder);
}

} // namespace

QImage reduce_to_fit(const QImage &image, int max_width, int max_height)
{
    const QImage rgb = to_rgb(image);
    const int w = rgb.width();
    const int h = rgb.height();
    if (rgb.isNull() || (w <= max_width && h <= max_height))
        return rgb;
    const double scale = std::min(double(max_width) / w, double(max_height) / h);
    const int out_w = std::clamp(int(std::lround(w * scale)), 1, max_width);
    const int out_h = std::clamp(int(std::lround(h * scale)), 1, max_height);

    // Rows first (w -> out_w, every source row), then columns (h -> out_h), each in float.
    const Taps across = make_taps(w, out_w);
    const Taps down = make_taps(h, out_h);
    std::vector<float> middle(size_t(out_w) * size_t(h) * 3);
    const int row_units = (h + 15) / 16;
    run_units(row_units, worker_count(qint64(w) * h * 3, row_units), [&](int unit, int) {
        for (int y = unit * 16; y < std::min(h, unit * 16 + 16); ++y) {
            const uchar *src = rgb.constScanLine(y);
            float *dst = middle.data() + size_t(y) * size_t(out_w) * 3;
            for (int x = 0; x < out_w; ++x) {
                const float *wt = across.weights.data() + size_t(x) * size_t(across.stride);
                const uchar *s = src + size_t(across.first[size_t(x)]) * 3;
                float r = 0, g = 0, b = 0;
                for (int k = 0; k < across.count[size_t(x)]; ++k, s += 3) {
                    r += wt[k] * float(s[0]);
                    g += wt[k] * float(s[1]);
                    b += wt[k] * float(s[2]);
                }
                dst[3 * x] = r;
                dst[3 * x + 1] = g;
                dst[3 * x + 2] = b;
            }
        }
    });
    QImage out(out_w, out_h, QImage::Format_RGB888);
    const size_t row_floats = size_t(out_w) * 3;
    for (int y = 0; y < out_h; ++y) {
        const float *wt = down.weights.data() + size_t(y) * size_t(down.stride);
        const float *column_top = middle.data() + size_t(down.first[size_t(y)]) * row_floats;
        std::vector<float> acc(row_floats, 0.0F);
        for (int k = 0; k < down.count[size_t(y)]; ++k) {
            const float *s = column_top + size_t(k) * row_floats;
            for (size_t i = 0; i < row_floats; ++i)
                acc[i] += wt[k] * s[i];
        }
        uchar *d = out.scanLine(y);
        for (size_t i = 0; i < row_floats; ++i)
            d[i] = to_byte(acc[i]);
    }
    return out;
}

namespace {

// The rounded mean of a block of n values from its sum: (sum + n / 2) / n. For blocks of up to 2^16
// values the sum plus half is below 2^24, where multiplying by ceil(2^40 / n) and dropping 40 bits
// gives the exact quotient; larger blocks divide.
class BlockMean {
public:
    void set_count(uint64_t n)
    {
        m_n = n;
        m_magic = n <= 65536 ? ((uint64_t(1) << 40) + n - 1) / n : 0;
    }
    int operator()(uint64_t sum) const
    {
        const uint64_t total = sum + m_n / 2;
        return int(m_n <= 65536 ? (total * m_magic) >> 40 : total / m_n);
    }

private:
    uint64_t m_n = 0;
    uint64_t m_magic = 0;
};

// One output row of shrink_for_display: the sums down the source columns of rows y0 .. y1 - 1, then
// the mean of each block across them. Blocks are w / out_w or one more columns wide; the extra
// column is added without a branch (its width follows no pattern a branch predictor could learn).
struct BlockRows {
    const QImage &image;
    const std::vector<int> &x_edge;
    int out_w;

    template <class Sum> void mean_row(int y0, int y1, QRgb *dst) const
    {
        const int n = image.width() * 3;
        // One buffer per thread, kept between calls; three more zeros, so that the column after a
        // block may always be read.
        thread_local std::vector<Sum> columns;
        columns.assign(size_t(n) + 3, Sum(0));
        for (int sy = y0; sy < y1; ++sy)
            add_to_column_sums(image.constScanLine(sy), columns.data(), n);
        const int narrow = image.width() / out_w;
        BlockMean means[2];
        means[0].set_count(uint64_t(narrow) * uint64_t(y1 - y0));
        means[1].set_count(uint64_t(narrow + 1) * uint64_t(y1 - y0));
        for (int x = 0; x < out_w; ++x) {
            const int x0 = x_edge[size_t(x)];
            const int wide = x_edge[size_t(x) + 1] - x0 - narrow; // 0 or 1
            const Sum *c = columns.data() + 3 * x0;
            uint64_t r = 0;
            uint64_t g = 0;
            uint64_t b = 0;
            for (int i = 0; i < narrow; ++i, c += 3) {
                r += c[0];
                g += c[1];
                b += c[2];
            }
            const auto keep = Sum(0) - Sum(wide);
            r += Sum(c[0] & keep);
            g += Sum(c[1] & keep);
            b += Sum(c[2] & keep);
            const BlockMean &mean = means[wide];
            dst[x] = qRgb(mean(r), mean(g), mean(b));
        }
    }
};

} // namespace

QImage shrink_for_display(const QImage &image, const QSize &size)
{
    const int w = image.width();
    const int h = image.height();
    const int out_w = size.width();
    const int out_h = size.height();
    if (image.isNull() || size.isEmpty())
        return {};
    if (out_w > w || out_h > h) {
        // Enlarging (the proxy preview, made on the GUI thread): bilinear through the painter, which
        // takes about a third less time than QImage::scaled's smooth path.
        QImage out(size, QImage::Format_RGB32);
        QPainter painter(&out);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(QRect(QPoint(0, 0), size), image);
        return out;
    }
    if (image.format() != QImage::Format_RGB888)
        return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .convertToFormat(QImage::Format_RGB32);

    // Output pixel i of an axis covers source pixels edge(i) .. edge(i + 1) - 1 (at least one, as
    // out_n <= n).
    auto edge = [](int i, int n, int out_n) { return int(qint64(i) * n / out_n); };
    std::vector<int> x_edge(size_t(out_w) + 1);
    for (int i = 0; i <= out_w; ++i)
        x_edge[size_t(i)] = edge(i, w, out_w);
    QImage out(out_w, out_h, QImage::Format_RGB32);
    uchar *const out_bits = out.bits(); // taken once: scanLine() from several threads would race
    const qsizetype out_line = out.bytesPerLine();
    // Blocks are at most this many rows tall; up to 257 rows of bytes fit 16-bit column sums, which
    // halve the work of the sums down the columns.
    const int block_rows = (h + out_h - 1) / out_h;
    constexpr int ROWS_PER_UNIT = 8;
    const int units = (out_h + ROWS_PER_UNIT - 1) / ROWS_PER_UNIT;
    run_units(units, worker_count(qint64(w) * h * 3, units), [&](int unit, int) {
        const BlockRows rows{.image = image, .x_edge = x_edge, .out_w = out_w};
        for (int y = unit * ROWS_PER_UNIT; y < std::min(out_h, (unit + 1) * ROWS_PER_UNIT); ++y) {
            auto *dst = reinterpret_cast<QRgb *>(out_bits + qsizetype(y) * out_line);
            const int y0 = edge(y, h, out_h);
            const int y1 = edge(y + 1, h, out_h);
            if (block_rows <= 257)
                rows.mean_row<uint16_t>(y0, y1, dst);
            else
                rows.mean_row<uint32_t>(y0, y1, dst);
        }
    });
    return out;
}

LoadedImage load_effect_image(const QString &path)
{
    LoadedImage loaded;
    loaded.source = to_rgb(read_first_frame(path));
    loaded.proxy = reduce_to_fit(loaded.source, EFFECT_PROXY_SIZE, EFFECT_PROXY_SIZE);
    return loaded;
}

QString process_effect_batch(const EffectBatch &batch, CancelFlag &cancel, const LogFn &log, const ProgressFn &progress)
{
    QStringList written; // every output this run has started writing, recorded before it is written
    const auto n = int(batch.images.size());
    QString last_output;
    try {
        for (int i = 0; i < n; ++i) {
            if (cancel.is_set())
                throw Error(u"Process cancelled."_s);
            const QString &input = batch.images[i];
            const QString name = QFileInfo(input).fileName();
            last_output = QDir(batch.output_folder).filePath(name);
            if (!written.contains(last_output))
                written.append(last_output);
            apply_effects(input, last_output, batch.values);
            progress(int(qint64(i + 1) * 100 / n), u"Processed %1/%2"_s.arg(i + 1).arg(n));
            log(u"Processed "_s + name);
        }
        // A stop that arrives while the last image is written still undoes the run, so the result
        // never names files that the clean-up removes.
        if (cancel.is_set())
            throw Error(u"Process cancelled."_s);
    } catch (...) {
        if (cancel.is_set())
            remove_written(written, batch.output_folder, log);
        throw;
    }
    return n > 1 ? u"PROCESS COMPLETE"_s : u"PROCESS COMPLETE: "_s + last_output;
}

std::optional<EffectRender> render_effect_preview(const QImage &source, const EffectValues &values, quint64 generation,
                                                  CancelFlag &cancel)
{
    if (cancel.is_set())
        return std::nullopt;
    EffectRender render{.generation = generation, .image = apply_effects_to_image(source, values)};
    if (cancel.is_set())
        return std::nullopt;
    return render;
}

EffectTestResult write_effect_test(const QString &folder, const QImage &source, const QString &source_path,
                                   const EffectValues &values)
{
    const QImage input = source.isNull() ? read_first_frame(source_path) : source;
    EffectTestResult result;
    result.image = apply_effects_to_image(input, values);
    result.path = QDir(folder).filePath(QString::fromLatin1(EFFECT_TEST_FILE));
    write_image(result.image, result.path);
    return result;
}

} // namespace quorrin
