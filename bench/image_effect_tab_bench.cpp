// The Image Effect tab as a user feels it, on generated 12-megapixel photos (4000 x 3000 JPEG):
//
//   BM_SliderToFullSizePreview  a slider move until the full-size render is painted; the median is
//                               reported with and without the 220 ms debounce.
//   BM_FullSizeRenderParts      the parts of one render: proxy, effects, fitting, painting.
//   BM_DragStall                a slider dragged for a few seconds with short pauses (so full-size
//                               renders arrive in between): the longest time the GUI thread did not
//                               get back to its event loop.
//   BM_ProcessFolder            "Process Folder" over 50 photos (the batch job function): images/s.
//
// Runs offscreen; build the image_effect_tab_bench target (not part of the default build) and run
// build/bench/image_effect_tab_bench.

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/image/effect_batch.h"
#include "quorrin/engine/image/image_io.h"
#include "quorrin/gui/tabs/image_effect/image_effect.h"
#include "quorrin/gui/tabs/image_effect/zoom_image_preview.h"

#include "support/temp_install.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPainter>
#include <QRandomGenerator>
#include <QSlider>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace quorrin;
using namespace Qt::StringLiterals;

namespace {

constexpr int PHOTO_WIDTH = 4000;
constexpr int PHOTO_HEIGHT = 3000;
constexpr int FOLDER_PHOTOS = 50;

// Something with the statistics of a photo: smooth gradients, bright highlights for the bloom, fine
// detail and sensor-like grain (so JPEG sizes and decode times are realistic).
QImage photo(int seed)
{
    QImage image(PHOTO_WIDTH, PHOTO_HEIGHT, QImage::Format_RGB888);
    QRandomGenerator rng(quint32(seed + 1));
    for (int y = 0; y < PHOTO_HEIGHT; ++y) {
        uchar *row = image.scanLine(y);
        for (int x = 0; x < PHOTO_WIDTH; ++x) {
            const int grain = int(rng.bounded(17)) - 8;
            const int detail = int(40 * std::sin(x * 0.05 + seed) * std::cos(y * 0.03));
            row[3 * x] = uchar(std::clamp(60 + x * 120 / PHOTO_WIDTH + detail + grain, 0, 255));
            row[3 * x + 1] = uchar(std::clamp(90 + y * 100 / PHOTO_HEIGHT + grain, 0, 255));
            row[3 * x + 2] = uchar(std::clamp(140 - detail / 2 + grain, 0, 255));
        }
    }
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < 12; ++i) {
        painter.setBrush(QColor(240, 235, 200 + int(rng.bounded(55))));
        const int r = 40 + int(rng.bounded(200));
        painter.drawEllipse(QPoint(int(rng.bounded(PHOTO_WIDTH)), int(rng.bounded(PHOTO_HEIGHT))), r, r);
    }
    return image;
}

// The generated photos, made once per process.
struct Photos {
    QTemporaryDir dir;
    QString single; // a folder with one photo
    QString folder; // a folder with FOLDER_PHOTOS photos
    int made = 0;

    void make_single()
    {
        if (!single.isEmpty())
            return;
        single = dir.filePath(u"single"_s);
        QDir().mkpath(single);
        photo(0).save(single + u"/photo.jpg"_s, "JPEG", 90);
    }
    void make_folder()
    {
        if (!folder.isEmpty())
            return;
        folder = dir.filePath(u"folder"_s);
        QDir().mkpath(folder);
        for (int i = 0; i < FOLDER_PHOTOS; ++i)
            photo(i).save(folder + u"/photo%1.jpg"_s.arg(i, 2, 10, QChar(u'0')), "JPEG", 90);
    }
};

Photos &photos()
{
    static Photos p;
    return p;
}

// Runs the event loop until done() holds or timeout_ms pass, sleeping while there is nothing to do as
// the application's own loop does. (processEvents with a time limit returns at once when no event is
// pending, so calling it in a loop spins: on two cores that takes one of them from the render.)
template <class Done> bool spin_until(Done done, int timeout_ms = 30000)
{
    QTimer deadline; // its timeout also wakes the loop when nothing else would
    deadline.setSingleShot(true);
    deadline.start(timeout_ms);
    while (!done() && deadline.isActive())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A tab (in a temporary installation) showing the one-photo folder, loaded.
struct OpenTab {
    test::TempInstall install;
    SettingsStore store;
    std::unique_ptr<ImageEffectTab> tab;

    OpenTab()
    {
        photos().make_single();
        store.set(keys::image_effect::FOLDER_PATH, u8(photos().single));
        tab = std::make_unique<ImageEffectTab>(store);
        tab->resize(1366, 900);
        tab->show();
        spin_until([this] { return tab->image_loaded(); });
    }
    ~OpenTab()
    {
        tab.reset();
        spin_until([] { return running_job_count() == 0; });
    }
    QSlider *slider(const char *key) const { return tab->findChild<QSlider *>(qs(key) + u"_slider"_s); }
};

void BM_SliderToFullSizePreview(benchmark::State &state)
{
    OpenTab open;
    QSlider *saturation = open.slider("saturation");
    open.slider("bloom")->setValue(30);
    bool shown = false;
    QObject::connect(open.tab.get(), &ImageEffectTab::full_preview_shown, open.tab.get(), [&] {
        open.tab->preview()->repaint(); // on screen, not only scheduled
        shown = true;
    });
    // Settle: the first render after the bloom change.
    spin_until([&] { return shown; });

    std::vector<double> samples;
    int value = 0;
    for (auto _ : state) {
        shown = false;
        QElapsedTimer t;
        t.start();
        saturation->setValue(++value % 2 ? 20 : 25);
        spin_until([&] { return shown; });
        const double seconds = double(t.nsecsElapsed()) / 1e9;
        samples.push_back(seconds * 1000);
        state.SetIterationTime(seconds);
    }
    const double m = median(samples);
    state.counters["median_ms"] = m;
    state.counters["after_debounce_ms"] = m - ImageEffectTab::DEBOUNCE_MS;
}
BENCHMARK(BM_SliderToFullSizePreview)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

// Where the time of one full-size render goes, step by step as the tab does it: the proxy preview
// rendered and painted (GUI thread), the effects on the full-size image (on the job thread), its copy
// fitted to the preview (job thread), and painting it (GUI thread). What BM_SliderToFullSizePreview measures beyond
// these (less the debounce) is the proxy preview and the hops between the threads.
void BM_FullSizeRenderParts(benchmark::State &state)
{
    OpenTab open;
    const LoadedImage loaded = load_effect_image(open.tab->images().value(0));
    const QImage &source = loaded.source;
    const EffectValues values{.saturation = 25, .bloom = 30};
    const QSize area = open.tab->preview()->size();
    std::vector<double> effects;
    std::vector<double> fit;
    std::vector<double> paint;
    std::vector<double> proxy;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        open.tab->preview()->set_image(apply_effects_to_image(loaded.proxy, values), false);
        open.tab->preview()->repaint();
        proxy.push_back(double(t.nsecsElapsed()) / 1e6);
        t.restart();
        const QImage result = apply_effects_to_image(source, values);
        effects.push_back(double(t.nsecsElapsed()) / 1e6);
        t.restart();
        const QImage fitted = ZoomImagePreview::fit_picture(result, area);
        fit.push_back(double(t.nsecsElapsed()) / 1e6);
        t.restart();
        open.tab->preview()->set_image(result, false, fitted);
        open.tab->preview()->repaint();
        paint.push_back(double(t.nsecsElapsed()) / 1e6);
        state.SetIterationTime(double(effects.back() + fit.back() + paint.back()) / 1e3);
    }
    state.counters["effects_ms"] = median(effects);
    state.counters["fit_ms"] = median(fit);
    state.counters["paint_ms"] = median(paint);
    state.counters["proxy_ms"] = median(proxy);
}
BENCHMARK(BM_FullSizeRenderParts)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

void BM_DragStall(benchmark::State &state)
{
    OpenTab open;
    QSlider *saturation = open.slider("saturation");
    open.slider("bloom")->setValue(40);
    for (auto _ : state) {
        // A watchdog every 2 ms; the longest gap between its ticks is the longest stall.
        qint64 longest = 0;
        QElapsedTimer since_tick;
        since_tick.start();
        QTimer watchdog;
        watchdog.setTimerType(Qt::PreciseTimer);
        watchdog.setInterval(2);
        QObject::connect(&watchdog, &QTimer::timeout, [&] {
            longest = std::max(longest, since_tick.nsecsElapsed());
            since_tick.restart();
        });
        // Drag steps every 16 ms (a mouse at 60 Hz) for 700 ms, then a 400 ms pause in which the
        // debounce runs out and the full-size render arrives; four rounds.
        int step = 0;
        QTimer drag;
        drag.setTimerType(Qt::PreciseTimer);
        drag.setInterval(16);
        QObject::connect(&drag, &QTimer::timeout, [&] {
            const int in_round = step++ % 69;
            if (in_round < 44)
                saturation->setValue(-60 + (step % 120));
        });
        watchdog.start();
        drag.start();
        QElapsedTimer run;
        run.start();
        spin_until([&] { return run.elapsed() >= 4 * 69 * 16; });
        drag.stop();
        watchdog.stop();
        state.counters["longest_stall_ms"] = double(longest) / 1e6 - 2.0;
    }
}
BENCHMARK(BM_DragStall)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ProcessFolder(benchmark::State &state)
{
    photos().make_folder();
    const QStringList images = list_images(photos().folder);
    for (auto _ : state) {
        QTemporaryDir out;
        CancelFlag cancel;
        const EffectBatch batch{.images = images,
                                .values = {.saturation = 20, .contrast = 3, .bloom = 30},
                                .output_folder = out.filePath(u"Effect applied"_s)};
        QElapsedTimer t;
        t.start();
        process_effect_batch(
            batch, cancel, [](const QString &) {}, [](int, const QString &) {});
        const double seconds = double(t.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        state.counters["images_per_second"] = double(images.size()) / seconds;
    }
}
BENCHMARK(BM_ProcessFolder)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
