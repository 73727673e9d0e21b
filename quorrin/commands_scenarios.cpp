/*
 * Turns every scenarios action into a failure result, leaving the settings store and arguments
 * unread.
 */
#include "quorrin/commands.h"

namespace quorrin {

CommandResult handle_scenarios_command(SettingsStore &, const std::string &action, const ordered_json &)
{
    return CommandResult::failure("scenarios", action, "The scenarios commands are not available in this build.");
}

} // namespace quorrin
