/*
 * Turns the words of a command line, or a JSON list of commands, into handler calls and collects
 * their results. parse_cli_args() splits the words; execute_command() has validate_command() check
 * the command and its parameters, then calls the handler of the matching row. Lookup, validation
 * and the schema document read one registry, built on first use and unchanged afterwards.
 * Command-line values arrive as text or true, so the param_ functions at the end convert them for
 * the handlers.
 */
#include "quorrin/engine/commands/commands.h"

#include "quorrin/engine/commands/command_tables.h"

#include "quorrin/engine/core/errors.h"

#include <QDir>

#include <algorithm>
#include <charconv>
#include <exception>

namespace quorrin {

namespace {

CommandResult schema(const CommandContext &context, const ordered_json &)
{
    CommandResult r = context.ok("Command schema returned.");
    r.data = command_schema_json();
    return r;
}

// The section tables in registration order, then the command module's own row.
std::vector<CommandSpec> join_tables()
{
    std::vector<CommandSpec> all;
    for (auto table :
         {settings_commands, comfyui_commands, scenarios_commands, image_commands, encode_merge_commands}) {
        // The temporary vector lives until the loop ends, so its rows can be moved out instead of
        // copied.
        for (CommandSpec &command : table())
            all.push_back(std::move(command));
    }
    all.push_back({.section = "commands", .action = "schema", .handler = schema});
    return all;
}

std::string join(const std::vector<std::string> &items, const char *sep)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += sep;
        out += items[i];
    }
    return out;
}

// Absent, null and "" count as missing; false, 0 and a text of blanks count as given. So does a
// bare flag, which arrives as true.
bool is_missing(const ordered_json &params, const std::string &name)
{
    auto it = params.find(name);
    if (it == params.end() || it->is_null())
        return true;
    return it->is_string() && it->get_ref<const std::string &>().empty();
}

std::string trimmed(const std::string &s)
{
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(first, last - first + 1);
}

std::string lower(std::string s)
{
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // the bytes of non-ASCII text can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string json_text_u8(const ordered_json &v)
{
    return json_text(v).toStdString();
}

} // namespace

CommandResult CommandResult::ok(std::string section, std::string action, std::string message)
{
    CommandResult r;
    r.success = true;
    r.section = std::move(section);
    r.action = std::move(action);
    r.message = std::move(message);
    return r;
}

CommandResult CommandResult::failure(std::string section, std::string action, std::string message)
{
    // Built through ok() so that both kinds of result fill the same fields; only the flag differs.
    CommandResult r = ok(std::move(section), std::move(action), std::move(message));
    r.success = false;
    return r;
}

ordered_json CommandResult::to_dict() const
{
    ordered_json j = ordered_json::object();
    j["success"] = success;
    j["section"] = section;
    j["action"] = action;
    j["message"] = message;
    j["missing_required_parameters"] = missing_required_parameters;
    j["warnings"] = warnings;
    j["output_files"] = output_files;
    // Readers of the JSON get an object here even if a handler assigned null or an array.
    j["updated_settings"] = updated_settings.is_object() ? updated_settings : ordered_json::object();
    j["next_required_action"] = next_required_action;
    j["data"] = data.is_object() ? data : ordered_json::object();
    return j;
}

std::string CommandResult::to_json() const
{
    // A result is printed whatever text it echoes: a parameter from a command set may hold bytes that
    // are not UTF-8, and they must not cost the caller the whole document.
    return dump_json(to_dict(), /*replace_invalid_text=*/true);
}

CommandResult CommandContext::ok(std::string message) const
{
    return CommandResult::ok(command.section, command.action, std::move(message));
}

CommandResult CommandContext::failure(std::string message) const
{
    return CommandResult::failure(command.section, command.action, std::move(message));
}

const std::vector<CommandSpec> &command_schemas()
{
    // The vector never changes after this, so row pointers and references stay valid until the
    // program exits. A table function must not call command_schemas() itself: re-entering this
    // initialization is undefined.
    static const std::vector<CommandSpec> registry = join_tables();
    return registry;
}

const CommandSpec *find_command_schema(const std::string &section, const std::string &action)
{
    // Exact, case-sensitive match. If two rows had the same section and action, the first would
    // run, while the schema document would list both.
    for (const CommandSpec &command : command_schemas()) {
        if (command.section == section && command.action == action)
            return &command;
    }
    return nullptr;
}

// For the words app, comfyui, scan_resources, --checksum, --max-size, 512 the parameters are
// {"checksum": true, "max_size": "512"}. Numbers stay text, and a repeated option keeps its last
// value.
std::optional<ParsedCommand> parse_cli_args(const std::vector<std::string> &argv)
{
    if (argv.size() < 3)
        return std::nullopt;
    // Every word ends up in the result's JSON, which holds UTF-8 only: a word in another encoding keeps
    // its valid parts, each invalid sequence becomes U+FFFD.
    std::vector<std::string> words;
    words.reserve(argv.size());
    for (const std::string &word : argv)
        words.push_back(QString::fromUtf8(word.data(), qsizetype(word.size())).toStdString());
    ParsedCommand cmd;
    cmd.section = words[1];
    cmd.action = words[2];
    // Only a double dash marks an option, so "-5" can be a value, but a value that itself starts
    // with "--" cannot be passed.
    auto is_option = [](const std::string &s) { return s.rfind("--", 0) == 0; };
    size_t i = 3;
    while (i < words.size()) {
        const std::string &entry = words[i];
        if (!is_option(entry)) {
            ++i; // a stray word where an option is expected is ignored
            continue;
        }
        std::string name = entry.substr(2);
        std::replace(name.begin(), name.end(), '-', '_');
        // With no value after it the option is a flag. Only one word is consumed, so a following
        // option is read in its own turn.
        if (i + 1 >= words.size() || is_option(words[i + 1])) {
            cmd.parameters[name] = true;
            i += 1;
        } else {
            cmd.parameters[name] = words[i + 1];
            i += 2;
        }
    }
    return cmd;
}

std::optional<CommandResult> validate_command(const std::string &section, const std::string &action,
                                              const ordered_json &parameters)
{
    const CommandSpec *command = find_command_schema(section, action);
    if (!command) {
        CommandResult r = CommandResult::failure(section, action, "Unknown command.");
        r.next_required_action = "Use commands schema to list commands.";
        return r;
    }
    const ordered_json params = parameters.is_object() ? parameters : ordered_json::object();
    std::vector<std::string> missing;
    std::vector<std::string> accepted;
    // One pass gathers both lists, so the message names every missing parameter at once, in row
    // order. Parameters the row does not know are not reported, and defaults are not filled in.
    for (const CommandParameter &p : command->parameters) {
        accepted.push_back(p.name);
        if (p.required && is_missing(params, p.name))
            missing.push_back(p.name);
    }
    if (missing.empty())
        return std::nullopt;
    CommandResult r = CommandResult::failure(section, action,
                                             "Missing required parameter(s): " + join(missing, ", ") +
                                                 ". Accepted parameters: " + join(accepted, ", ") + ".");
    r.missing_required_parameters = missing;
    r.next_required_action = "Provide: " + join(missing, ", ");
    return r;
}

CommandResult execute_command(SettingsStore &store, const std::string &section, const std::string &action,
                              const ordered_json &parameters)
{
    const ordered_json params = parameters.is_object() ? parameters : ordered_json::object();
    // A value here means the command must not run; the handler is then never called.
    if (auto failure = validate_command(section, action, params))
        return *failure;
    // Validation found the row, so the lookup cannot fail here.
    const CommandSpec &command = *find_command_schema(section, action);
    try {
        return command.handler(CommandContext{store, command}, params);
    } catch (const std::exception &e) {
        // The exception text becomes the message. Settings a handler stored before it threw are
        // not rolled back here.
        return CommandResult::failure(section, action, e.what());
    } catch (...) {
        return CommandResult::failure(section, action, "Unknown failure.");
    }
}

std::vector<CommandResult> execute_command_set(SettingsStore &store, const ordered_json &command_set)
{
    ordered_json commands = ordered_json::array();
    // A document that is no object, or has no "commands" key, leaves the empty array and gives an
    // empty result list; the failure below is for a "commands" value of another type.
    if (command_set.is_object())
        commands = command_set.value("commands", ordered_json::array());
    if (!commands.is_array())
        return {CommandResult::failure("commands", "execute", "Command set must contain a commands array.")};

    std::vector<CommandResult> results;
    for (const ordered_json &item : commands) {
        if (!item.is_object()) {
            // Such an item gets its own failure record and the loop goes on to the next one.
            results.push_back(CommandResult::failure("unknown", "unknown", "Command item must be an object."));
            continue;
        }
        // Read as JSON and then converted, because value() with a string default throws when the
        // stored value is not a string. A missing name gives empty text and fails as an unknown
        // command.
        const std::string section = json_text_u8(item.value("section", ordered_json()));
        const std::string action = json_text_u8(item.value("action", ordered_json()));
        ordered_json params = item.value("parameters", ordered_json::object());
        if (!params.is_object())
            params = ordered_json::object();
        results.push_back(execute_command(store, section, action, params));
        // The failed result is kept as the last entry: if the second of three commands fails, two
        // results come back.
        if (!results.back().success)
            break;
    }
    return results;
}

ordered_json command_schema_json()
{
    // Pointers are sorted because the registry must keep its registration order.
    std::vector<const CommandSpec *> sorted;
    for (const CommandSpec &s : command_schemas())
        sorted.push_back(&s);
    std::sort(sorted.begin(), sorted.end(), [](const CommandSpec *a, const CommandSpec *b) {
        return std::tie(a->section, a->action) < std::tie(b->section, b->action);
    });
    ordered_json list = ordered_json::array();
    for (const CommandSpec *s : sorted) {
        ordered_json params = ordered_json::array();
        for (const CommandParameter &p : s->parameters) {
            // Each inner brace pair starts with a string, so the JSON library builds an object
            // from them, not an array of arrays.
            params.push_back({{"name", p.name},
                              {"required", p.required},
                              {"default", p.default_value},
                              {"description", p.description}});
        }
        list.push_back({{"section", s->section},
                        {"action", s->action},
                        {"parameters", params},
                        {"modifies_files", s->modifies_files},
                        {"long_running", s->long_running}});
    }
    return {{"commands", list}};
}

std::string mask_secret(const ordered_json &value)
{
    // Counted in characters (code points), not UTF-16 units: a character beyond the basic plane is
    // one character and is never cut in half.
    const std::u32string chars = QString::fromStdString(json_text_u8(value)).toStdU32String();
    if (chars.empty())
        return {};
    // At eight characters or fewer, the first four and last four would together show the whole
    // text. Nine is the first length shown in part: "abcdefghi" becomes "abcd...fghi".
    if (chars.size() <= 8)
        return "***";
    return QString::fromStdU32String(chars.substr(0, 4) + U"..." + chars.substr(chars.size() - 4)).toStdString();
}

std::string param_text(const ordered_json &params, const std::string &name)
{
    auto it = params.find(name);
    return it == params.end() ? std::string() : json_text_u8(*it);
}

bool param_truth(const ordered_json &params, const std::string &name)
{
    auto it = params.find(name);
    if (it == params.end())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    // Blanks are not trimmed and numbers are compared as text, so 1 is true but 2 is false.
    const std::string text = lower(json_text_u8(*it));
    return text == "1" || text == "true" || text == "yes";
}

long long param_whole_number(const ordered_json &params, const std::string &name)
{
    const std::string original = param_text(params, name);
    std::string text = trimmed(original);
    // std::from_chars accepts a minus sign but no plus sign, so " +42 " is trimmed and stripped to
    // "42" first.
    if (!text.empty() && text.front() == '+')
        text.erase(0, 1);
    long long value = 0;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Empty text is an error here, unlike in param_decimal(). ec catches text without digits and
    // values beyond long long; ptr != end catches leftovers, as in "12x" or "4.5".
    if (text.empty() || ec != std::errc() || ptr != end || (text.size() > 1 && text[0] == '+'))
        throw Error("Invalid whole number for " + name + ": '" + original + "'");
    return value;
}

double param_decimal(const ordered_json &params, const std::string &name)
{
    auto it = params.find(name);
    if (it == params.end() || it->is_null())
        return 0.0;
    // Without this branch a bare flag would reach the text conversion as "true" and throw.
    if (it->is_boolean())
        return it->get<bool>() ? 1.0 : 0.0;
    if (it->is_number())
        return it->get<double>();
    const std::string original = json_text_u8(*it);
    const QString text = QString::fromStdString(original).trimmed();
    if (text.isEmpty())
        return 0.0;
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok)
        throw Error("Invalid number for " + name + ": '" + original + "'");
    return value;
}

QString param_path(const ordered_json &params, const std::string &name)
{
    const QString raw = QString::fromStdString(param_text(params, name));
    // "a/b/../c/" becomes "a/c". A relative path stays relative and nothing checks that it exists,
    // so handlers do both themselves where needed.
    return raw.isEmpty() ? raw : QDir::cleanPath(QDir::fromNativeSeparators(raw));
}

std::string display_path(const QString &path)
{
    // For output only: inside the program paths keep forward slashes, as param_path() returns
    // them.
    return QDir::toNativeSeparators(path).toStdString();
}

} // namespace quorrin
