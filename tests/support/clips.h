#pragma once

#include <QString>

namespace quorrin::test {

// A tiny clip made from ffmpeg's built-in test sources: the colour-bar pattern "testsrc" for video
// and a 440 Hz "sine" for audio. Small sizes and fractions of a second keep every test fast.
struct ClipSpec {
    double seconds = 0.5;
    int width = 64;
    int height = 64;
    int fps = 24;
    bool video = true;
    bool audio = false;
};

// Writes the clip to path (the container follows the extension: ".mp4" H.264/AAC, ".m4a" for audio
// alone, anything ffmpeg knows) with the ffmpeg that tool_path() finds now, so call it before a test
// puts a stand-in ffmpeg into a temporary installation. Returns path; throws on failure.
QString make_clip(const QString &path, const ClipSpec &spec = {});

} // namespace quorrin::test

namespace quorrin::test {

// Puts the fake_process helper where ResourceLocator looks for the bundled tool ("ffmpeg" or
// "ffprobe") of the current layout, normally a TempInstall. Its behaviour then follows the
// QRN_FAKE_PROCESS variable (see tests/support/tools/fake_process.cpp); "args:FILE" records the exact
// argument list a caller passed. Returns the installed path.
QString install_fake_tool(const QString &name);

} // namespace quorrin::test
