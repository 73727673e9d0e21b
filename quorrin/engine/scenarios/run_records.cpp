/*
 * Turns a run's state into the JSON files of its run folder and reads them back to decide whether
 * an interrupted run can be continued. While a run goes on, its session is written to the
 * checkpoint and the prompt file; at the end the same event records go into the metadata. For a
 * resume, load_checkpoint checks the file's shape, checkpoint_scenario picks the scenario to
 * continue with, and resume_refusal compares the two. unfinished_run_checkpoint uses that same
 * comparison to find a run worth offering.
 */
#include "quorrin/engine/scenarios/run_records.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/json_io.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/scenarios/scenarios.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace quorrin::runner {

namespace {

// Local time to the second, without a UTC offset, so a reader on a machine in another time zone
// cannot convert it back.
QString timestamp_text(const QDateTime &time)
{
    return time.toLocalTime().toString(u"yyyy-MM-dd'T'HH:mm:ss"_s);
}

ordered_json string_array(const QStringList &items)
{
    // Starting from array() makes an empty list come out as [] and not as null, which from_json
    // and load_checkpoint would not accept as an array.
    ordered_json out = ordered_json::array();
    for (const QString &item : items)
        out.push_back(u8(item));
    return out;
}

ordered_json results_array(const std::vector<ScenarioEventResult> &results)
{
    ordered_json out = ordered_json::array();
    for (const ScenarioEventResult &result : results)
        out.push_back(result.to_json());
    return out;
}

} // namespace

// Reads s.results directly because the caller holds state_mutex: completed() or result_of() would
// lock that non-recursive mutex a second time and hang.
void write_checkpoint(const RunSession &s)
{
    // One reading of the clock serves both the scenario and updated_at, so the two agree within a
    // checkpoint.
    const QDateTime now = s.now();
    ordered_json doc = ordered_json::object();
    doc["schema_version"] = CHECKPOINT_SCHEMA_VERSION;
    doc["scenario"] = s.project.to_dict(now);
    doc["completed_events"] = s.results.size();
    doc["total_events"] = s.project.events.size();
    // These records are in the order the events finished, which with several servers can differ
    // from scenario order; a reader must match them by event_id.
    doc["events"] = results_array(s.results);
    doc["updated_at"] = u8(timestamp_text(now));
    write_json_file_atomic(QDir(s.run_folder).filePath(u"checkpoint.json"_s), doc);
}

// Rewrites the whole file from the session's hash on each call. QHash has no defined order, so the
// order of the entries in the file means nothing.
void write_prompt_records(const RunSession &s)
{
    ordered_json doc = ordered_json::object();
    for (auto it = s.prompts.constBegin(); it != s.prompts.constEnd(); ++it) {
        ordered_json record = ordered_json::object();
        record["prompt_id"] = u8(it->prompt_id);
        record["server"] = u8(it->server);
        doc[u8(it.key())] = std::move(record);
    }
    write_json_file_atomic(QDir(s.run_folder).filePath(QString::fromLatin1(RUN_PROMPTS_FILE)), doc);
}

QHash<QString, std::pair<QString, QString>> read_prompt_records(const QString &run_folder)
{
    QHash<QString, std::pair<QString, QString>> out;
    const auto doc = read_json_file(QDir(run_folder).filePath(QString::fromLatin1(RUN_PROMPTS_FILE)));
    if (!doc || !doc->is_object())
        return out;
    for (const auto &item : doc->items()) {
        const PromptRecord record{json_text_field(item.value(), "prompt_id"), json_text_field(item.value(), "server")};
        // A prompt can be looked up again only with both its id and the server that holds it, so
        // half a record is dropped here and the event counts as having none.
        if (!record.prompt_id.isEmpty() && !record.server.isEmpty())
            out.insert(qs(item.key()), {record.prompt_id, record.server});
    }
    return out;
}

QString write_run_metadata(const RunSession &s, const QStringList &joined_outputs)
{
    const QString metadata_path = QDir(s.run_folder).filePath(u"metadata.json"_s);
    ordered_json run = ordered_json::object();
    run["run_id"] = u8(s.run_id);
    run["scenario_name"] = u8(s.project.name);
    // The clock is read when this record is written, at the end of the run; the run's start is not
    // what created_at holds.
    run["created_at"] = u8(timestamp_text(s.now()));
    run["joined_outputs"] = string_array(joined_outputs);
    run["encode_ran"] = false;
    run["events"] = results_array(s.results);
    ordered_json metadata = ordered_json::object();
    metadata["schema_version"] = RUN_METADATA_SCHEMA_VERSION;
    metadata["scenario"] = s.project.to_dict(s.now());
    metadata["run"] = std::move(run);
    // Encode Merge may be scanning the runs folder at this moment: it must see no file or a whole one.
    write_json_file_atomic(metadata_path, metadata);
    return metadata_path;
}

} // namespace quorrin::runner

namespace quorrin {

// The keys here and in from_json have to stay in step: a key renamed on one side is read back as a
// default, without an error.
ordered_json ScenarioEventResult::to_json() const
{
    ordered_json j = ordered_json::object();
    j["event_id"] = u8(event_id);
    j["workflow_path"] = u8(workflow_path);
    j["input_image_path"] = u8(input_image_path);
    j["used_previous_last_frame"] = used_previous_last_frame;
    j["output_files"] = runner::string_array(output_files);
    j["primary_video_path"] = u8(primary_video_path);
    j["chain_id"] = u8(chain_id);
    j["chain_order"] = chain_order;
    j["joined_output_path"] = u8(joined_output_path);
    j["represented_by_joined_output"] = represented_by_joined_output;
    // Left out when null, so events without seam guard data carry no empty key; from_json then
    // leaves the field as it was constructed.
    if (!seam_guard.is_null())
        j["seam_guard"] = seam_guard;
    return j;
}

// Reads leniently: a missing key or a value of the wrong type keeps the field's default, and
// anything but an object gives a default record. For example, a chain_order stored as the text "2"
// is ignored, while the number 2 is taken.
ScenarioEventResult ScenarioEventResult::from_json(const ordered_json &obj)
{
    ScenarioEventResult r;
    if (!obj.is_object())
        return r;
    const auto text = [&](const char *key, QString &out) {
        if (auto it = obj.find(key); it != obj.end() && it->is_string())
            out = qs(it->get_ref<const std::string &>());
    };
    const auto flag = [&](const char *key, bool &out) {
        if (auto it = obj.find(key); it != obj.end() && it->is_boolean())
            out = it->get<bool>();
    };
    text("event_id", r.event_id);
    text("workflow_path", r.workflow_path);
    text("input_image_path", r.input_image_path);
    flag("used_previous_last_frame", r.used_previous_last_frame);
    if (auto it = obj.find("output_files"); it != obj.end() && it->is_array()) {
        // Entries that are not strings are skipped one by one, so a bad entry does not cost the
        // rest of the list.
        for (const ordered_json &file : *it)
            if (file.is_string())
                r.output_files << qs(file.get_ref<const std::string &>());
    }
    text("primary_video_path", r.primary_video_path);
    text("chain_id", r.chain_id);
    if (auto it = obj.find("chain_order"); it != obj.end() && it->is_number_integer())
        r.chain_order = it->get<int>();
    text("joined_output_path", r.joined_output_path);
    flag("represented_by_joined_output", r.represented_by_joined_output);
    if (auto it = obj.find("seam_guard"); it != obj.end() && it->is_object())
        r.seam_guard = *it;
    return r;
}

// Callers can rely on an object with an "events" array. The "scenario" part is not checked here;
// resume_refusal and checkpoint_scenario each test it themselves.
ordered_json load_checkpoint(const QString &path)
{
    const auto doc = read_json_file(path);
    if (!doc)
        throw Error(u"Could not load scenario checkpoint: %1"_s.arg(QDir::toNativeSeparators(path)));
    if (!doc->is_object() || !doc->contains("events") || !doc->at("events").is_array())
        throw Error("Scenario checkpoint is invalid.");
    return *doc;
}

// Returns the reason a resume is refused, or an empty string when it may go ahead. Fields outside
// the comparisons below, such as the scenario's name or preset, may change without blocking a
// resume.
QString resume_refusal(const ordered_json &checkpoint, const ScenarioProject &project)
{
    auto stored_doc = checkpoint.find("scenario");
    if (stored_doc == checkpoint.end() || !stored_doc->is_object())
        return u"Cannot resume: the checkpoint holds no scenario."_s;
    // Both sides go through the reader, so a legacy repair made on loading is no change.
    const ScenarioProject stored = ScenarioProject::from_dict(*stored_doc);
    // The events are compared in their written form, so a change to any value to_dict stores for
    // them, or to their order, refuses the resume.
    if (stored.to_dict()["events"] != project.to_dict()["events"])
        return u"Cannot resume: the scenario's events changed since the checkpoint was written. Run it again "
               u"instead."_s;
    if (stored.width != project.width || stored.height != project.height || stored.frame_count != project.frame_count ||
        stored.fps != project.fps || stored.model_id != project.model_id)
        return u"Cannot resume: the scenario's size, frame count, frame rate or model changed since the checkpoint "
               u"was written. Run it again instead."_s;
    return {};
}

// Prefers the scenario file on disk over the checkpoint's copy and falls back to the copy when the
// file is gone or does not load. The file may have been edited since the run, so the result can
// differ from the checkpoint; resume_refusal is the test for that. A checkpoint without a scenario
// gives a default project.
ScenarioProject checkpoint_scenario(const ordered_json &checkpoint)
{
    ScenarioProject stored;
    if (auto it = checkpoint.find("scenario"); it != checkpoint.end() && it->is_object())
        stored = ScenarioProject::from_dict(*it);
    if (!stored.current_path.isEmpty() && QFileInfo(stored.current_path).isFile()) {
        try {
            return load_scenario(stored.current_path);
        } catch (const std::exception &e) {
            runner::logger()->warn("Could not read {}; resuming from the checkpoint's copy: {}",
                                   u8(stored.current_path), e.what());
        }
    }
    return stored;
}

// Finds the newest checkpoint that belongs to this scenario file and can still be resumed, or
// returns an empty string. A project that was never saved has no path to match and finds nothing.
QString unfinished_run_checkpoint(const ScenarioProject &project)
{
    if (project.current_path.isEmpty())
        return {};
    const QString own = QFileInfo(project.current_path).absoluteFilePath();
    QDir runs(paths().scenario_runs_dir);
    QString newest;
    QDateTime newest_time;
    for (const QFileInfo &folder : runs.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString checkpoint_path = QDir(folder.filePath()).filePath(u"checkpoint.json"_s);
        const QFileInfo checkpoint_file(checkpoint_path);
        // metadata.json is written when a run is complete, so its presence rules the folder out.
        if (!checkpoint_file.isFile() || QFileInfo::exists(QDir(folder.filePath()).filePath(u"metadata.json"_s)))
            continue;
        // Comparing times first saves parsing checkpoints that could not win anyway. With equal
        // times the folder listed first stays.
        if (!newest.isEmpty() && checkpoint_file.lastModified() <= newest_time)
            continue;
        const auto doc = read_json_file(checkpoint_path);
        if (!doc || !doc->is_object() || !doc->contains("scenario") || !(*doc)["scenario"].is_object())
            continue;
        const QString stored_path = json_text_field((*doc)["scenario"], "current_path");
        if (stored_path.isEmpty() || QFileInfo(stored_path).absoluteFilePath() != own)
            continue;
        // newest is set only after this last test, so an unusable checkpoint does not hide an
        // older usable one: with files from 10:00 (usable), 11:00 (usable) and 12:00 (refused),
        // the one from 11:00 is returned.
        if (!resume_refusal(*doc, project).isEmpty())
            continue;
        newest = checkpoint_path;
        newest_time = checkpoint_file.lastModified();
    }
    return newest;
}

} // namespace quorrin
