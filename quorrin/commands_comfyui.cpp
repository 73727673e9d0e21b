/*
 * Answers every comfyui action with a failure result naming the group and action, whatever the
 * arguments hold.
 */
#include "quorrin/commands.h"

#include "quorrin/errors.h"

namespace quorrin {

CommandResult handle_comfyui_command(SettingsStore &, const std::string &action, const ordered_json &)
{
    return CommandResult::failure("comfyui", action, "The comfyui commands are not available in this build.");
}

} // namespace quorrin
