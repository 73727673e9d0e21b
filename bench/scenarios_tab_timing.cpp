// How the Scenarios tab copes with a large image folder: a temporary installation gets a folder of
// photo-sized JPEGs and a Scenarios tab adds it through its folder button. Reported:
//   first thumbnail  from the click to the first thumbnail showing its picture
//   all thumbnails   until every thumbnail shows its picture
//   longest stall    the longest time the GUI thread did not get back to its event loop meanwhile (a
//                    1 ms timer notes every gap between two of its ticks)
//
// Usage (builds nothing else):
//   cmake --build build --target scenarios_tab_timing
//   QT_QPA_PLATFORM=offscreen build/bench/scenarios_tab_timing [photos=200] [picture.png]
// With a picture path, three events (one of them dependent) are added and the themed tab is saved there;
// on a real display (Xvfb) the window is left shown for a few seconds for a screen grab.

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/resources.h"
#include "quorrin/engine/scenarios/scenario_editor.h"
#include "quorrin/gui/shell/theme.h"
#include "quorrin/gui/tabs/scenarios/image_thumb.h"
#include "quorrin/gui/tabs/scenarios/scenarios.h"
#include "quorrin/gui/widgets/widgets.h"

#include "support/gui/gui_support.h"
#include "support/temp_install.h"
#include "support/test_paths.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace quorrin;
using namespace Qt::StringLiterals;

namespace {

struct Figures {
    double first_ms = -1;
    double all_ms = -1;
    double longest_stall_ms = 0;
};

int shown(const ScenariosTab &tab)
{
    const QList<ImageThumb *> thumbs = tab.thumbnails();
    return int(std::count_if(thumbs.begin(), thumbs.end(), [](const ImageThumb *t) { return t->has_image(); }));
}

Figures measure(ScenariosTab &tab, const QString &folder, int photos)
{
    Figures figures;
    QElapsedTimer clock;
    QEventLoop loop;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    qint64 last_tick = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        figures.longest_stall_ms = std::max(figures.longest_stall_ms, double(now - last_tick) / 1e6);
        last_tick = now;
        const int done = shown(tab);
        if (figures.first_ms < 0 && done > 0)
            figures.first_ms = double(now) / 1e6;
        if (done == photos || now > 600'000'000'000LL) {
            figures.all_ms = double(now) / 1e6;
            loop.quit();
        }
    });
    FileDialog::set_next_answer(folder);
    ticker.start();
    clock.start();
    // The click runs inside the loop, so the stall it causes (listing, building the thumbnails) counts.
    QTimer::singleShot(0, &tab, [&] { tab.findChild<QPushButton *>(u"add_image_folder"_s)->click(); });
    loop.exec();
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int photos = argc > 1 ? std::atoi(argv[1]) : 200;
    const QString picture = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();

    test::TempInstall install;
    test::copy_built_assets();
    apply_theme(app);
    const QString workflow = ResourceLocator().comfyui_workflows_dir() + u"/qrn w22 i2v.json"_s;
    test::write_file(
        workflow, test::read_file(QStringLiteral(QRN_SOURCE_DIR "/assets/install/comfyui/workflows/qrn w22 i2v.json")));
    SettingsStore store;

    // One 12-megapixel JPEG copied under distinct names: each copy is decoded on its own.
    QImage photo(4000, 3000, QImage::Format_RGB32);
    {
        QPainter painter(&photo);
        QLinearGradient gradient(0, 0, 4000, 3000);
        gradient.setColorAt(0, QColor(20, 30, 90));
        gradient.setColorAt(0.5, QColor(200, 90, 160));
        gradient.setColorAt(1, QColor(250, 220, 80));
        painter.fillRect(photo.rect(), gradient);
    }
    const QString source = install.path(u"source.jpg"_s);
    photo.save(source, "JPEG", 88);
    const QString folder = install.path(u"photos"_s);
    QDir().mkpath(folder);
    for (int i = 0; i < photos; ++i)
        QFile::copy(source, folder + u"/photo_%1.jpg"_s.arg(i, 3, 10, QChar(u'0')));
    std::printf("%d JPEG photos of 4000x3000\n", photos);

    ScenariosTab tab(store);
    tab.resize(1366, 768);
    tab.show();
    QCoreApplication::processEvents();
    QTest::qWaitFor([&tab] { return !tab.discovering_workflows(); });
    const Figures f = measure(tab, folder, photos);
    std::printf("first thumbnail %8.1f ms   all thumbnails %9.1f ms   longest GUI stall %6.1f ms\n", f.first_ms,
                f.all_ms, f.longest_stall_ms);

    if (!picture.isEmpty()) {
        const QStringList images = list_scenario_images({folder});
        tab.add_event_from_image(images.value(0));
        tab.add_event_from_image(images.value(1));
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        tab.add_previous_last_frame_event(tab.project().events.at(0).id);
        for (int i = 0; i < 50; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        tab.grab().save(picture);
        if (qEnvironmentVariable("QT_QPA_PLATFORM") != u"offscreen"_s) {
            QTimer::singleShot(6000, &app, &QApplication::quit);
            app.exec();
        }
    }
    // Let job threads end before the temporary installation goes.
    while (running_job_count() > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return 0;
}
