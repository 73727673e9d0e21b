// Command sets: {"commands": [{"section", "action", "parameters"}, ...]}. Commands that only touch
// the settings store (in the scratch root) run through execute_command_set; every other command is
// validated only, since running it would start programs or write wherever its parameters point.
#include "fuzz/fuzz_support.h"

#include "quorrin/engine/commands/commands.h"
#include "quorrin/engine/core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quorrin;
    fuzz::scratch_root();
    std::optional<ordered_json> doc = parse_json(fuzz::bytes_of(data, size));
    if (!doc)
        return 0;
    if (doc->is_object()) {
        const auto commands = doc->find("commands");
        if (commands != doc->end() && commands->is_array()) {
            ordered_json kept = ordered_json::array();
            for (const ordered_json &item : *commands) {
                const auto section = item.is_object() ? item.find("section") : item.end();
                if (section == item.end() || !section->is_string() ||
                    fuzz::runs_safely(section->get_ref<const std::string &>())) {
                    kept.push_back(item);
                    continue;
                }
                const auto action = item.find("action");
                const auto params = item.find("parameters");
                (void)validate_command(section->get_ref<const std::string &>(),
                                       action != item.end() && action->is_string() ? action->get<std::string>() : "",
                                       params != item.end() ? *params : ordered_json::object());
            }
            *commands = std::move(kept);
        }
    }
    SettingsStore store;
    for (const CommandResult &result : execute_command_set(store, *doc))
        (void)result.to_json();
    return 0;
}
