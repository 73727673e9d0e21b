/*
 * Follows a command from its argv words to the printed JSON. parse_cli_args yields a section, an
 * action and parameters, validate_command returns a failure or nothing, and execute_command
 * returns a CommandResult that to_json prints. The table behind command_schemas feeds lookup and
 * the schema document alike, so the tests compare the two. Tests that run commands create a
 * TempInstall before their SettingsStore, and a second store built afterwards shows what was saved
 * rather than what is in memory.
 */
#include "quorrin/engine/commands/commands.h"
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/platform/system.h"

#include "support/temp_install.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

using namespace quorrin;

namespace {

// Puts the program name first, as in a real argv, so the section is at index 1 and the action at
// index 2.
std::vector<std::string> argv_of(std::initializer_list<const char *> args)
{
    std::vector<std::string> v{"Quorrin-App"};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

} // namespace

// Fewer than two words after the program name give no command. After that, an option takes the
// next word as its text value, or true when there is none or when the next word is another option.
TEST(ParseCliArgs, Grammar)
{
    struct Case {
        std::vector<std::string> argv;
        const char *parameters; // JSON, or nullptr for "no command"
    };
    // Dashes in option names become underscores, so --output-path and --output_path are one
    // parameter and the last value, "b", wins. "-5" has a single dash and is a value, while --flag
    // is followed by --y and so becomes true. An empty word is still a value: "" and not true. The
    // word "stray" belongs to no option and is dropped.
    const Case cases[] = {
        {{"Quorrin-App"}, nullptr},
        {argv_of({"settings"}), nullptr},
        {argv_of({"settings", "get"}), "{}"},
        {argv_of({"settings", "get", "--key"}), R"({"key": true})"},
        {argv_of({"settings", "get", "--key", ""}), R"({"key": ""})"},
        {argv_of({"settings", "get", "--key", "window.width"}), R"({"key": "window.width"})"},
        {argv_of({"settings", "get", "stray", "--key", "k"}), R"({"key": "k"})"},
        {argv_of({"scenarios", "run", "--dry-run"}), R"({"dry_run": true})"},
        {argv_of({"cropper", "crop", "--output-path", "a", "--output_path", "b"}), R"({"output_path": "b"})"},
        {argv_of({"cropper", "crop", "--x", "-5", "--flag", "--y", "3"}), R"({"x": "-5", "flag": true, "y": "3"})"},
    };
    for (const Case &c : cases) {
        const auto parsed = parse_cli_args(c.argv);
        // A null text marks a case that must not parse; it leaves the loop here, before parsed is
        // read and before argv is indexed past its end.
        if (!c.parameters) {
            EXPECT_FALSE(parsed);
            continue;
        }
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->section, c.argv[1]);
        EXPECT_EQ(parsed->action, c.argv[2]);
        EXPECT_EQ(parsed->parameters, ordered_json::parse(c.parameters)) << c.parameters;
    }
}

TEST(ParseCliArgs, WordsThatAreNotUtf8StillGiveAPrintableResult)
{
    // A word in a legacy 8-bit encoding once made printing the result throw (the writer holds UTF-8).
    const auto parsed = parse_cli_args(argv_of({"comm\xff", "schema", "--path", "caf\xe9.png"}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->section, "comm\uFFFD");
    EXPECT_EQ(parsed->parameters, ordered_json::parse(R"({"path": "caf\ufffd.png"})"));
    // Read without a check because the section, now ending in U+FFFD, matches no command, so a
    // failure is sure to be returned.
    const CommandResult result = *validate_command(parsed->section, parsed->action, parsed->parameters);
    EXPECT_NE(result.to_json().find("\"section\": \"comm\\ufffd\""), std::string::npos) << result.to_json();
}

// validate_command returns a result only when it refuses; an empty optional means that the command
// may run.
TEST(ValidateCommand, UnknownAndMissingParameters)
{
    auto unknown = validate_command("cropper", "resize", {});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->message, "Unknown command.");
    EXPECT_EQ(unknown->next_required_action, "Use commands schema to list commands.");
    EXPECT_EQ(unknown->section, "cropper");
    EXPECT_EQ(unknown->action, "resize");

    auto missing = validate_command("settings", "get", ordered_json::object());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->message, "Missing required parameter(s): key. Accepted parameters: key.");
    EXPECT_EQ(missing->next_required_action, "Provide: key");
    EXPECT_EQ(missing->missing_required_parameters, std::vector<std::string>{"key"});

    // 0 and false count as given, while null, empty text and an absent name count as missing. The
    // names are listed in the order the command declares them, so the absent output_path comes
    // before width and height.
    auto crop = validate_command("cropper", "crop", ordered_json::parse(R"({"x": 0, "y": false, "width": null,
                                                                         "height": "", "input_path": true})"));
    ASSERT_TRUE(crop);
    EXPECT_EQ(crop->message, "Missing required parameter(s): output_path, width, height. Accepted parameters: "
                             "input_path, output_path, x, y, width, height.");
    // An option without a value arrives as true and counts as present, so no refusal is returned.
    EXPECT_FALSE(validate_command("settings", "get", ordered_json::parse(R"({"key": true})")));
}

// Pins the document that callers read to discover commands, including the order of its entries and
// of the keys inside an entry.
TEST(Commands, SchemaDocument)
{
    test::TempInstall install;
    SettingsStore store;
    const CommandResult r = execute_command(store, "commands", "schema");
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.message, "Command schema returned.");
    std::vector<std::string> order;
    for (const auto &c : r.data["commands"])
        order.push_back(c["section"].get<std::string>() + " " + c["action"].get<std::string>());
    // Entries are sorted by section and then action. The index used below depends on this list:
    // counting from 0, entry 12 is "settings get".
    EXPECT_EQ(order, (std::vector<std::string>{
                         "comfyui scan_resources", "comfyui start", "comfyui status", "commands schema", "cropper crop",
                         "encode_merge prepare", "image_effect apply", "scenarios checkpoint", "scenarios load",
                         "scenarios resume", "scenarios run", "scenarios save", "settings get", "settings set"}));
    // Compared as compact text, because the order of the keys is part of what is checked. A
    // parameter without a default shows null.
    EXPECT_EQ(r.data["commands"][12].dump(),
              R"({"section":"settings","action":"get","parameters":[{"name":"key","required":true,"default":null,)"
              R"("description":"Setting key or section.key"}],"modifies_files":false,"long_running":false})");
    // The default keeps its JSON kind: a boolean false, not the text "false".
    EXPECT_EQ(r.data["commands"][0]["parameters"][0]["default"], false);
    EXPECT_EQ(command_schemas().size(), 14u);
}

// Registering a row is all it takes: each one is found by its own section and action, runs a handler,
// and the schema document shows exactly its flags and parameters, in the row's order.
TEST(Commands, EveryRowIsOneCommand)
{
    std::set<std::pair<std::string, std::string>> registered;
    // The row is taken by reference because the lookup below is compared by address; a copy would
    // never equal the pointer that find_command_schema returns.
    for (const CommandSpec &row : command_schemas()) {
        SCOPED_TRACE(row.section + " " + row.action);
        // emplace reports false when the pair is already in the set, which is how a second row for
        // the same command shows up.
        EXPECT_TRUE(registered.emplace(row.section, row.action).second) << "registered twice";
        EXPECT_NE(row.handler, nullptr);
        EXPECT_EQ(find_command_schema(row.section, row.action), &row);
    }

    const ordered_json document = command_schema_json();
    ASSERT_EQ(document["commands"].size(), command_schemas().size());
    std::set<std::pair<std::string, std::string>> documented;
    for (const ordered_json &entry : document["commands"]) {
        const std::string section = entry["section"].get<std::string>();
        const std::string action = entry["action"].get<std::string>();
        SCOPED_TRACE(section + " " + action);
        documented.emplace(section, action);
        const CommandSpec *row = find_command_schema(section, action);
        // Asserted because row is dereferenced next; an entry in the document with no row in the
        // table would crash the test instead of failing it.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(entry["modifies_files"], row->modifies_files);
        EXPECT_EQ(entry["long_running"], row->long_running);
        ASSERT_EQ(entry["parameters"].size(), row->parameters.size());
        // The sizes were asserted equal above, so one index serves both lists, and a changed
        // parameter order fails here.
        for (size_t i = 0; i < row->parameters.size(); ++i) {
            const ordered_json &documented_parameter = entry["parameters"][i];
            const CommandParameter &parameter = row->parameters[i];
            EXPECT_EQ(documented_parameter["name"], parameter.name);
            EXPECT_EQ(documented_parameter["required"], parameter.required);
            EXPECT_EQ(documented_parameter["default"], parameter.default_value);
            EXPECT_EQ(documented_parameter["description"], parameter.description);
        }
    }
    // Equal sizes alone would miss one command listed twice in place of another; comparing the
    // sets catches it.
    EXPECT_EQ(documented, registered);
}

// Covers how a key is split into section and name, what is saved, and which values are hidden in
// results although the store holds them in full.
TEST(Commands, SettingsGetSetAndMasking)
{
    test::TempInstall install;
    SettingsStore store;

    CommandResult get = execute_command(store, "settings", "get", {{"key", "window.width"}});
    EXPECT_TRUE(get.success);
    EXPECT_EQ(get.message, "Setting returned.");
    EXPECT_EQ(get.data, ordered_json::parse(R"({"key": "window.width", "value": 1280})"));

    CommandResult set = execute_command(store, "settings", "set", {{"key", "window.width"}, {"value", "1600"}});
    EXPECT_TRUE(set.success);
    EXPECT_EQ(set.message, "Setting updated.");
    // The value was given as the text "1600" and comes back as a number, because window.width has
    // a whole-number default.
    EXPECT_EQ(set.updated_settings, ordered_json::parse(R"({"window.width": 1600})"));
    EXPECT_EQ(SettingsStore().get("window", "width"), 1600); // saved at once, in the setting's kind

    // No dot: section "settings". Several dots: the rest is the key.
    execute_command(store, "settings", "set", {{"key", "a.b.c"}, {"value", "x"}});
    // Only the first dot splits: "a.b.c" is section "a" and key "b.c".
    EXPECT_EQ(store.get("a", "b.c"), "x");
    EXPECT_EQ(execute_command(store, "settings", "get", {{"key", "comfyui_api_url"}}).data["value"],
              "http://127.0.0.1:8188");

    // A flag key is present; its text names no setting.
    CommandResult flag = execute_command(store, "settings", "get", {{"key", true}});
    EXPECT_TRUE(flag.success);
    // A key with no stored value is not a failure: the get succeeds and its value is null.
    EXPECT_EQ(flag.data["value"], nullptr);

    const std::string secret = "abcd1234567890123xyz";
    CommandResult set_secret =
        execute_command(store, "settings", "set", {{"key", "foo.my_api_key"}, {"value", secret}});
    // The first four and last four characters remain. Both the set result and a later get are
    // masked, so the secret is printed by neither.
    EXPECT_EQ(set_secret.updated_settings["foo.my_api_key"], "abcd...3xyz");
    EXPECT_EQ(execute_command(store, "settings", "get", {{"key", "foo.my_api_key"}}).data["value"], "abcd...3xyz");
    EXPECT_EQ(store.get("foo", "my_api_key"), secret); // stored in full, only shown masked

    // The first and last names are the same setting without and with its section, and both forms
    // must be refused.
    for (const char *retired : {"openai_model", "openai_api_key", "settings.openai_model"}) {
        CommandResult r = execute_command(store, "settings", "get", {{"key", retired}});
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.message, "This setting has been removed from Quorrin.");
    }
}

// Values from the command line are text; a known setting stores them in the kind its default has, so the
// application reads them, and refuses what does not read as that kind. Text settings and unknown keys
// keep the text.
TEST(Commands, SettingsSetStoresTheSettingsKind)
{
    test::TempInstall install;
    SettingsStore store;
    // A null in stored marks a refusal, so this table cannot express a case that succeeds in
    // storing null.
    const struct {
        const char *key;
        ordered_json given;
        ordered_json stored; // null: refused with `message`
        const char *message;
    } cases[] = {
        {"scenarios.render_timeout_seconds", "60", 60, ""},
        {"scenarios.render_timeout_seconds", " 90 ", 90, ""},
        {"scenarios.render_timeout_seconds", 45, 45, ""},
        {"scenarios.render_timeout_seconds", "sixty", nullptr,
         "scenarios.render_timeout_seconds expects a whole number; got \"sixty\"."},
        {"scenarios.render_timeout_seconds", "60.5", nullptr,
         "scenarios.render_timeout_seconds expects a whole number; got \"60.5\"."},
        {"interpolate.fps", "29.97", 29.97, ""},
        {"interpolate.fps", "fast", nullptr, "interpolate.fps expects a number; got \"fast\"."},
        {"window.maximized", "true", true, ""},
        {"window.maximized", "No", false, ""},
        {"window.maximized", "maybe", nullptr, "window.maximized expects true or false; got \"maybe\"."},
        {"comfyui_extra_api_urls", R"(["http://10.0.0.2:8188", "http://10.0.0.3:8188"])",
         ordered_json::array({"http://10.0.0.2:8188", "http://10.0.0.3:8188"}), ""},
        {"comfyui_extra_api_urls", "http://10.0.0.2:8188", nullptr,
         "settings.comfyui_extra_api_urls expects a list (a JSON array); got \"http://10.0.0.2:8188\"."},
        {"duplicate_speed_up.crop", R"({"top": 1, "bottom": 2, "left": 3, "right": 4})",
         ordered_json::parse(R"({"top": 1, "bottom": 2, "left": 3, "right": 4})"), ""},
        {"comfyui_api_url", "12", "12", ""},         // text settings keep the text
        {"someone.else", "60", "60", ""},            // so do keys the defaults do not know
        {"cropper.crop_rect", "[1,2]", "[1,2]", ""}, // and keys whose default is null
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.given.dump());
        // The store is shared by all cases, so the value to preserve is whatever the previous case
        // left: when "sixty" is refused, before is 45, not the default.
        const ordered_json before = execute_command(store, "settings", "get", {{"key", c.key}}).data["value"];
        const CommandResult r = execute_command(store, "settings", "set", {{"key", c.key}, {"value", c.given}});
        const ordered_json after = execute_command(store, "settings", "get", {{"key", c.key}}).data["value"];
        if (c.stored.is_null()) {
            EXPECT_FALSE(r.success);
            EXPECT_EQ(r.message, c.message);
            EXPECT_EQ(after, before);
        } else {
            EXPECT_TRUE(r.success) << r.message;
            EXPECT_EQ(after, c.stored);
            // updated_settings uses the key as it was given. "comfyui_extra_api_urls" appears
            // there without a section, although the refusal message writes it as
            // "settings.comfyui_extra_api_urls".
            EXPECT_EQ(r.updated_settings[c.key], c.stored);
        }
    }
    // The typed readers now see what was set.
    execute_command(store, "settings", "set", {{"key", "scenarios.render_timeout_seconds"}, {"value", "60"}});
    // A new store and a typed reader together show that the number was saved as a number.
    EXPECT_EQ(SettingsStore().get_int(keys::scenarios::RENDER_TIMEOUT_SECONDS), 60);
}

// Null and empty give empty text, up to eight characters give "***", and longer values keep four
// at each end. With nine, "123456789" becomes "1234...6789" and hides only the 5. Numbers are
// masked by their digits.
TEST(Commands, MaskSecret)
{
    const std::pair<ordered_json, std::string> cases[] = {
        {nullptr, ""},
        {"", ""},
        {"12345678", "***"},
        {"123456789", "1234...6789"},
        {1234567890123, "1234...0123"},
        // Characters, not UTF-16 units: each emoji is one character and stays whole.
        {"abc\U0001F600defghij\U0001F600", "abc\U0001F600...hij\U0001F600"},
        {"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600", "***"},
    };
    // Eight emoji are sixteen UTF-16 units but eight characters, so they are hidden whole;
    // counting units would have shown some of them.
    for (const auto &[value, masked] : cases)
        EXPECT_EQ(mask_secret(value), masked) << value.dump();
}

// A failed command ends the set, but an item that is not an object only adds a failure result.
// Here 42 is reported and the set goes on; the get without a key then fails and the fourth command
// never runs, hence three results from four items.
TEST(Commands, CommandSetStopsAtTheFirstFailure)
{
    test::TempInstall install;
    SettingsStore store;
    const auto results = execute_command_set(store, ordered_json::parse(R"({"commands": [
        {"section": "settings", "action": "set", "parameters": {"key": "window.height", "value": 700}},
        42,
        {"section": "settings", "action": "get"},
        {"section": "settings", "action": "get", "parameters": {"key": "window.width"}}
    ]})"));
    // Asserted because the results are indexed below.
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0].success);
    EXPECT_EQ(store.get("window", "height"), 700); // JSON values are stored as they came
    EXPECT_EQ(results[1].section, "unknown");
    EXPECT_EQ(results[1].message, "Command item must be an object.");
    EXPECT_FALSE(results[2].success);

    const auto bad = execute_command_set(store, ordered_json::parse(R"({"commands": {"section": "x"}})"));
    // A commands member that is not an array gives one failure in the name of the set itself, so
    // the caller still has a result to print.
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].section, "commands");
    EXPECT_EQ(bad[0].action, "execute");
    EXPECT_EQ(bad[0].message, "Command set must contain a commands array.");
    // A bare array is accepted as a set too; an empty one gives no results rather than the failure
    // above.
    EXPECT_TRUE(execute_command_set(store, ordered_json::array()).empty());
}

// The whole text is compared, so key order, the two-space indent and the presence of empty fields
// are all fixed. Empty lists and objects are printed, not left out.
TEST(Commands, ResultJsonHasTenKeysInOrder)
{
    CommandResult r = CommandResult::failure("s", "a", "caf\u00e9");
    EXPECT_EQ(r.to_json(), "{\n  \"success\": false,\n  \"section\": \"s\",\n  \"action\": \"a\",\n"
                           "  \"message\": \"caf\\u00e9\",\n  \"missing_required_parameters\": [],\n"
                           "  \"warnings\": [],\n  \"output_files\": [],\n  \"updated_settings\": {},\n"
                           "  \"next_required_action\": \"\",\n  \"data\": {}\n}");

    // Text that is not UTF-8 (a command set's key) is replaced in the echo; the document stays whole.
    CommandResult echo = CommandResult::ok("settings", "get", "Setting returned.");
    // The raw byte is put straight into the data, past the argument decoding, so the replacement
    // seen below can only come from to_json.
    echo.data = {{"key", "a\xff"}, {"value", nullptr}};
    // Parsing the output again shows that the document is still valid JSON; a search for the
    // replaced text alone would not.
    const auto printed = parse_json(QByteArray::fromStdString(echo.to_json()));
    ASSERT_TRUE(printed);
    EXPECT_EQ((*printed)["data"]["key"], "a\xef\xbf\xbd") << echo.to_json();
}

TEST(Commands, ArgumentsAreDecodedLikeFileNames)
{
    // Bytes the file name encoding cannot read (here a lone 0xFF) read as U+FFFD, so the key echoed in
    // the result is valid text; readable names arrive unchanged. (Windows reads the wide command line.)
    if (platform::is_windows())
        GTEST_SKIP();
    // Writable arrays, because argv is an array of char pointers and a string literal does not
    // convert to one in C++.
    char program[] = "Quorrin-App";
    char section[] = "settings";
    char action[] = "get";
    char option[] = "--key";
    char bad[] = "k\xff";
    char good[] = "caf\xc3\xa9";
    char *argv[] = {program, section, action, option, bad, good};
    const std::vector<std::string> args = platform::utf8_arguments(6, argv);
    ASSERT_EQ(args.size(), 6u);
    // The bytes ef bf bd are U+FFFD in UTF-8. One unreadable byte becomes one character, and the k
    // before it is kept.
    EXPECT_EQ(args[4], "k\xef\xbf\xbd");
    EXPECT_EQ(args[5], "caf\xc3\xa9");
    EXPECT_EQ(args[1], "settings");

    test::TempInstall install;
    SettingsStore store;
    // The sixth word follows the value of --key and belongs to no option, so it is dropped and the
    // key is the only parameter.
    const auto parsed = parse_cli_args(args);
    ASSERT_TRUE(parsed);
    const CommandResult r = execute_command(store, parsed->section, parsed->action, parsed->parameters);
    // No setting has this key, yet the get succeeds with a null value, which is what lets the
    // echoed key be checked.
    EXPECT_TRUE(r.success) << r.message;
    const auto printed = parse_json(QByteArray::fromStdString(r.to_json()));
    ASSERT_TRUE(printed);
    EXPECT_EQ((*printed)["data"]["key"], "k\xef\xbf\xbd");
}

// The param_ functions turn text, numbers and booleans into what a handler needs. They differ on
// empty or absent input: truth gives false, decimal gives 0, and whole number throws.
TEST(Commands, ParameterConversions)
{
    const ordered_json p = ordered_json::parse(R"({"t1": "YES", "t2": true, "t3": "1", "f1": "on", "f2": "0",
        "f3": false, "n1": " -12 ", "n2": "+7", "n3": 42, "bad1": "10.5", "bad2": "", "bad3": "1e3",
        "d1": "2.5", "d2": true, "d3": "", "d4": null, "d5": "abc", "path": "a//b/"})");
    // Case does not matter, so "YES" is true. "on" is not among the accepted words and reads as
    // false rather than as an error.
    for (const char *k : {"t1", "t2", "t3"})
        EXPECT_TRUE(param_truth(p, k)) << k;
    for (const char *k : {"f1", "f2", "f3", "absent"})
        EXPECT_FALSE(param_truth(p, k)) << k;
    // Spaces around the number and a leading plus are accepted. "10.5" is not rounded and "1e3" is
    // not read as 1000; both throw.
    EXPECT_EQ(param_whole_number(p, "n1"), -12);
    EXPECT_EQ(param_whole_number(p, "n2"), 7);
    EXPECT_EQ(param_whole_number(p, "n3"), 42);
    for (const char *k : {"bad1", "bad2", "bad3", "absent"})
        EXPECT_THROW(param_whole_number(p, k), std::exception) << k;
    EXPECT_DOUBLE_EQ(param_decimal(p, "d1"), 2.5);
    // A bare flag arrives as true and reads as 1.0. Only text that is not a number, such as "abc",
    // throws.
    EXPECT_DOUBLE_EQ(param_decimal(p, "d2"), 1.0);
    EXPECT_DOUBLE_EQ(param_decimal(p, "d3"), 0.0);
    EXPECT_DOUBLE_EQ(param_decimal(p, "d4"), 0.0);
    EXPECT_DOUBLE_EQ(param_decimal(p, "absent"), 0.0);
    EXPECT_THROW(param_decimal(p, "d5"), std::exception);
    // The path is cleaned on the way in: the doubled and the trailing separators of "a//b/" are
    // gone.
    EXPECT_EQ(param_path(p, "path"), QStringLiteral("a/b"));
}
