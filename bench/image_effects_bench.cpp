// Timing of the image effects per effect and for the whole pipeline, on a 4K frame and on a
// preview-sized image, with one thread and with every core.
//
//   build/bench/image_effects_bench --benchmark_min_time=0.5

#include "quorrin/engine/image/image_effects.h"

#include <benchmark/benchmark.h>

#include <QImage>

#include <cstdint>

namespace {

using quorrin::EffectValues;

// A photo-like test card: smooth gradients with a fine pseudo-random texture and a few bright spots
// (bloom has something to glow around).
QImage test_card(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB888);
    // A fixed start value gives every run the same pixels, which keeps timings comparable.
    uint32_t state = 0x12345678u;
    for (int y = 0; y < height; ++y) {
        uchar *row = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            // The top four bits give 0 to 15, so the grain is -8 to 7.
            const int grain = int(state >> 28) - 8;
            // Cells of 97x61 pixels; those whose column and row add up to a multiple of 7 are
            // bright, which makes diagonal bands.
            const bool spot = ((x / 97) + (y / 61)) % 7 == 0;
            // Clamped before narrowing: 254 + 7 + 80 = 341 would wrap to 85 and turn a highlight
            // dark.
            row[3 * x] = uchar(std::clamp(x * 255 / width + grain + (spot ? 80 : 0), 0, 255));
            row[3 * x + 1] = uchar(std::clamp(y * 255 / height + grain + (spot ? 80 : 0), 0, 255));
            row[3 * x + 2] = uchar(std::clamp((x + y) * 255 / (width + height) + grain, 0, 255));
        }
    }
    return image;
}

// Both cards are built on the first call, whichever is asked for, and live until the program ends.
const QImage &card(int which)
{
    static const QImage uhd = test_card(3840, 2160);
    static const QImage small = test_card(500, 500);
    return which == 0 ? uhd : small;
}

// The card is fetched and the thread limit set before the timed loop, so only the effects are
// measured.
void run(benchmark::State &state, const EffectValues &values)
{
    const QImage &image = card(int(state.range(0)));
    quorrin::set_effect_thread_limit(int(state.range(1)));
    for (auto _ : state) {
        QImage out = quorrin::apply_effects_to_image(image, values);
        // Keeps the result from being optimised away; constBits does not detach, so no copy is
        // timed.
        benchmark::DoNotOptimize(out.constBits());
    }
    // Lifts the limit again so that it does not carry over to the next benchmark.
    quorrin::set_effect_thread_limit(0);
    // Items are pixels, which makes the rates of the two sizes comparable.
    state.SetItemsProcessed(state.iterations() * qint64(image.width()) * image.height());
    state.SetLabel(image.width() == 3840 ? "3840x2160" : "500x500");
}

void BM_Brightness(benchmark::State &s)
{
    // Fields not named keep their defaults, here and in the benchmarks below.
    run(s, {.brightness = -8});
}
void BM_Saturation(benchmark::State &s)
{
    run(s, {.saturation = 35});
}
void BM_Contrast(benchmark::State &s)
{
    run(s, {.contrast = 7});
}
void BM_Bloom50(benchmark::State &s)
{
    run(s, {.bloom = 50});
}
void BM_Bloom100(benchmark::State &s)
{
    run(s, {.bloom = 100});
}
void BM_Offsets(benchmark::State &s)
{
    run(s, {.red = 12, .green = -7, .blue = 20});
}
void BM_Noise(benchmark::State &s)
{
    run(s, {.noise = 40});
}
void BM_Pipeline(benchmark::State &s)
{
    // Designated initialisers must follow the declaration order of EffectValues.
    run(s, {.saturation = 35, .contrast = 7, .brightness = -8, .bloom = 50, .red = 12, .green = -7, .blue = 20});
}
void BM_PipelineWithNoise(benchmark::State &s)
{
    // The same values as BM_Pipeline plus noise, so the difference shows what noise adds.
    run(s, {.saturation = 35,
            .noise = 40,
            .contrast = 7,
            .brightness = -8,
            .bloom = 50,
            .red = 12,
            .green = -7,
            .blue = 20});
}

// Arguments: image (0 = 3840x2160, 1 = 500x500), thread limit (1 = one thread, 0 = every core).
void sizes_and_threads(benchmark::internal::Benchmark *b)
{
    // The names follow the order in which run reads range(0) and range(1).
    b->ArgNames({"image", "threads"});
    for (int image : {0, 1})
        for (int threads : {1, 0})
            b->Args({image, threads});
    // Wall time, because the default CPU time covers only the main thread and would miss work done
    // on others.
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Each registration expands to four runs, two images by two thread limits.
BENCHMARK(BM_Brightness)->Apply(sizes_and_threads);
BENCHMARK(BM_Saturation)->Apply(sizes_and_threads);
BENCHMARK(BM_Contrast)->Apply(sizes_and_threads);
BENCHMARK(BM_Bloom50)->Apply(sizes_and_threads);
BENCHMARK(BM_Bloom100)->Apply(sizes_and_threads);
BENCHMARK(BM_Offsets)->Apply(sizes_and_threads);
BENCHMARK(BM_Noise)->Apply(sizes_and_threads);
BENCHMARK(BM_Pipeline)->Apply(sizes_and_threads);
BENCHMARK(BM_PipelineWithNoise)->Apply(sizes_and_threads);

} // namespace
