/*
 * Lets command mode query the ComfyUI server, start it when needed, and scan its resources into
 * the settings. Querying and starting share one way to build the client and one way to turn its
 * status into a result; the scan works from the configured root folder instead. Exceptions are not
 * caught here but left to execute_command().
 */
#include "quorrin/engine/commands/command_tables.h"

#include "quorrin/engine/comfyui/comfyui_client.h"
#include "quorrin/engine/comfyui/comfyui_inventory.h"
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/text.h"

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// Reachability alone decides success, so an unreachable server also ends a command set. The status
// data is attached either way.
CommandResult status_result(const CommandContext &context, const ComfyUIStatus &status)
{
    CommandResult r = status.reachable ? context.ok(u8(status.message)) : context.failure(u8(status.message));
    r.data = status.to_json();
    return r;
}

ComfyUIClient configured_client(SettingsStore &store)
{
    QString url = store.get_string(keys::settings::COMFYUI_API_URL);
    // A blank setting would leave the client without an address, so the default stands in for it.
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

// Command mode scans in its own process and takes no resource slot. The two settings are written only
// after the scan completed, so a failed or refused scan leaves the previous inventory in place.
CommandResult scan_resources(const CommandContext &context, const ordered_json &params)
{
    QString model_id = context.store.get_string(keys::settings::SELECTED_WAN22_MODEL);
    if (model_id.isEmpty())
        model_id = QString::fromLatin1(DEFAULT_WAN22_MODEL_ID);
    const InventoryResult inventory =
        scan_comfyui(context.store.get_string(keys::settings::COMFYUI_ROOT),
                     {.checksum = param_truth(params, "checksum"), .model_ids = QStringList{model_id}});
    // Converted once, so the data reported is the value stored.
    const ordered_json value = inventory.to_settings_value();
    context.store.set(keys::settings::RESOURCE_PATHS, value, false);
    context.store.set(keys::settings::LAST_RESOURCE_SCAN, u8(inventory.scanned_at), false);
    // Saved after both values are set, so the inventory goes with its own scan time.
    context.store.save();

    CommandResult r = context.ok("ComfyUI resources scanned.");
    // Warnings do not make the scan a failure.
    for (const QString &warning : inventory.warnings)
        r.warnings.push_back(u8(warning));
    r.data = value;
    return r;
}

} // namespace

std::vector<CommandSpec> comfyui_commands()
{
    // The default of "checksum" only informs the schema document; when absent, param_truth()
    // yields the same false.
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
