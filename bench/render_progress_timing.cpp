// How many live progress updates per second the Scenarios tab's progress pane takes without stalling the
// window. Two parts:
//   rates   a worker thread feeds the pane's sink at a fixed rate for two seconds (every tenth update
//           with a 480 x 270 preview picture); reported per rate: updates shown by the window, the
//           longest stall of the GUI thread (a 1 ms timer notes every gap between two of its ticks)
//   burst   a two-event scenario on the ComfyUI stand-in whose sampler reports 200 steps, each with a
//           PNG preview, within 0.2 s per event: the socket, the runner and the pane end to end;
//           reported: updates the runner made, the longest stall, and whether the pane showed the last step
//
// Usage (builds nothing else):
//   cmake --build build --target render_progress_timing
//   QT_QPA_PLATFORM=offscreen build/bench/render_progress_timing

#include "quorrin/gui/tabs/scenarios/render_progress_pane.h"

#include "support/scenario_bench.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace quorrin;
using namespace Qt::StringLiterals;

namespace {

// Notes the longest gap between two ticks of a 1 ms timer while `work` runs the event loop.
class StallMeter {
public:
    StallMeter()
    {
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const double now = double(m_clock.nsecsElapsed()) / 1e6;
            m_longest = std::max(m_longest, now - m_last);
            m_last = now;
        });
    }
    void start()
    {
        m_longest = 0;
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
    double stop()
    {
        m_timer.stop();
        return m_longest;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    double m_last = 0;
    double m_longest = 0;
};

void run_events_until(const std::function<bool()> &done, int limit_ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limit_ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

QImage preview_picture()
{
    QImage image(480, 270, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(image.rect(), QColor(30, 60, 90));
    painter.fillRect(QRect(100, 50, 200, 120), QColor(200, 40, 120));
    return image;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    RenderProgressPane pane;
    pane.resize(700, 180);
    pane.show();
    StallMeter meter;
    const QImage picture = preview_picture();

    std::printf("rates (2 s each, a preview every 10th update)\n");
    for (const int rate : {20, 100, 500, 2000, 10000}) {
        const auto sink = pane.sink();
        const int total = rate * 2;
        std::atomic<bool> sent{false};
        meter.start();
        std::thread feeder([&] {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 1; i <= total; ++i) {
                RenderProgress update;
                update.event_number = 1;
                update.event_total = 2;
                update.node = u"KSamplerAdvanced"_s;
                update.step_text = u"step %1/%2"_s.arg(i).arg(total);
                update.event_share = double(i) / total;
                update.percent = int(40.0 * i / total);
                update.elapsed_ms = i;
                update.eta_ms = total - i;
                update.text = u"Rendering event 1/2: KSamplerAdvanced, step %1/%2"_s.arg(i).arg(total);
                if (i % 10 == 0)
                    update.preview = picture;
                sink(update);
                std::this_thread::sleep_until(start + std::chrono::microseconds(qint64(1e6 * i / rate)));
            }
            sent = true;
        });
        const QString last = u"step %1/%2"_s.arg(total).arg(total);
        run_events_until([&] { return sent.load() && pane.step_text().endsWith(last); }, 10000);
        feeder.join();
        const double stall = meter.stop();
        std::printf("  %6d updates/s: last shown %s, longest stall %.1f ms\n", rate,
                    pane.step_text().endsWith(last) ? "yes" : "no", stall);
    }

    std::printf("burst (stand-in: 200 steps with previews in 0.2 s per event, two events)\n");
    test::FakeComfyUIOptions options;
    options.real_video = false;
    options.steps = 200;
    options.render_seconds = 0.2;
    options.previews = true;
    test::ScenarioBench bench{options};
    ScenarioProject project = test::tiny_project(u"burst"_s);
    project.events.push_back(test::source_event(bench.image, bench.workflow));
    project.events.push_back(test::source_event(bench.image, bench.workflow));
    QLabel status;
    std::atomic<int> updates{0};
    std::atomic<bool> finished{false};
    const auto sink = pane.sink();
    QPointer<QLabel> status_ptr(&status);
    meter.start();
    std::thread runner([&] {
        try {
            bench.runner().run(project, {.progress =
                                             [&](int, const QString &text) {
                                                 // As a job's progress signal reaches the status label.
                                                 QMetaObject::invokeMethod(
                                                     &status,
                                                     [status_ptr, text] {
                                                         if (status_ptr)
                                                             status_ptr->setText(text);
                                                     },
                                                     Qt::QueuedConnection);
                                             },
                                         .render_progress =
                                             [&](const RenderProgress &update) {
                                                 ++updates;
                                                 sink(update);
                                             }});
        } catch (const std::exception &e) {
            std::printf("  run failed: %s\n", e.what());
        }
        finished = true;
    });
    run_events_until([&] { return finished.load(); }, 60000);
    runner.join();
    QCoreApplication::processEvents();
    const double stall = meter.stop();
    std::printf("  %d updates from the socket, longest stall %.1f ms, pane ends at \"%s\"\n", updates.load(), stall,
                qPrintable(pane.step_text()));
    return 0;
}
