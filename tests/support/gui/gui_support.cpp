/*
 * Widget tests get their surroundings here: a main window limited to chosen tabs, an offscreen
 * screen of known size, and real artwork in the temporary installation. The first two work through
 * process-wide state, tab factory overrides and QT_QPA_PLATFORM, so they have to be set before the
 * window or the application is created.
 */
#include "support/gui/gui_support.h"

#include "quorrin/engine/core/paths.h"
#include "quorrin/gui/shell/main_window.h"
#include "support/test_paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <spdlog/sinks/null_sink.h>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace quorrin::test {

std::unique_ptr<MainWindow> window_with_only(SettingsStore &store, std::string_view tab_id)
{
    return window_with_tabs(store, {tab_id});
}

std::unique_ptr<MainWindow> window_with_tabs(SettingsStore &store, std::initializer_list<std::string_view> tab_ids)
{
    // A null factory keeps a tab out of the window. The overrides outlast this call, and an id
    // that matches no row is ignored without an error.
    for (const TabSpec &spec : TAB_SPECS) {
        if (std::find(tab_ids.begin(), tab_ids.end(), spec.tab_id) == tab_ids.end())
            override_tab_factory(spec.tab_id, nullptr);
    }
    auto logger = std::make_shared<spdlog::logger>("test.window", std::make_shared<spdlog::sinks::null_sink_mt>());
    auto window = std::make_unique<MainWindow>(store, std::move(logger));
    window->hide_splash();
    return window;
}

OffscreenScreen::OffscreenScreen(int width, int height)
{
    // Only the exact value "offscreen" is extended. Otherwise m_config stays empty and the
    // destructor has nothing to remove.
    if (qEnvironmentVariable("QT_QPA_PLATFORM") != u"offscreen"_s)
        return;
    QTemporaryFile file(QDir::tempPath() + u"/qrn_offscreen_XXXXXX.json"_s);
    // The file must outlive this local object, because Qt reads it only when the application is
    // created; the destructor deletes it.
    file.setAutoRemove(false);
    if (!file.open())
        return;
    file.write(QStringLiteral(R"({"screens": [{"name": "test", "x": 0, "y": 0, "width": %1, "height": %2, )"
                              R"("logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                   .arg(width)
                   .arg(height)
                   .toUtf8());
    m_config = file.fileName();
    // Closing flushes the text to disk before the platform is pointed at the file.
    file.close();
    qputenv("QT_QPA_PLATFORM", (u"offscreen:configfile="_s + m_config).toUtf8());
}

OffscreenScreen::~OffscreenScreen()
{
    if (!m_config.isEmpty())
        QFile::remove(m_config);
}

void copy_built_assets()
{
    const QString built = QFileInfo(QStringLiteral(QRN_APP_EXECUTABLE)).absolutePath() + u"/assets"_s;
    QDirIterator it(built, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        // The remainder keeps its leading slash: with built "/b/assets", "/b/assets/icons/a.png"
        // leaves "/icons/a.png", so subfolders are preserved.
        const QString target = paths().assets_dir + source.mid(built.size());
        QDir().mkpath(QFileInfo(target).absolutePath());
        // QFile::copy does not replace an existing file.
        QFile::remove(target);
        QFile::copy(source, target);
    }
}

} // namespace quorrin::test
