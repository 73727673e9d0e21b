/*
 * Rejects every encode_merge action with a failure result that carries the action back to the
 * caller.
 */
#include "quorrin/commands.h"

namespace quorrin {

CommandResult handle_encode_merge_command(SettingsStore &, const std::string &action, const ordered_json &)
{
    return CommandResult::failure("encode_merge", action,
                                  "The encode_merge commands are not available in this build.");
}

} // namespace quorrin
