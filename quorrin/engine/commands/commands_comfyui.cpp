#include "quorrin/engine/commands/commands.h"

#include "quorrin/engine/comfyui/comfyui_client.h"
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/text.h"

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

CommandResult status_result(const std::string &action, const ComfyUIStatus &status)
{
    CommandResult r = status.reachable ? CommandResult::ok("comfyui", action, u8(status.message))
                                       : CommandResult::failure("comfyui", action, u8(status.message));
    r.data = status.to_json();
    return r;
}

} // namespace

CommandResult handle_comfyui_command(SettingsStore &store, const std::string &action, const ordered_json &)
{
    QString url = store.get_string(keys::settings::COMFYUI_API_URL);
    if (url.trimmed().isEmpty())
        url = QString::fromLatin1(DEFAULT_COMFYUI_URL);
    const ComfyUIClient client(url);

    if (action == "status")
        return status_result(action, client.status());
    if (action == "start") {
        // Command mode has no log pane; the client's lines still reach the session log.
        const QString starter = store.get_string(keys::settings::COMFYUI_STARTER_APP);
        return status_result(action, client.start_if_needed(starter.trimmed()));
    }
    if (action == "scan_resources") {
        return CommandResult::failure("comfyui", action,
                                      "The ComfyUI resource scan is not available in this build yet.");
    }
    return CommandResult::failure("comfyui", action, "Unknown command.");
}

} // namespace quorrin
