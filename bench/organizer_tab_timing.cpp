// How the Organizer tab copes with a large folder: a temporary installation gets a folder of short
// clips and JPEG images, and an Organizer tab shows it twice, first with an empty thumbnail cache
// (cold) and then with every thumbnail cached (warm). Reported for each run:
//   first paint     from the call that shows the folder to the first paint of the grid with names
//   all settled     until every cell shows its final picture (images, video thumbnails) and no job
//                   of the folder is left
//   longest stall   the longest time the GUI thread did not get back to its event loop while the
//                   folder filled (a 1 ms timer notes every gap between two of its ticks)
//   slowest event   the longest single event handled meanwhile, with its type and receiver
//
// Usage (builds nothing else, takes a minute or two cold):
//   cmake --build build --target organizer_tab_timing
//   QT_QPA_PLATFORM=offscreen build/bench/organizer_tab_timing [clips=200] [images=100] [picture.png]
// With a picture path, the themed tab is saved there after the warm run, one clip selected.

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
#include <QLinearGradient>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <optional>

using namespace quorrin;
using namespace Qt::StringLiterals;

namespace {

// The slowest event the GUI thread dispatched from its event loop (not counting events sent inside
// another's handling), to tell which step of filling the grid a stall belongs to.
struct SlowestEvent {
    double ms = 0;
    QString receiver;
    int type = 0;
};
SlowestEvent g_slowest;

class TimingApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override
    {
        if (m_depth > 0)
            return nested(receiver, event);
        QElapsedTimer timer;
        timer.start();
        const QString name =
            QString::fromLatin1(receiver->metaObject()->className()) + u" \""_s + receiver->objectName() + u'"';
        const int type = int(event->type());
        const bool handled = nested(receiver, event);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (ms > g_slowest.ms)
            g_slowest = {ms, name, type};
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

struct Figures {
    double first_paint_ms = -1;
    double settled_ms = -1;
    double longest_stall_ms = 0;
    SlowestEvent slowest;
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

Figures measure(SettingsStore &store, const QString &folder, int files, const QString &picture = {})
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
    QEventLoop loop;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    qint64 last_tick = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        figures.longest_stall_ms = std::max(figures.longest_stall_ms, double(now - last_tick) / 1e6);
        last_tick = now;
        if (figures.settled_ms < 0 && tab.settled_cells() == files && !tab.busy())
            figures.settled_ms = double(now) / 1e6;
        if ((figures.settled_ms >= 0 && watch.first_paint) || now > 600'000'000'000LL)
            loop.quit();
    });
    ticker.start();
    g_slowest = {};
    clock.start();
    tab.show_folder(folder);
    loop.exec();
    figures.first_paint_ms = watch.first_paint.value_or(-1);
    figures.slowest = g_slowest;
    if (!picture.isEmpty()) {
        tab.select_file(0);
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        tab.grab().save(picture);
    }
    return figures;
}

void print(const char *label, const Figures &f)
{
    std::printf("%-5s first paint %8.1f ms   all settled %9.1f ms   longest GUI stall %6.1f ms\n", label,
                f.first_paint_ms, f.settled_ms, f.longest_stall_ms);
    std::printf("      slowest event %6.1f ms: type %d to %s\n", f.slowest.ms, f.slowest.type,
                qPrintable(f.slowest.receiver));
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
    const int files = clips + images;
    std::printf("%d files (%d clips of 2 s at 640x360, %d JPEG images of 1920x1080)\n", files, clips, images);

    print("cold", measure(store, folder, files));
    print("warm", measure(store, folder, files, picture));
    // Let job threads of the closed tabs end before the temporary installation goes.
    while (running_job_count() > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return 0;
}
