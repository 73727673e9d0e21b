#include "quorrin/main_window.h"

#include "quorrin/config.h"
#include "quorrin/paths.h"

namespace quorrin {

MainWindow::MainWindow(SettingsStore &store, std::shared_ptr<spdlog::logger> logger, QWidget *parent)
    : QMainWindow(parent), m_store(store), m_logger(std::move(logger))
{
    setWindowTitle(QString::fromUtf8(APP_NAME) + QStringLiteral(" ") + QString::fromUtf8(APP_VERSION));
    resize(1280, 900);
}

} // namespace quorrin
