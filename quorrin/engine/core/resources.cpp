/*
 * Builds asset, output and tool paths by appending fixed suffixes to the folders that paths()
 * returns, so a layout replaced through set_paths_for_testing() shows up in the next call. The
 * methods chain: an icon file is built on its folder method, which is built on assets_dir. Only
 * the openpose_3d entry page and the two tools look at the disk before answering.
 */
#include "quorrin/engine/core/resources.h"

#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/platform/system.h"

#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace quorrin {

QString ResourceLocator::icon_originals_dir() const
{
    return paths().assets_dir + u"/icons/originals"_s;
}
QString ResourceLocator::icon_15px_dir() const
{
    return paths().assets_dir + u"/icons/15px"_s;
}
QString ResourceLocator::icon_25px_dir() const
{
    return paths().assets_dir + u"/icons/25px"_s;
}
// The name is appended as given, with no extension added; an empty name yields the folder path
// with a trailing slash.
QString ResourceLocator::icon_15px(const QString &name) const
{
    return icon_15px_dir() + u'/' + name;
}
QString ResourceLocator::icon_25px(const QString &name) const
{
    return icon_25px_dir() + u'/' + name;
}
QString ResourceLocator::splash_dir() const
{
    return paths().assets_dir + u"/splash"_s;
}
QString ResourceLocator::splash_image() const
{
    return splash_dir() + u"/quorrin-splash.png"_s;
}
QString ResourceLocator::overlays_dir() const
{
    return paths().assets_dir + u"/overlays"_s;
}
QString ResourceLocator::openpose_3d_dir() const
{
    return paths().assets_dir + u"/openpose_3d"_s;
}

// Only the upstream page is tested; the fallback is returned even when it is missing too.
QString ResourceLocator::openpose_3d_entrypoint() const
{
    const QString upstream = openpose_3d_dir() + u"/upstream_v0.1.23/index.html"_s;
    return QFileInfo::exists(upstream) ? upstream : openpose_3d_dir() + u"/index.html"_s;
}

QString ResourceLocator::openpose_3d_output_dir() const
{
    return paths().output_dir + u"/openpose_3d"_s;
}
QString ResourceLocator::openpose_3d_saved_poses_dir() const
{
    return paths().saved_poses_dir + u"/openpose_3d"_s;
}
QString ResourceLocator::comfyui_assets_dir() const
{
    return paths().assets_dir + u"/comfyui"_s;
}
QString ResourceLocator::comfyui_workflows_dir() const
{
    return comfyui_assets_dir() + u"/workflows"_s;
}
QString ResourceLocator::comfyui_loras_dir() const
{
    return comfyui_assets_dir() + u"/loras"_s;
}

// isFile() rejects a folder that happens to bear the tool's name. The bare name is returned
// untested, so a result does not prove that the tool is installed.
QString locate_tool(const QString &bundled_path, const QString &system_candidate, const QString &bare_name)
{
    if (QFileInfo(bundled_path).isFile())
        return bundled_path;
    if (!system_candidate.isEmpty() && QFileInfo(system_candidate).isFile())
        return system_candidate;
    return bare_name;
}

QString ResourceLocator::ffmpeg() const
{
    // Elsewhere than on Windows the candidate is empty, so a missing bundled tool gives "ffmpeg"
    // straight away.
    return locate_tool(paths().ffmpeg_path, platform::is_windows() ? u"C:/ffmpeg/bin/ffmpeg.exe"_s : QString(),
                       u"ffmpeg"_s);
}

QString ResourceLocator::ffprobe() const
{
    return locate_tool(paths().ffprobe_path, platform::is_windows() ? u"C:/ffmpeg/bin/ffprobe.exe"_s : QString(),
                       u"ffprobe"_s);
}

} // namespace quorrin
