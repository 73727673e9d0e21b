/*
 * Rejects every image_effect and cropper action without reading its arguments; each handler
 * reports its own group name, so the caller can tell the two apart.
 */
#include "quorrin/commands.h"

namespace quorrin {

CommandResult handle_image_effect_command(const std::string &action, const ordered_json &)
{
    return CommandResult::failure("image_effect", action,
                                  "The image_effect commands are not available in this build.");
}

CommandResult handle_cropper_command(const std::string &action, const ordered_json &)
{
    return CommandResult::failure("cropper", action, "The cropper commands are not available in this build.");
}

} // namespace quorrin
