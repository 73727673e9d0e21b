#include "quorrin/engine/scenarios/event_render.h"

#include "quorrin/engine/comfyui/workflow_api_form.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/platform/system.h"
#include "quorrin/engine/scenarios/hand_over.h"
#include "quorrin/engine/scenarios/run_records.h"
#include "quorrin/engine/scenarios/scenario_servers.h"
#include "quorrin/engine/scenarios/scenario_workflows.h"
#include "quorrin/engine/scenarios/scenarios.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <chrono>
#include <utility>

using namespace Qt::StringLiterals;

namespace quorrin::runner {

namespace {

bool has_video_extension(const QString &path)
{
    const QString lower = path.toLower();
    for (const QString &extension : VIDEO_EXTENSIONS) {
        if (lower.endsWith(extension))
            return true;
    }
    return false;
}

// The first listed video that exists, else the first listed video (the server may report a file the
// application cannot see, e.g. on another drive mapping), else nothing.
std::optional<QString> choose_primary_video(const QStringList &files)
{
    std::optional<QString> first_listed;
    for (const QString &file : files) {
        if (!has_video_extension(file))
            continue;
        if (QFileInfo(file).isFile())
            return file;
        if (!first_listed)
            first_listed = file;
    }
    return first_listed;
}

// Queues the patched editor-form workflow. A stock ComfyUI server only queues the API form and refuses
// the editor form with an HTTP error (400, or 500 when the document starts with a number); the workflow
// is then converted with the server's node definitions, patched again by class and input name (values
// kept inside subgraphs or behind primitives escape the editor-form edits) and queued once more.
// `sent` receives the document the server accepted.
QString submit_workflow(const RunSession &s, ServerSlot &slot, const ordered_json &workflow, const ScenarioEvent &event,
                        const QString &uploaded, ordered_json &sent)
{
    try {
        QString id = slot.client.submit_prompt(workflow, s.callbacks.cancel);
        sent = workflow;
        return id;
    } catch (const ComfyUIHttpError &refusal) {
        if (!is_editor_workflow(workflow))
            throw;
        logger()->info("Editor form refused: {}", refusal.what());
    }
    s.log(u"ComfyUI refused the editor form; submitting the converted API form."_s);
    if (!slot.object_info)
        slot.object_info = slot.client.get_json(u"/object_info"_s, OBJECT_INFO_TIMEOUT, s.callbacks.cancel);
    ordered_json prompt;
    try {
        prompt = editor_to_api_workflow(workflow, *slot.object_info);
    } catch (const WorkflowFormatError &e) {
        // The same document fails on every server: the run ends here, naming the file.
        throw Error(u"Workflow %1: %2"_s.arg(native(event.workflow_path), e.message()));
    }
    patch_wan22_i2v_api_workflow(prompt, uploaded, event.positive_prompt.trimmed(), event.negative_prompt.trimmed(),
                                 s.project.width, s.project.height, s.project.frame_count, s.project.fps);
    patch_output_prefix(prompt, event_output_prefix(s.run_id, event.id));
    QString id = slot.client.submit_prompt(prompt, s.callbacks.cancel);
    sent = std::move(prompt);
    return id;
}

// Takes one of this run's prompts back from the server after a stop request, so that the GPU does not
// go on rendering what nobody waits for. Failures are logged: the run is ending anyway.
void withdraw_prompt(const RunSession &s, const ComfyUIClient &client, const QString &prompt_id)
{
    try {
        const QString done = client.withdraw_prompt(prompt_id);
        if (done == u"interrupted"_s)
            s.log(u"Stopped prompt %1 on ComfyUI."_s.arg(prompt_id));
        else if (done == u"deleted"_s)
            s.log(u"Removed prompt %1 from ComfyUI's queue."_s.arg(prompt_id));
    } catch (const std::exception &e) {
        s.log(u"Could not withdraw prompt %1 from ComfyUI: %2"_s.arg(prompt_id, QString::fromUtf8(e.what())));
    }
}

// Waits for the prompt's history entry, with the slot's progress socket when the prompt is on the slot's
// own server; on a stop request the prompt is withdrawn before the cancellation goes on.
ordered_json wait_for_render(const RunSession &s, ServerSlot &slot, const ComfyUIClient &client,
                             const QString &prompt_id, const ordered_json &prompt)
{
    const bool own = &client == &slot.client && slot.listener;
    HistoryWatch watch;
    if (own) {
        follow_prompt(s, *slot.live, prompt_id, prompt);
        watch = slot.listener->watch(prompt_id);
    }
    try {
        ordered_json entry =
            client.wait_for_history(prompt_id, s.render_timeout_seconds, s.callbacks.cancel, s.log_fn(), watch);
        end_live_event(*slot.live);
        return entry;
    } catch (...) {
        end_live_event(*slot.live);
        if (s.cancelled())
            withdraw_prompt(s, client, prompt_id);
        throw;
    }
}

// The history entry of a prompt queued before the run stopped, when the server has it or still works on
// it; nothing when the event has to be queued again.
std::optional<ordered_json> recover_prompt(const RunSession &s, ServerSlot &slot, int n, const PromptRecord &record)
{
    const std::optional<ComfyUIClient> own =
        record.server == slot.url ? std::nullopt
                                  : std::optional<ComfyUIClient>(std::in_place, record.server, s.client_options);
    const ComfyUIClient &client = own ? *own : slot.client;
    const QString id = record.prompt_id;
    ordered_json history;
    ordered_json queue;
    try {
        history = client.get_json(u"/history/"_s + QString::fromLatin1(QUrl::toPercentEncoding(id)),
                                  s.client_options.history_request_timeout, s.callbacks.cancel);
        if (!history.is_object() || !history.contains(u8(id)))
            queue = client.get_json(u"/queue"_s, s.client_options.status_timeout, s.callbacks.cancel);
    } catch (const HttpTransportError &e) {
        if (s.cancelled())
            throw ComfyUIError(u"Render cancelled."_s);
        s.log(u"Event %1: could not ask %2 about prompt %3 (%4); queueing it again."_s.arg(n).arg(
            record.server, id, QString::fromUtf8(e.what())));
        return std::nullopt;
    }
    switch (prompt_state(id, history, queue)) {
    case PromptState::Finished:
        s.log(u"Event %1: prompt %2 finished while the run was stopped; taking its outputs."_s.arg(n).arg(id));
        return history[u8(id)];
    case PromptState::Pending:
        s.log(u"Event %1: prompt %2 is still queued on %3; waiting for it."_s.arg(n).arg(id, record.server));
        return wait_for_render(s, slot, client, id, ordered_json::object());
    case PromptState::Failed:
        s.log(u"Event %1: prompt %2 failed on the server; queueing it again."_s.arg(n).arg(id));
        return std::nullopt;
    case PromptState::Unknown:
        break;
    }
    s.log(u"Event %1: prompt %2 is unknown to the server; queueing it again."_s.arg(n).arg(id));
    return std::nullopt;
}

} // namespace

void render_event(RunSession &s, ServerSlot &slot, size_t index)
{
    const ScenarioEvent &event = s.project.events.at(index);
    const int n = int(index) + 1;
    const int total = int(s.project.events.size());
    if (s.cancelled())
        throw Error("Scenario cancelled.");
    s.progress(int(double(s.completed()) / total * 80), u"Rendering event %1/%2"_s.arg(n).arg(total));
    s.log(u"Rendering event %1 of %2"_s.arg(n).arg(total));

    HandOver hand_over = hand_over_into(s, index);

    const auto event_start = std::chrono::steady_clock::now();
    start_live_event(*slot.live, n);
    std::optional<ordered_json> entry;
    QString input_image;
    if (const std::optional<PromptRecord> record = s.prompt_of(event.id)) {
        entry = recover_prompt(s, slot, n, *record);
        if (entry)
            input_image = recovered_input_image(s, event, hand_over);
    }
    if (!entry) {
        input_image = input_image_of(s, event, n, hand_over);
        const QString uploaded = slot.client.upload_image(input_image, u"input"_s, true, s.callbacks.cancel);
        ordered_json workflow = load_and_patch_workflow(s.project, event, uploaded);
        // Servers that share an output folder number their files independently; a name of the run's and
        // the event's own keeps two renders from ever writing the same file.
        patch_output_prefix(workflow, event_output_prefix(s.run_id, event.id));
        ordered_json sent;
        const QString prompt_id = submit_workflow(s, slot, workflow, event, uploaded, sent);
        {
            // Recorded before the wait: a run killed while the server renders finds the prompt again.
            const std::lock_guard lock(s.state_mutex);
            s.prompts.insert(event.id, {prompt_id, slot.url});
            write_prompt_records(s);
        }
        s.log(u"Submitted ComfyUI prompt: "_s + prompt_id);
        entry = wait_for_render(s, slot, slot.client, prompt_id, sent);
    }
    end_live_event(*slot.live);

    const QStringList files = output_files_from_history(*entry, s.output_root);
    const std::optional<QString> primary = choose_primary_video(files);
    if (!primary)
        throw Error(u"Event %1: output video not found."_s.arg(n));

    ScenarioEventResult result;
    result.event_id = event.id;
    result.workflow_path = event.workflow_path;
    result.input_image_path = native(input_image);
    result.used_previous_last_frame = event.use_previous_last_frame;
    for (const QString &file : files)
        result.output_files << native(file);
    result.primary_video_path = native(*primary);
    result.seam_guard = hand_over.record;
    if (auto it = s.chain_positions.constFind(event.id); it != s.chain_positions.constEnd()) {
        result.chain_id = it->first;
        result.chain_order = it->second;
    }
    int completed = 0;
    {
        const std::lock_guard lock(s.state_mutex);
        // A clip another event already has was written over by one of the two renders (servers sharing
        // an output folder, a save node that ignores its prefix): recording it twice would lose a clip
        // without a word.
        const QString clip = QDir::cleanPath(QDir::fromNativeSeparators(*primary));
        for (const ScenarioEventResult &other : s.results) {
            if (other.event_id == event.id ||
                QDir::cleanPath(QDir::fromNativeSeparators(other.primary_video_path))
                        .compare(clip, platform::is_windows() ? Qt::CaseInsensitive : Qt::CaseSensitive) != 0)
                continue;
            const int other_n = event_index(s.project.events, other.event_id) + 1;
            throw Error(u"Event %1: ComfyUI reported %2 as its clip, which is already the clip of event %3; the "
                        u"two renders wrote the same file."_s.arg(n)
                            .arg(native(*primary))
                            .arg(other_n));
        }
        s.results.push_back(result);
        s.event_seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - event_start).count());
        completed = int(s.results.size());
        write_checkpoint(s);
    }
    s.log(u"Event %1 complete: %2"_s.arg(n).arg(native(*primary)));
    s.progress(int(double(completed) / total * 80), u"Rendered %1/%2"_s.arg(completed).arg(total));
}

} // namespace quorrin::runner

namespace quorrin {

QString event_output_prefix(const QString &run_id, const QString &event_id)
{
    QString safe;
    for (const QChar c : event_id)
        safe += (c.isLetterOrNumber() && c.unicode() < 128) || c == u'-' || c == u'_' ? c : u'_';
    return u"quorrin/%1/%2"_s.arg(run_id, safe.isEmpty() ? u"event"_s : safe);
}

} // namespace quorrin
