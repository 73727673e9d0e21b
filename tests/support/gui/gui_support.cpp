#include "support/gui/gui_support.h"

#include "quorrin/engine/core/paths.h"
#include "quorrin/gui/shell/main_window.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <spdlog/sinks/null_sink.h>

using namespace Qt::StringLiterals;

namespace quorrin::test {

std::unique_ptr<MainWindow> window_with_only(SettingsStore &store, std::string_view tab_id)
{
    for (const TabSpec &spec : TAB_SPECS) {
        if (spec.tab_id != tab_id)
            override_tab_factory(spec.tab_id, nullptr);
    }
    auto logger = std::make_shared<spdlog::logger>("test.window", std::make_shared<spdlog::sinks::null_sink_mt>());
    auto window = std::make_unique<MainWindow>(store, std::move(logger));
    window->hide_splash();
    return window;
}

void copy_built_assets()
{
    const QString built = QFileInfo(QStringLiteral(QRN_APP_EXECUTABLE)).absolutePath() + u"/assets"_s;
    QDirIterator it(built, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = paths().assets_dir + source.mid(built.size());
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile::remove(target);
        QFile::copy(source, target);
    }
}

} // namespace quorrin::test
