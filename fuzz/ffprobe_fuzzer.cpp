// ffprobe's JSON answer for a file the user chose: any file yields some answer, and the answer is
// either refused with a MediaError or read into a usable VideoInfo.
#include "fuzz/fuzz_support.h"

#include "quorrin/engine/media/media.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quorrin;
    fuzz::scratch_root();
    const QString path = QStringLiteral("clip.mp4");
    try {
        const ordered_json doc =
            media_detail::parse_ffprobe_output(QString::fromUtf8(fuzz::bytes_of(data, size)), path);
        const VideoInfo info = media_detail::video_info_from_probe(doc, path);
        // Callers compute frame positions and sizes from these without further checks.
        fuzz::require(info.total_frames >= 1 && std::isfinite(info.fps) && info.fps >= 0 &&
                          std::isfinite(info.duration) && info.duration >= 0 && info.width >= 0 && info.height >= 0,
                      "a video info holds usable numbers");
    } catch (const MediaError &) {
    }
    return 0;
}
