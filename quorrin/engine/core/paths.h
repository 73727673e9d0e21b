#pragma once

#include "quorrin/engine/core/version.h"

#include <QString>

#include <optional>

namespace quorrin {

inline constexpr auto APP_ORGANIZATION = "Orvask Publishing";
inline constexpr auto LAUNCHER_READY_EVENT = "Local\\QuorrinReady";
inline constexpr auto RESOURCES_FOLDER_NAME = "QRN resources";

// Inputs of the root rules. Every field left empty falls back to the running process: its executable
// path, whether it runs as the installed executable, and the QRN_APP_ROOT variable.
struct RootInputs {
    std::optional<QString> executable;
    std::optional<bool> installed;
    std::optional<QString> root_override;
};

// The running program's absolute path (platform layer).
QString executable_path();
// True when the executable is the application itself ("Quorrin-App", any letter case, with or without
// ".exe"). Test programs and tools linking the engine are not installed and use the development root.
bool running_installed(const QString &executable);

QString app_root(const RootInputs &in = {});
QString resources_dir(const RootInputs &in = {});
// Resources folder of the bootstrap, which honours the override even when the executable sits in a
// "QRN resources" folder of another root (see the bootstrap log location).
QString bootstrap_resources_dir(const RootInputs &in = {});

// Every folder and fixed file of the layout, absolute, with '/' separators.
struct Paths {
    QString app_root;
    QString resources_dir;
    QString src_dir;
    QString assets_dir;
    QString config_dir;
    QString log_dir;
    QString bin_dir;
    QString build_dir;
    QString output_dir;
    QString organizer_cache_dir;
    QString saved_poses_dir;
    QString scenarios_dir;
    QString scenario_runs_dir;
    QString settings_path;
    QString dev_mode_marker_path;
    QString ffmpeg_path;
    QString ffprobe_path;

    static Paths for_root(const QString &app_root, const QString &resources_dir);
};

// The layout of this process, computed once on first use from the environment and executable path
// at that moment; later changes of QRN_APP_ROOT have no effect.
const Paths &paths();

// Replaces the process layout (tests point it at a temporary installation). Not thread-safe: call
// it before any other thread uses paths().
void set_paths_for_testing(const Paths &layout);

// Creates the folder tree in its fixed order, with missing parents. Throws Error when a folder
// cannot be created.
void ensure_resource_dirs();

// Development mode (the window shows its development-only tabs, the Scenarios tab) is on while the
// marker file dev_mode_marker_path exists, whatever it holds; the window reads it once, at start.
// set_development_mode creates the marker (empty, with its folder) or removes it; throws Error with
// the file and the reason when that fails.
bool development_mode_marker_exists();
void set_development_mode(bool on);

// Window mode only: sets the launcher's ready event when the launcher started this process.
// Operating-system failures are ignored.
void signal_launcher_ready();

} // namespace quorrin
