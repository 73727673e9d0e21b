// Command mode's arguments: NUL-separated words after the program name. Every command is parsed and
// validated; those that only touch the settings store (in the scratch root) also run, as they would
// from a shell.
#include "fuzz/fuzz_support.h"

#include "quorrin/engine/commands/commands.h"
#include "quorrin/engine/core/config.h"

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quorrin;
    fuzz::scratch_root();
    std::vector<std::string> argv{"Quorrin-App"};
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find('\0', start), text.size());
        argv.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const std::optional<ParsedCommand> command = parse_cli_args(argv);
    if (!command)
        return 0;
    if (fuzz::runs_safely(command->section)) {
        SettingsStore store;
        (void)execute_command(store, command->section, command->action, command->parameters).to_json();
    } else if (const auto failure = validate_command(command->section, command->action, command->parameters)) {
        (void)failure->to_json();
    }
    return 0;
}
