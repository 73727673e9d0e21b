#include "quorrin/engine/commands/commands.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/scenarios/scenario_runner.h"
#include "quorrin/engine/scenarios/scenarios.h"
#include "quorrin/engine/core/text.h"

#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

const char *const SECTION = "scenarios";

long long count_field(const ordered_json &doc, const char *key)
{
    auto it = doc.find(key);
    return it == doc.end() ? 0 : json_to_integer(*it).value_or(0);
}

CommandResult load(SettingsStore &store, const ordered_json &params)
{
    // The absolute form, so the Scenarios tab finds the file again whatever folder it starts in.
    const QString path = QFileInfo(param_path(params, "path")).absoluteFilePath();
    const ScenarioProject project = load_scenario(path);
    store.set(keys::scenarios::LAST_SCENARIO_PATH, u8(path));
    CommandResult result = CommandResult::ok(SECTION, "load", "Loaded scenario: " + u8(project.name));
    result.data = project.to_dict();
    return result;
}

CommandResult save(const ordered_json &params)
{
    ScenarioProject project;
    const QString name = qs(param_text(params, "name"));
    if (!name.isEmpty())
        project.name = name;
    const QString written = save_scenario(project, param_path(params, "path"));
    CommandResult result = CommandResult::ok(SECTION, "save", "Saved scenario: " + display_path(written));
    result.output_files.push_back(display_path(written));
    return result;
}

CommandResult checkpoint(const ordered_json &params)
{
    const ordered_json doc = load_checkpoint(param_path(params, "path"));
    CommandResult result =
        CommandResult::ok(SECTION, "checkpoint",
                          "Checkpoint contains " + std::to_string(count_field(doc, "completed_events")) + "/" +
                              std::to_string(count_field(doc, "total_events")) + " completed scenes.");
    result.data = doc;
    return result;
}

} // namespace

CommandResult handle_scenarios_command(SettingsStore &store, const std::string &action, const ordered_json &params)
{
    if (action == "load")
        return load(store, params);
    if (action == "save")
        return save(params);
    if (action == "checkpoint")
        return checkpoint(params);
    if (action == "run")
        return CommandResult::failure(SECTION, action, "Running scenarios from the command line is not available yet.");
    throw Error("Unknown scenarios action: " + action);
}

} // namespace quorrin
