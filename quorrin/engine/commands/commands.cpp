#include "quorrin/engine/commands/commands.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"

#include <QDir>

#include <algorithm>
#include <charconv>
#include <exception>

namespace quorrin {

namespace {

std::vector<CommandSchema> build_registry()
{
    using P = CommandParameter;
    const ordered_json null = nullptr;
    return {
        {"settings", "get", {P{"key", true, null, "Setting key or section.key"}}, false, false},
        {"settings", "set", {P{"key", true, null, ""}, P{"value", true, null, ""}}, true, false},
        {"comfyui", "status", {}, false, false},
        {"comfyui", "start", {}, false, true},
        {"comfyui", "scan_resources", {P{"checksum", false, false, ""}}, true, true},
        {"scenarios", "load", {P{"path", true, null, ""}}, false, false},
        {"scenarios", "save", {P{"path", false, null, ""}, P{"name", false, null, ""}}, true, false},
        {"scenarios", "run", {P{"path", true, null, ""}, P{"dry_run", false, false, ""}}, true, true},
        {"scenarios", "checkpoint", {P{"path", true, null, ""}}, false, false},
        {"image_effect", "apply", {P{"input_path", true, null, ""}, P{"output_path", true, null, ""}}, true, false},
        {"cropper",
         "crop",
         {P{"input_path", true, null, ""}, P{"output_path", true, null, ""}, P{"x", true, null, ""},
          P{"y", true, null, ""}, P{"width", true, null, ""}, P{"height", true, null, ""}},
         true,
         false},
        {"encode_merge", "prepare", {P{"source_folder", true, null, ""}}, true, false},
        {"commands", "schema", {}, false, false},
    };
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
    j["updated_settings"] = updated_settings.is_object() ? updated_settings : ordered_json::object();
    j["next_required_action"] = next_required_action;
    j["data"] = data.is_object() ? data : ordered_json::object();
    return j;
}

std::string CommandResult::to_json() const
{
    return dump_json(to_dict());
}

const std::vector<CommandSchema> &command_schemas()
{
    static const std::vector<CommandSchema> registry = build_registry();
    return registry;
}

const CommandSchema *find_command_schema(const std::string &section, const std::string &action)
{
    for (const CommandSchema &schema : command_schemas()) {
        if (schema.section == section && schema.action == action)
            return &schema;
    }
    return nullptr;
}

std::optional<ParsedCommand> parse_cli_args(const std::vector<std::string> &argv)
{
    if (argv.size() < 3)
        return std::nullopt;
    ParsedCommand cmd;
    cmd.section = argv[1];
    cmd.action = argv[2];
    auto is_option = [](const std::string &s) { return s.rfind("--", 0) == 0; };
    size_t i = 3;
    while (i < argv.size()) {
        const std::string &entry = argv[i];
        if (!is_option(entry)) {
            ++i; // a stray word where an option is expected is ignored
            continue;
        }
        std::string name = entry.substr(2);
        std::replace(name.begin(), name.end(), '-', '_');
        if (i + 1 >= argv.size() || is_option(argv[i + 1])) {
            cmd.parameters[name] = true;
            i += 1;
        } else {
            cmd.parameters[name] = argv[i + 1];
            i += 2;
        }
    }
    return cmd;
}

std::optional<CommandResult> validate_command(const std::string &section, const std::string &action,
                                              const ordered_json &parameters)
{
    const CommandSchema *schema = find_command_schema(section, action);
    if (!schema) {
        CommandResult r = CommandResult::failure(section, action, "Unknown command.");
        r.next_required_action = "Use commands schema to list commands.";
        return r;
    }
    const ordered_json params = parameters.is_object() ? parameters : ordered_json::object();
    std::vector<std::string> missing;
    std::vector<std::string> accepted;
    for (const CommandParameter &p : schema->parameters) {
        accepted.push_back(p.name);
        if (p.required && is_missing(params, p.name))
            missing.push_back(p.name);
    }
    if (missing.empty())
        return std::nullopt;
    CommandResult r = CommandResult::failure(section, action,
                                             "Missing required parameter(s): " + join(missing, ", ")
                                                 + ". Accepted parameters: " + join(accepted, ", ") + ".");
    r.missing_required_parameters = missing;
    r.next_required_action = "Provide: " + join(missing, ", ");
    return r;
}

CommandResult execute_command(SettingsStore &store, const std::string &section, const std::string &action,
                              const ordered_json &parameters)
{
    const ordered_json params = parameters.is_object() ? parameters : ordered_json::object();
    if (auto failure = validate_command(section, action, params))
        return *failure;
    try {
        if (section == "settings")
            return handle_settings_command(store, action, params);
        if (section == "comfyui")
            return handle_comfyui_command(store, action, params);
        if (section == "scenarios")
            return handle_scenarios_command(store, action, params);
        if (section == "image_effect")
            return handle_image_effect_command(action, params);
        if (section == "cropper")
            return handle_cropper_command(action, params);
        if (section == "encode_merge")
            return handle_encode_merge_command(store, action, params);
        if (section == "commands" && action == "schema") {
            CommandResult r = CommandResult::ok(section, action, "Command schema returned.");
            r.data = command_schema_json();
            return r;
        }
        return CommandResult::failure(section, action, "Unknown command.");
    } catch (const std::exception &e) {
        return CommandResult::failure(section, action, e.what());
    } catch (...) {
        return CommandResult::failure(section, action, "Unknown failure.");
    }
}

std::vector<CommandResult> execute_command_set(SettingsStore &store, const ordered_json &command_set)
{
    ordered_json commands = ordered_json::array();
    if (command_set.is_object())
        commands = command_set.value("commands", ordered_json::array());
    if (!commands.is_array())
        return {CommandResult::failure("commands", "execute", "Command set must contain a commands array.")};

    std::vector<CommandResult> results;
    for (const ordered_json &item : commands) {
        if (!item.is_object()) {
            results.push_back(CommandResult::failure("unknown", "unknown", "Command item must be an object."));
            continue;
        }
        const std::string section = json_text_u8(item.value("section", ordered_json()));
        const std::string action = json_text_u8(item.value("action", ordered_json()));
        ordered_json params = item.value("parameters", ordered_json::object());
        if (!params.is_object())
            params = ordered_json::object();
        results.push_back(execute_command(store, section, action, params));
        if (!results.back().success)
            break;
    }
    return results;
}

ordered_json command_schema_json()
{
    std::vector<const CommandSchema *> sorted;
    for (const CommandSchema &s : command_schemas())
        sorted.push_back(&s);
    std::sort(sorted.begin(), sorted.end(), [](const CommandSchema *a, const CommandSchema *b) {
        return std::tie(a->section, a->action) < std::tie(b->section, b->action);
    });
    ordered_json list = ordered_json::array();
    for (const CommandSchema *s : sorted) {
        ordered_json params = ordered_json::array();
        for (const CommandParameter &p : s->parameters) {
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
    const std::string text = json_text_u8(value);
    const QString chars = QString::fromStdString(text);
    if (chars.isEmpty())
        return {};
    if (chars.size() <= 8)
        return "***";
    return (chars.left(4) + QStringLiteral("...") + chars.right(4)).toStdString();
}

CommandResult handle_settings_command(SettingsStore &store, const std::string &action, const ordered_json &params)
{
    const ordered_json given_key = params.value("key", ordered_json());
    const std::string key = json_text_u8(given_key);
    std::string section = "settings";
    std::string setting = key;
    if (const auto dot = key.find('.'); dot != std::string::npos) {
        section = key.substr(0, dot);
        setting = key.substr(dot + 1);
    }
    if (section == "settings" && (setting == "openai_api_key" || setting == "openai_model"))
        return CommandResult::failure("settings", action, "This setting has been removed from Quorrin.");
    const bool secret = setting.find("api_key") != std::string::npos;

    if (action == "get") {
        ordered_json value = store.get(section, setting);
        if (secret)
            value = mask_secret(value);
        CommandResult r = CommandResult::ok("settings", action, "Setting returned.");
        r.data = {{"key", given_key}, {"value", value}};
        return r;
    }
    if (action == "set") {
        const ordered_json value = params.value("value", ordered_json());
        store.set(section, setting, value);
        CommandResult r = CommandResult::ok("settings", action, "Setting updated.");
        r.updated_settings[key] = secret ? ordered_json(mask_secret(value)) : value;
        return r;
    }
    return CommandResult::failure("settings", action, "Unknown command.");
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
    const std::string text = lower(json_text_u8(*it));
    return text == "1" || text == "true" || text == "yes";
}

long long param_whole_number(const ordered_json &params, const std::string &name)
{
    const std::string original = param_text(params, name);
    std::string text = trimmed(original);
    if (!text.empty() && text.front() == '+')
        text.erase(0, 1);
    long long value = 0;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || (text.size() > 1 && text[0] == '+'))
        throw Error("Invalid whole number for " + name + ": '" + original + "'");
    return value;
}

double param_decimal(const ordered_json &params, const std::string &name)
{
    auto it = params.find(name);
    if (it == params.end() || it->is_null())
        return 0.0;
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
    return raw.isEmpty() ? raw : QDir::cleanPath(QDir::fromNativeSeparators(raw));
}

std::string display_path(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdString();
}

} // namespace quorrin
