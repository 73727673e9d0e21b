// How the Organizer tab copes with a large folder: a temporary installation gets a folder of short
// clips and JPEG images, and an Organizer tab shows it twice, first with an empty thumbnail cache
// (cold) and then with every thumbnail cached (warm). Reported for each run:
//   first paint     from the call that shows the folder to the first paint of the grid with names
//   all settled     until every cell shows its final picture (images, video thumbnails) and no job
//                   of the folder is left
//   longest stall   the longest time the GUI thread did not get back to its event loop while the
//                   folder filled (a 1 ms timer notes every gap between two of its ticks), and how much
//                   of it the thread spent on the processor: on a busy machine the rest is time the
//                   system gave to other programs, not work of the window
//   slowest event   the longest single event handled meanwhile, with its type and receiver
//   leave           after the warm run, showing an empty folder instead of the full one
//   in that stall   what the GUI thread dispatched during the longest stall, summed by event type and
//                   receiver class (the biggest first), to tell a long event from many short ones, with
//                   the processor time each took
//   where it goes   the cold run's three kinds of work measured one at a time on fresh copies: probing
//                   a clip (ffprobe), extracting its thumbnail (ffmpeg), decoding a JPEG for its cell
//                   (and, for comparison, decoding it at full size and scaling it down), with what
//                   they add up to for the folder and how many the tab runs side by side
//
// Usage (builds nothing else, takes a minute or two cold):
//   cmake --build build --target organizer_tab_timing
//   QT_QPA_PLATFORM=offscreen build/bench/organizer_tab_timing [clips=200] [images=100] [picture.png]
// With a picture path, the folder also gets two text files, and the themed tab is saved there after
// the warm run, one clip selected.

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/organizer/organizer.h"
#include "quorrin/gui/shell/theme.h"
#include "quorrin/gui/tabs/organizer/organizer.h"

#include "support/clips.h"
#include "support/temp_install.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QGridLayout>
#include <QImage>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

using namespace quorrin;
using namespace Qt::StringLiterals;

namespace {

// Processor time the calling thread has used, in milliseconds.
double thread_cpu_ms()
{
#ifdef _WIN32
    FILETIME created{}, exited{}, kernel{}, user{};
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    const auto ticks = [](const FILETIME &t) { return (quint64(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return double(ticks(kernel) + ticks(user)) / 1e4; // 100 ns units
#else
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
#endif
}

// The slowest event the GUI thread dispatched from its event loop (not counting events sent inside
// another's handling), to tell which step of filling the grid a stall belongs to.
struct SlowestEvent {
    double ms = 0;
    QString receiver;
    int type = 0;
};
SlowestEvent g_slowest;

// The events dispatched since the last tick of the stall timer, and those of the longest gap so far.
struct EventShare {
    QString what;
    int count = 0;
    double ms = 0;
    double cpu_ms = 0;
};
std::vector<EventShare> g_gap_events;
std::vector<EventShare> g_stall_events;

void note_event(const QString &what, double ms, double cpu_ms)
{
    auto it = std::find_if(g_gap_events.begin(), g_gap_events.end(),
                           [&](const EventShare &share) { return share.what == what; });
    if (it == g_gap_events.end())
        g_gap_events.push_back({what, 1, ms, cpu_ms});
    else {
        ++it->count;
        it->ms += ms;
        it->cpu_ms += cpu_ms;
    }
}

class TimingApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override
    {
        if (m_depth > 0)
            return nested(receiver, event);
        QElapsedTimer timer;
        timer.start();
        const double cpu_before = thread_cpu_ms();
        // Named before its event: the receiver may be gone after it (deferred deletion).
        const QString class_name = QString::fromLatin1(receiver->metaObject()->className());
        const QString name = class_name + u" \""_s + receiver->objectName() + u'"';
        const int type = int(event->type());
        const bool handled = nested(receiver, event);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (ms > g_slowest.ms)
            g_slowest = {ms, name, type};
        note_event(u"type %1 to %2"_s.arg(type).arg(class_name), ms, thread_cpu_ms() - cpu_before);
        return handled;
    }

private:
    bool nested(QObject *receiver, QEvent *event)
    {
        ++m_depth;
        const bool handled = QApplication::notify(receiver, event);
        --m_depth;
        return handled;
    }
    int m_depth = 0;
};

// How long the freshly shown tab may lay itself out and paint before the measurement starts.
constexpr int SETTLE_MS = 500;

// What the GUI thread went through while the event loop ran: the longest gap between two ticks of a
// 1 ms timer, the processor time within it, the events dispatched in it, and the slowest event.
struct Stalls {
    double longest_ms = 0;
    double longest_cpu_ms = 0;
    std::vector<EventShare> events;
    SlowestEvent slowest;
};

struct Figures {
    double first_paint_ms = -1;
    double settled_ms = -1;
    Stalls stalls;
    // Leaving the folder for another: until the tab is idle again, and its stalls.
    double left_ms = -1;
    std::optional<Stalls> leave;
};

// Notes the first paint of the grid once it holds cells.
class PaintWatch : public QObject {
public:
    PaintWatch(OrganizerTab &tab, QElapsedTimer &clock) : m_tab(tab), m_clock(clock) {}
    std::optional<double> first_paint;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !first_paint && m_tab.grid()->count() > 0)
            first_paint = double(m_clock.nsecsElapsed()) / 1e6;
        return QObject::eventFilter(watched, event);
    }

private:
    OrganizerTab &m_tab;
    QElapsedTimer &m_clock;
};

// Starts clock, calls begin, then runs the event loop until done (asked at every tick with the
// milliseconds since begin) holds, or ten minutes have passed.
Stalls run_until(QElapsedTimer &clock, const std::function<void()> &begin, const std::function<bool(double)> &done)
{
    Stalls stalls;
    QEventLoop loop;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    qint64 last_tick = 0;
    double last_tick_cpu = thread_cpu_ms();
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const double gap = double(now - last_tick) / 1e6;
        const double cpu = thread_cpu_ms();
        if (gap > stalls.longest_ms) {
            stalls.longest_ms = gap;
            stalls.longest_cpu_ms = cpu - last_tick_cpu;
            g_stall_events = g_gap_events;
        }
        g_gap_events.clear();
        last_tick = now;
        last_tick_cpu = cpu;
        if (done(double(now) / 1e6) || now > 600'000'000'000LL)
            loop.quit();
    });
    ticker.start();
    g_slowest = {};
    g_gap_events.clear();
    g_stall_events.clear();
    clock.start();
    begin();
    loop.exec();
    stalls.slowest = g_slowest;
    stalls.events = g_stall_events;
    std::sort(stalls.events.begin(), stalls.events.end(),
              [](const EventShare &a, const EventShare &b) { return a.ms > b.ms; });
    return stalls;
}

void print_stalls(const Stalls &stalls)
{
    std::printf("      slowest event %6.1f ms: type %d to %s\n", stalls.slowest.ms, stalls.slowest.type,
                qPrintable(stalls.slowest.receiver));
    constexpr std::size_t SHOWN_SHARES = 5;
    for (std::size_t i = 0; i < std::min(SHOWN_SHARES, stalls.events.size()); ++i) {
        const EventShare &share = stalls.events[i];
        std::printf("      in that stall %6.1f ms (%5.1f ms on the processor): %d x %s\n", share.ms, share.cpu_ms,
                    share.count, qPrintable(share.what));
    }
}

// Fills the tab with folder and reports the figures. With leave_to, the tab then shows that folder
// instead, and the stalls of letting go of the full grid are printed.
Figures measure(SettingsStore &store, const QString &folder, int files, const QString &picture = {},
                const QString &leave_to = {})
{
    OrganizerTab tab(store);
    tab.resize(1366, 768);
    tab.show();
    // The page's own first layout and paint (styles, fonts, icons) belong to opening the tab, not to
    // filling the grid: let them happen before the clock starts.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < SETTLE_MS)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    QElapsedTimer clock;
    PaintWatch watch(tab, clock);
    tab.grid_host()->installEventFilter(&watch);
    Figures figures;
    figures.stalls = run_until(
        clock, [&] { tab.show_folder(folder); },
        [&](double now) {
            if (figures.settled_ms < 0 && tab.settled_cells() == files && !tab.busy())
                figures.settled_ms = now;
            return figures.settled_ms >= 0 && watch.first_paint;
        });
    figures.first_paint_ms = watch.first_paint.value_or(-1);
    if (!picture.isEmpty()) {
        tab.select_file(0);
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        tab.grab().save(picture);
    }
    if (!leave_to.isEmpty()) {
        figures.leave = run_until(
            clock, [&] { tab.show_folder(leave_to); },
            [&](double now) {
                figures.left_ms = now;
                return !tab.busy();
            });
    }
    return figures;
}

void print(const char *label, const Figures &f)
{
    std::printf("%-5s first paint %8.1f ms   all settled %9.1f ms   longest GUI stall %6.1f ms (%.1f ms on the "
                "processor)\n",
                label, f.first_paint_ms, f.settled_ms, f.stalls.longest_ms, f.stalls.longest_cpu_ms);
    print_stalls(f.stalls);
    if (f.leave) {
        std::printf("leave                         all settled %9.1f ms   longest GUI stall %6.1f ms (%.1f ms on the "
                    "processor)\n",
                    f.left_ms, f.leave->longest_ms, f.leave->longest_cpu_ms);
        print_stalls(*f.leave);
    }
}

// Mean milliseconds of fn(i) over count calls, one after another.
double mean_ms(int count, const std::function<void(int)> &fn)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i)
        fn(i);
    return double(timer.nsecsElapsed()) / 1e6 / count;
}

// The cold run's work, one piece at a time, on copies the cache has not seen.
void print_cost_breakdown(test::TempInstall &install, const QString &clip, const QString &image, int clips, int images)
{
    constexpr int SAMPLES = 10;
    const QString folder = install.path(u"breakdown"_s);
    QDir().mkpath(folder);
    QStringList copies;
    for (int i = 0; i < SAMPLES; ++i) {
        copies.append(folder + u"/copy_%1.mp4"_s.arg(i));
        QFile::copy(clip, copies.last());
    }
    double duration = 0;
    const double probe =
        mean_ms(SAMPLES, [&](int i) { duration = organizer::examine_file(copies[i], {}).facts.duration; });
    const double extract =
        mean_ms(SAMPLES, [&](int i) { organizer::generate_video_thumbnail(copies[i], nullptr, duration); });
    const QSize box(organizer::THUMBNAIL_SIZE, organizer::THUMBNAIL_SIZE);
    const double decode = mean_ms(SAMPLES, [&](int) { organizer::load_image_fit(image, box); });
    const double full_decode = mean_ms(SAMPLES, [&](int) {
        const QImage fitted = QImageReader(image).read().scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        Q_UNUSED(fitted);
    });
    const int places = OrganizerTab::max_parallel_jobs();
    std::printf("where it goes  probe %.1f ms x %d   thumbnail %.1f ms x %d   JPEG at cell size %.1f ms x %d "
                "(full size and scaled: %.1f ms)\n",
                probe, clips, extract, clips, decode, images, full_decode);
    const double total = probe * clips + extract * clips + decode * images;
    std::printf("              together %.0f ms one at a time: probing %.0f%%, extraction %.0f%%, decoding %.0f%%; "
                "%d at a time: about %.0f ms\n",
                total, 100 * probe * clips / total, 100 * extract * clips / total, 100 * decode * images / total,
                places, total / places);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TimingApplication app(argc, argv);
    apply_theme(app);
    const int clips = argc > 1 ? std::atoi(argv[1]) : 200;
    const int images = argc > 2 ? std::atoi(argv[2]) : 100;
    const QString picture = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();

    test::TempInstall install;
    SettingsStore store;
    const QString folder = install.path(u"media"_s);
    QDir().mkpath(folder);

    // One short clip and one photo-sized JPEG, copied under distinct names: each copy is its own
    // file to classify and to thumbnail, and building the folder stays quick.
    const QString clip = test::make_clip(install.path(u"source.mp4"_s), {.seconds = 2.0, .width = 640, .height = 360});
    QImage photo(1920, 1080, QImage::Format_RGB32);
    {
        QPainter painter(&photo);
        QLinearGradient gradient(0, 0, 1920, 1080);
        gradient.setColorAt(0, Qt::darkBlue);
        gradient.setColorAt(1, Qt::yellow);
        painter.fillRect(photo.rect(), gradient);
    }
    const QString image = install.path(u"source.jpg"_s);
    photo.save(image, "JPEG", 85);
    for (int i = 0; i < clips; ++i)
        QFile::copy(clip, folder + u"/clip_%1.mp4"_s.arg(i, 3, 10, QChar(u'0')));
    for (int i = 0; i < images; ++i)
        QFile::copy(image, folder + u"/image_%1.jpg"_s.arg(i, 3, 10, QChar(u'0')));
    int files = clips + images;
    if (!picture.isEmpty()) {
        for (const QString &name : {u"notes.txt"_s, u"read me.md"_s}) {
            QFile text(folder + u'/' + name);
            if (text.open(QIODevice::WriteOnly))
                text.write("Shot list\n");
            ++files;
        }
    }
    std::printf("%d files (%d clips of 2 s at 640x360, %d JPEG images of 1920x1080)\n", files, clips, images);

    const QString elsewhere = install.path(u"elsewhere"_s);
    QDir().mkpath(elsewhere);
    print("cold", measure(store, folder, files));
    print("warm", measure(store, folder, files, picture, elsewhere));
    print_cost_breakdown(install, clip, image, clips, images);
    // Let job threads of the closed tabs end before the temporary installation goes.
    while (running_job_count() > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return 0;
}
