#include "quorrin/engine/commands/command_tables.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/numbers.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/platform/system.h"
#include "quorrin/engine/scenarios/scenario_runner.h"
#include "quorrin/engine/scenarios/scenarios.h"

#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// A count of the checkpoint as the runner writes it: a whole number, 0 when absent. Anything else
// (2.5, "x") means the file was not written by a run, and showing a coerced number would hide that.
long long count_field(const ordered_json &doc, const char *key)
{
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null())
        return 0;
    const std::optional<long long> count = json_whole_number(*it);
    if (!count)
        throw Error("Scenario checkpoint is invalid: " + std::string(key) + " is not a whole number.");
    return *count;
}

CommandResult load(const CommandContext &context, const ordered_json &params)
{
    // The absolute form, so the Scenarios tab finds the file again whatever folder it starts in.
    const QString path = QFileInfo(param_path(params, "path")).absoluteFilePath();
    const ScenarioProject project = load_scenario(path);
    context.store.set(keys::scenarios::LAST_SCENARIO_PATH, u8(path));
    CommandResult result = context.ok("Loaded scenario: " + u8(project.name));
    result.data = project.to_dict();
    return result;
}

CommandResult save(const CommandContext &context, const ordered_json &params)
{
    ScenarioProject project;
    const QString name = qs(param_text(params, "name"));
    if (!name.isEmpty())
        project.name = name;
    // A path ending in a separator names a folder; dropping the separator (as the normal form does)
    // would quietly write a file named like the folder instead.
    const std::string given = param_text(params, "path");
    const bool names_folder =
        !given.empty() && (given.back() == '/' || (platform::is_windows() && given.back() == '\\'));
    const QString path = param_path(params, "path");
    if (names_folder)
        throw Error("Scenario file is a folder, not a file: " + display_path(path));
    const QString written = save_scenario(project, path);
    CommandResult result = context.ok("Saved scenario: " + display_path(written));
    result.output_files.push_back(display_path(written));
    return result;
}

CommandResult checkpoint(const CommandContext &context, const ordered_json &params)
{
    const ordered_json doc = load_checkpoint(param_path(params, "path"));
    CommandResult result = context.ok("Checkpoint contains " + std::to_string(count_field(doc, "completed_events")) +
                                      "/" + std::to_string(count_field(doc, "total_events")) + " completed scenes.");
    result.data = doc;
    return result;
}

CommandResult run_result(const CommandContext &context, const ScenarioRunResult &outcome, ordered_json logs,
                         bool dry_run)
{
    CommandResult result = context.ok(dry_run ? "Scenario dry run complete." : "Scenario complete.");
    for (const QString &joined : outcome.joined_outputs)
        result.output_files.push_back(display_path(joined));
    result.data = ordered_json::object();
    result.data["metadata_path"] =
        outcome.metadata_path.isEmpty() ? std::string() : display_path(outcome.metadata_path);
    // The run's clips in scenario order, the folder Encode Merge is given after a run.
    result.data["clips_folder"] = outcome.clips_folder.isEmpty() ? std::string() : display_path(outcome.clips_folder);
    result.data["logs"] = std::move(logs);
    return result;
}

CommandResult run(const CommandContext &context, const ordered_json &params)
{
    const ScenarioProject project = load_scenario(param_path(params, "path"));
    const bool dry_run = param_truth(params, "dry_run");
    // Nothing stops a command-mode run but ending the process.
    const CancelFlag never_set;
    ordered_json logs = ordered_json::array();
    const ScenarioRunResult outcome =
        ScenarioRunner(context.store)
            .run(project, {.cancel = &never_set,
                           .log = [&logs](const QString &line) { logs.push_back(u8(line)); },
                           .dry_run = dry_run});
    return run_result(context, outcome, std::move(logs), dry_run);
}

// Continues a stopped or crashed run from its checkpoint, in its run folder. The scenario is the file
// the run was started from when it still exists (an edited file is refused), else the checkpoint's copy.
CommandResult resume(const CommandContext &context, const ordered_json &params)
{
    const QString checkpoint_path = param_path(params, "checkpoint");
    const ScenarioProject project = checkpoint_scenario(load_checkpoint(checkpoint_path));
    const CancelFlag never_set;
    ordered_json logs = ordered_json::array();
    const ScenarioRunResult outcome =
        ScenarioRunner(context.store)
            .resume(project, checkpoint_path,
                    {.cancel = &never_set, .log = [&logs](const QString &line) { logs.push_back(u8(line)); }});
    return run_result(context, outcome, std::move(logs), false);
}

} // namespace

std::vector<CommandSpec> scenarios_commands()
{
    return {
        {.section = "scenarios", .action = "load", .parameters = {{.name = "path", .required = true}}, .handler = load},
        {.section = "scenarios",
         .action = "save",
         .parameters = {{.name = "path"}, {.name = "name"}},
         .modifies_files = true,
         .handler = save},
        {.section = "scenarios",
         .action = "run",
         .parameters = {{.name = "path", .required = true}, {.name = "dry_run", .default_value = false}},
         .modifies_files = true,
         .long_running = true,
         .handler = run},
        {.section = "scenarios",
         .action = "resume",
         .parameters = {{.name = "checkpoint",
                         .required = true,
                         .description = "checkpoint.json of the run to continue"}},
         .modifies_files = true,
         .long_running = true,
         .handler = resume},
        {.section = "scenarios",
         .action = "checkpoint",
         .parameters = {{.name = "path", .required = true}},
         .handler = checkpoint},
    };
}

} // namespace quorrin
