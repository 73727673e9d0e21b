/*
 * Test media is prepared on disk here: one function has ffmpeg render a synthetic clip, the other
 * replaces the current installation's ffmpeg or ffprobe with a helper program. Both create the
 * target folder first and return the path written.
 */
#include "support/clips.h"

#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/media/media.h"
#include "quorrin/engine/platform/system.h"
#include "support/temp_install.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace quorrin::test {

QString make_clip(const QString &path, const ClipSpec &spec)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Fixed notation with three decimals, so 0.5 becomes "0.500" and a tiny value never turns into
    // an exponent.
    const QString seconds = QString::number(spec.seconds, 'f', 3);
    QStringList inputs;
    QStringList codecs;
    if (spec.video) {
        inputs
            << u"-f"_s << u"lavfi"_s << u"-i"_s
            << u"testsrc=size=%1x%2:rate=%3:duration=%4"_s.arg(spec.width).arg(spec.height).arg(spec.fps).arg(seconds);
        codecs << u"-c:v"_s << u"libx264"_s << u"-preset"_s << u"ultrafast"_s << u"-pix_fmt"_s << u"yuv420p"_s;
    }
    if (spec.audio) {
        inputs << u"-f"_s << u"lavfi"_s << u"-i"_s
               << u"sine=frequency=440:sample_rate=44100:duration=%1"_s.arg(seconds);
        codecs << u"-c:a"_s << u"aac"_s;
    }
    // ffmpeg applies options to the next file named, so inputs come first and codecs stand
    // directly before the output.
    run_process(ffmpeg_args("-v", "error", "-y", inputs, codecs, path));
    return path;
}

QString install_fake_tool(const QString &name)
{
    // Every name other than "ffprobe" selects the ffmpeg path.
    const QString target = name == u"ffprobe"_s ? paths().ffprobe_path : paths().ffmpeg_path;
    QDir().mkpath(QFileInfo(target).absolutePath());
    // QFile::copy refuses to overwrite, so an earlier tool has to go first.
    QFile::remove(target);
    // QFile::copy keeps the executable permission of the source.
    const QString source = test_tool(platform::is_windows() ? u"fake_process.exe"_s : u"fake_process"_s);
    if (!QFile::copy(source, target))
        throw std::runtime_error("could not install the fake " + name.toStdString());
    return target;
}

} // namespace quorrin::test
