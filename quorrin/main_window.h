#pragma once

#include <QMainWindow>

#include <spdlog/logger.h>

#include <memory>

namespace quorrin {

class SettingsStore;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(SettingsStore &store, std::shared_ptr<spdlog::logger> logger, QWidget *parent = nullptr);

private:
    SettingsStore &m_store;
    std::shared_ptr<spdlog::logger> m_logger;
};

} // namespace quorrin
