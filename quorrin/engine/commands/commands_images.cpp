#include "quorrin/engine/commands/command_tables.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/image/image_effects.h"
#include "quorrin/engine/image/image_io.h"

#include <QFileInfo>
#include <QImage>

#include <limits>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

QString existing_input(const ordered_json &params)
{
    const QString input = param_path(params, "input_path");
    if (input.isEmpty() || !QFileInfo(input).isFile())
        throw Error("Input file not found: " + display_path(input));
    return input;
}

int whole_number_in_range(const ordered_json &params, const std::string &name)
{
    const long long value = param_whole_number(params, name);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        throw Error("Value out of range for " + name + ": " + std::to_string(value));
    return int(value);
}

// Each effect of EFFECT_RANGES is read from the parameter of its own name (absent: 0), beyond the two
// paths the row lists.
CommandResult apply(const CommandContext &context, const ordered_json &params)
{
    const QString input = existing_input(params);
    const QString output = param_path(params, "output_path");
    EffectValues values;
    for (const EffectRange &row : EFFECT_RANGES)
        values.value(row.key) = param_decimal(params, std::string(row.key));
    apply_effects(input, output, values);
    CommandResult r = context.ok("Image effect output: " + display_path(output));
    r.output_files.push_back(display_path(output));
    return r;
}

CommandResult crop(const CommandContext &context, const ordered_json &params)
{
    const QString input = existing_input(params);
    const QString output = param_path(params, "output_path");
    const int x = whole_number_in_range(params, "x");
    const int y = whole_number_in_range(params, "y");
    const int width = whole_number_in_range(params, "width");
    const int height = whole_number_in_range(params, "height");
    if (width <= 0 || height <= 0)
        throw Error("The crop width and height must be at least 1 pixel.");

    // The output's folder is the caller's responsibility here; it is not created.
    const QString folder = QFileInfo(output).absolutePath();
    if (!QFileInfo(folder).isDir())
        throw Error("Output folder not found: " + display_path(folder));

    const QImage source = read_first_frame(input);
    // copy() keeps the pixel format and fills whatever lies outside the image with zero bytes: black,
    // or fully transparent where the format has alpha.
    const QImage cropped = source.copy(x, y, width, height);
    if (cropped.isNull())
        throw Error(u"Could not allocate a %1 x %2 pixel image."_s.arg(width).arg(height));
    // Qt reads grey + alpha as ARGB; written as it is, the crop would come back as RGBA.
    if (is_grey_alpha_png(input) && qstrcmp(require_writer_format(output), "png") == 0)
        write_grey_alpha_png(cropped, output);
    else
        write_image(cropped, output);

    CommandResult r = context.ok("Cropped image output: " + display_path(output));
    r.output_files.push_back(display_path(output));
    return r;
}

} // namespace

std::vector<CommandSpec> image_commands()
{
    return {
        {.section = "image_effect",
         .action = "apply",
         .parameters = {{.name = "input_path", .required = true}, {.name = "output_path", .required = true}},
         .modifies_files = true,
         .handler = apply},
        {.section = "cropper",
         .action = "crop",
         .parameters = {{.name = "input_path", .required = true},
                        {.name = "output_path", .required = true},
                        {.name = "x", .required = true},
                        {.name = "y", .required = true},
                        {.name = "width", .required = true},
                        {.name = "height", .required = true}},
         .modifies_files = true,
         .handler = crop},
    };
}

} // namespace quorrin
