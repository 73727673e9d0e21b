#pragma once

#include <QString>

namespace quorrin {

// Names every shipped asset, tool and output folder. Stateless: every answer is computed from the
// folder layout on each call, so any number of instances may be used from any thread. Answers are
// paths whether or not the file exists, except where an existence test is documented.
class ResourceLocator {
public:
    QString icon_originals_dir() const;
    QString icon_15px_dir() const;
    QString icon_25px_dir() const;
    QString icon_15px(const QString &name) const;
    QString icon_25px(const QString &name) const;
    QString splash_dir() const;
    QString splash_image() const;
    QString overlays_dir() const;
    QString openpose_3d_dir() const;
    // The "upstream_v0.1.23" page as soon as it exists, else the folder's own index.html.
    QString openpose_3d_entrypoint() const;
    QString openpose_3d_output_dir() const;
    QString openpose_3d_saved_poses_dir() const;
    QString comfyui_assets_dir() const;
    QString comfyui_workflows_dir() const;
    QString comfyui_loras_dir() const;
    // The first existing of the bundled tool and (on Windows) C:\ffmpeg\bin, else the bare program
    // name for the system's executable search path.
    QString ffmpeg() const;
    QString ffprobe() const;
};

// The tool chain rule on its own, so it can be checked for either operating system.
QString locate_tool(const QString &bundled_path, const QString &system_candidate, const QString &bare_name);

} // namespace quorrin
