#pragma once

#include "quorrin/engine/core/json_io.h"

#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace quorrin {

class SettingsStore;

// Command mode runs one "<section> <action> --name value ..." from the command line (or a list of them
// from a command set) and prints a CommandResult as JSON.
//
// A command is one row: a CommandSpec in its section's table (command_tables.h says which file holds
// which table), next to the handler function it names. To add a command, add its handler and its row
// there; the registry, validation, dispatch and the "commands schema" document all follow from the row.

struct CommandParameter {
    std::string name;
    bool required = false;
    ordered_json default_value = nullptr;
    std::string description;
};

struct CommandResult;
struct CommandSpec;

// What a handler gets besides its parameters: the settings store and the row it runs for, so that its
// results name the command without restating the section and action.
struct CommandContext {
    SettingsStore &store;
    const CommandSpec &command;

    CommandResult ok(std::string message) const;
    CommandResult failure(std::string message) const;
};

// Runs only after validation, so every required parameter is present and the action is the row's own.
// Returns a result or throws; execute_command turns a throw into a failure carrying its message.
using CommandHandler = CommandResult (*)(const CommandContext &context, const ordered_json &params);

struct CommandSpec {
    std::string section;
    std::string action;
    // In the order "Accepted parameters" and the schema document list them.
    std::vector<CommandParameter> parameters;
    bool modifies_files = false;
    bool long_running = false;
    CommandHandler handler = nullptr;
};

// The record every command returns; to_json() writes its ten keys in this order.
struct CommandResult {
    bool success = false;
    std::string section;
    std::string action;
    std::string message;
    std::vector<std::string> missing_required_parameters;
    std::vector<std::string> warnings;
    std::vector<std::string> output_files;
    ordered_json updated_settings = ordered_json::object();
    std::string next_required_action;
    ordered_json data = ordered_json::object();

    static CommandResult ok(std::string section, std::string action, std::string message);
    static CommandResult failure(std::string section, std::string action, std::string message);

    ordered_json to_dict() const;
    std::string to_json() const;
};

struct ParsedCommand {
    std::string section;
    std::string action;
    ordered_json parameters = ordered_json::object();
};

// Every registered command in registration order: the section tables joined (once, on first use).
const std::vector<CommandSpec> &command_schemas();
const CommandSpec *find_command_schema(const std::string &section, const std::string &action);

// argv is the full argument vector, program path first. Nothing when fewer than three entries. Words
// are read as UTF-8; invalid sequences become U+FFFD.
std::optional<ParsedCommand> parse_cli_args(const std::vector<std::string> &argv);

// Nothing when the command may run, else its failure result.
std::optional<CommandResult> validate_command(const std::string &section, const std::string &action,
                                              const ordered_json &parameters);

// Validates and runs one command; never lets a handler's failure escape.
CommandResult execute_command(SettingsStore &store, const std::string &section, const std::string &action,
                              const ordered_json &parameters = ordered_json::object());

// Runs {"commands": [{"section", "action", "parameters"}, ...]}, stopping after the first failure.
std::vector<CommandResult> execute_command_set(SettingsStore &store, const ordered_json &command_set);

// {"commands": [...]}: every command sorted by section, then action, with its parameters in row order.
ordered_json command_schema_json();

// Masked display of a secret: "" for empty, "***" up to 8 characters, else first 4 + "..." + last 4.
std::string mask_secret(const ordered_json &value);

// ---- Parameter conversions shared by the handlers.
// Text form of a parameter: strings verbatim, absent/null empty, other JSON values as JSON text.
std::string param_text(const ordered_json &params, const std::string &name);
// "1", "true", "yes" (any case), a flag or a JSON true are true; anything else is false.
bool param_truth(const ordered_json &params, const std::string &name);
// Decimal integer with optional sign and surrounding blanks; throws Error naming the parameter otherwise.
long long param_whole_number(const ordered_json &params, const std::string &name);
// Absent, null, empty or zero give 0; a JSON true is 1; unparsable text throws Error.
double param_decimal(const ordered_json &params, const std::string &name);
// A path parameter in the system's normal form (separators unified, no trailing separator).
QString param_path(const ordered_json &params, const std::string &name);
// A path as shown in messages.
std::string display_path(const QString &path);

} // namespace quorrin
