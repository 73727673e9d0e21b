// Image files the user points the image tools at: decoded, run through the effects and cropped, the
// result written in each output format (GIF through our own encoder). The first bytes of the input
// choose the extensions, crop rectangle and effect values; the rest is the image file.
#include "fuzz/fuzz_support.h"

#include "quorrin/engine/commands/commands.h"
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/image/image_effects.h"
#include "quorrin/engine/image/image_io.h"

#include <QImageReader>

#include <cstdio>
#include <iterator>

namespace {

// Images larger than this are skipped after decoding: the effects' cost grows with the area, and the
// fuzzer is after faults in the code paths, not in throughput.
constexpr qsizetype MAX_PIXELS = 128 * 128;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quorrin;
    fuzz::scratch_root();
    static const bool configured = [] {
        QImageReader::setAllocationLimit(16); // MB: a header claiming a huge image is refused
        set_effect_thread_limit(1);
        return true;
    }();
    (void)configured;

    QByteArray bytes = fuzz::bytes_of(data, size);
    static const char *const OUTPUT_EXTENSIONS[] = {".png", ".jpg", ".bmp", ".tif", ".gif"};
    const QString input_extension = IMAGE_EXTENSIONS.at(fuzz::take_byte(bytes) % IMAGE_EXTENSIONS.size());
    const char *output_extension = OUTPUT_EXTENSIONS[fuzz::take_byte(bytes) % std::size(OUTPUT_EXTENSIONS)];
    const int x = int8_t(fuzz::take_byte(bytes));
    const int y = int8_t(fuzz::take_byte(bytes));
    const int width = int(fuzz::take_byte(bytes) % 64) - 1; // 0 and -1 are refused by the crop
    const int height = int(fuzz::take_byte(bytes) % 64) - 1;
    EffectValues values;
    for (const EffectRange &row : EFFECT_RANGES)
        values.value(row.key) = row.lower + (row.upper - row.lower) * fuzz::take_byte(bytes) / 255.0;

    const QString input = fuzz::write_input(QStringLiteral("input") + input_extension, bytes);
    QImage image;
    try {
        image = read_first_frame(input);
    } catch (const Error &) {
        return 0;
    }
    if (image.isNull() || qsizetype(image.width()) * image.height() > MAX_PIXELS)
        return 0;

    const QString output = fuzz::scratch_root() + QStringLiteral("/output") + QString::fromLatin1(output_extension);
    const QImage effected = apply_effects_to_image(image, values);
    const bool jpeg = qstrcmp(output_extension, ".jpg") == 0;
    if (!(jpeg && effected.hasAlphaChannel())) // JPEG refuses transparency by design
        write_image(effected, output);

    SettingsStore store;
    ordered_json params = ordered_json::object();
    params["input_path"] = input.toStdString();
    params["output_path"] = output.toStdString();
    params["x"] = x;
    params["y"] = y;
    params["width"] = width;
    params["height"] = height;
    const CommandResult result = execute_command(store, "cropper", "crop", params);
    if (!result.success)
        std::fprintf(stderr, "Crop failed: %s\n", result.message.c_str());
    // Everything of at least one pixel is written, transparency as JPEG excepted.
    const bool refused_alpha = jpeg && image.hasAlphaChannel();
    fuzz::require(result.success == (width > 0 && height > 0 && !refused_alpha),
                  "a crop of at least one pixel succeeds");
    return 0;
}
