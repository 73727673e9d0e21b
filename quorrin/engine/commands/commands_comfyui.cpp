#include "quorrin/engine/commands/command_tables.h"

#include "quorrin/engine/comfyui/comfyui_client.h"
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/text.h"

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

CommandResult status_result(const CommandContext &context, const ComfyUIStatus &status)
{
    CommandResult r = status.reachable ? context.ok(u8(status.message)) : context.failure(u8(status.message));
    r.data = status.to_json();
    return r;
}

ComfyUIClient configured_client(SettingsStore &store)
{
    QString url = store.get_string(keys::settings::COMFYUI_API_URL);
    if (url.trimmed().isEmpty())
        url = QString::fromLatin1(DEFAULT_COMFYUI_URL);
    return ComfyUIClient(url);
}

CommandResult status(const CommandContext &context, const ordered_json &)
{
    return status_result(context, configured_client(context.store).status());
}

CommandResult start(const CommandContext &context, const ordered_json &)
{
    const ComfyUIClient client = configured_client(context.store);
    // Command mode has no log pane; the client's lines still reach the session log.
    const QString starter = context.store.get_string(keys::settings::COMFYUI_STARTER_APP);
    return status_result(context, client.start_if_needed(starter.trimmed()));
}

CommandResult scan_resources(const CommandContext &context, const ordered_json &)
{
    return context.failure("The ComfyUI resource scan is not available in this build yet.");
}

} // namespace

std::vector<CommandSpec> comfyui_commands()
{
    return {
        {.section = "comfyui", .action = "status", .handler = status},
        {.section = "comfyui", .action = "start", .long_running = true, .handler = start},
        {.section = "comfyui",
         .action = "scan_resources",
         .parameters = {{.name = "checksum", .default_value = false}},
         .modifies_files = true,
         .long_running = true,
         .handler = scan_resources},
    };
}

} // namespace quorrin
