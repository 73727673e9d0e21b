#include "quorrin/engine/commands/command_tables.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/text.h"

namespace quorrin {

namespace {

// "section.key" names a setting of any section (the rest after the first dot is the key, dots and all);
// a key without a dot is one of the "settings" section.
struct SettingName {
    std::string section = "settings";
    std::string setting;
    bool retired = false;
    // Shown masked in every result; stored in full.
    bool secret = false;
};

// Splits at the first dot: "cropper.suffix" gives section "cropper" and setting "suffix", while
// "a.b.c" gives "a" and "b.c".
SettingName setting_name(const ordered_json &given_key)
{
    const std::string key = u8(json_text(given_key));
    SettingName name;
    name.setting = key;
    if (const auto dot = key.find('.'); dot != std::string::npos) {
        name.section = key.substr(0, dot);
        name.setting = key.substr(dot + 1);
    }
    // Tested after the split, so "openai_model" and "settings.openai_model" are both caught; the
    // same name in another section is not.
    name.retired = name.section == "settings" && (name.setting == "openai_api_key" || name.setting == "openai_model");
    // A substring match in whatever section, so "my_api_key_2" counts as secret too.
    name.secret = name.setting.find("api_key") != std::string::npos;
    return name;
}

CommandResult get(const CommandContext &context, const ordered_json &params)
{
    const ordered_json given_key = params.value("key", ordered_json());
    const SettingName name = setting_name(given_key);
    if (name.retired)
        return context.failure("This setting has been removed from Quorrin.");
    // No fallback is passed, so an absent setting comes back as null.
    ordered_json value = context.store.get(name.section, name.setting);
    if (name.secret)
        value = mask_secret(value);
    CommandResult r = context.ok("Setting returned.");
    r.data = {{"key", given_key}, {"value", value}};
    return r;
}

CommandResult set(const CommandContext &context, const ordered_json &params)
{
    const ordered_json given_key = params.value("key", ordered_json());
    const SettingName name = setting_name(given_key);
    if (name.retired)
        return context.failure("This setting has been removed from Quorrin.");
    // A known key takes its value in the kind the defaults table gives it (the command line only has
    // text), so that "60" for a whole-number setting is read by the application; unreadable values are
    // refused before anything is stored. Text settings and unknown keys store the value as it came.
    const ordered_json value = setting_value_of_kind(name.section, name.setting, params.value("value", ordered_json()));
    context.store.set(name.section, name.setting, value);
    CommandResult r = context.ok("Setting updated.");
    r.updated_settings[u8(json_text(given_key))] = name.secret ? ordered_json(mask_secret(value)) : value;
    return r;
}

} // namespace

std::vector<CommandSpec> settings_commands()
{
    return {
        {.section = "settings",
         .action = "get",
         .parameters = {{.name = "key", .required = true, .description = "Setting key or section.key"}},
         .handler = get},
        {.section = "settings",
         .action = "set",
         .parameters = {{.name = "key", .required = true}, {.name = "value", .required = true}},
         .modifies_files = true,
         .handler = set},
    };
}

} // namespace quorrin
