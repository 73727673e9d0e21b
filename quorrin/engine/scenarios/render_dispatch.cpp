#include "quorrin/engine/scenarios/render_dispatch.h"

#include "quorrin/engine/comfyui/comfyui_client.h"
#include "quorrin/engine/comfyui/comfyui_progress.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/json_io.h"
#include "quorrin/engine/scenarios/event_render.h"
#include "quorrin/engine/scenarios/live_progress.h"
#include "quorrin/engine/scenarios/run_records.h"
#include "quorrin/engine/scenarios/scenario_servers.h"
#include "quorrin/engine/scenarios/scenarios.h"

#include <QHash>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorrin::runner {

namespace {

// How long a run waits for a server's progress socket before queueing its first prompt anyway.
constexpr std::chrono::seconds SOCKET_CONNECT_WAIT{2};

// A server error that another server may not have: no connection, a server-side failure (5xx), a render
// the server reported as failed or did not finish in time. A refused document (4xx), a missing output
// and a local failure (ffmpeg, files) would fail on every server.
bool is_server_failure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ComfyUIHttpError &e) {
        return e.status() >= 500;
    } catch (const HttpTransportError &) {
        return true;
    } catch (const ComfyUIError &) {
        return true;
    } catch (...) {
        return false;
    }
}

QString what_of(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return u"unknown error"_s;
    }
}

// Units of work in scenario order: each last-frame chain (its events need each other's last frames, so
// they stay on one server) and each event outside chains. Units whose events are all finished are left
// out.
std::vector<std::vector<size_t>> work_units(const RunSession &s)
{
    QHash<QString, size_t> index_of;
    for (size_t i = 0; i < s.project.events.size(); ++i)
        index_of.insert(s.project.events[i].id, i);
    std::vector<std::vector<size_t>> units;
    std::vector<bool> in_chain(s.project.events.size(), false);
    std::vector<std::pair<size_t, std::vector<size_t>>> ordered;
    for (const ChainInfo &chain : detect_last_frame_chains(s.project.events)) {
        std::vector<size_t> unit;
        for (const QString &id : chain.event_ids) {
            const size_t i = index_of.value(id);
            in_chain[i] = true;
            unit.push_back(i);
        }
        ordered.emplace_back(unit.front(), unit);
    }
    for (size_t i = 0; i < s.project.events.size(); ++i)
        if (!in_chain[i])
            ordered.emplace_back(i, std::vector<size_t>{i});
    std::sort(ordered.begin(), ordered.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto &entry : ordered) {
        std::vector<size_t> &unit = entry.second;
        const bool open =
            std::any_of(unit.begin(), unit.end(), [&](size_t i) { return !s.result_of(s.project.events[i].id); });
        if (open)
            units.push_back(std::move(unit));
    }
    return units;
}

// The unit's prompts queued on a server that dropped out: the server that takes the unit next queues
// them afresh instead of asking the failed one about them first.
void forget_prompts_on(RunSession &s, const std::vector<size_t> &unit, const QString &url)
{
    const std::lock_guard lock(s.state_mutex);
    bool changed = false;
    for (const size_t index : unit) {
        const QString &id = s.project.events[index].id;
        if (auto it = s.prompts.find(id); it != s.prompts.end() && it->server == url) {
            s.prompts.erase(it);
            changed = true;
        }
    }
    if (changed)
        write_prompt_records(s);
}

// What the servers take from: units not yet taken, and what became of the run.
struct Dispatch {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<size_t> queue; // indexes into units
    int working = 0;          // units taken and neither finished nor given back
    int servers_left = 0;     // servers that have not dropped out
    std::exception_ptr failure;
    QStringList skipped; // "<url>: <reason>" of each server that could not be used
};

struct ServerPlan {
    QString url;
    bool primary = false; // the configured server: the starter app may bring it up
    QString starter_app;
    double startup_timeout_seconds = 0;
    bool check = false; // compare it with the workflows' needs before use
};

// Waits until an extra server is reachable and idle. Gives up (false) once the other servers have
// finished all the work, so a slow or absent extra server never holds up the end of the run.
bool wait_for_extra_server(const RunSession &s, const ServerSlot &slot, const ServerPlan &plan,
                           const std::function<bool()> &work_done)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(plan.startup_timeout_seconds));
    QString last_message;
    while (true) {
        if (s.cancelled())
            throw ComfyUIError(u"ComfyUI wait cancelled."_s);
        if (work_done())
            return false;
        const ComfyUIStatus status = slot.client.status();
        if (status.message != last_message) {
            s.log(u"%1: %2"_s.arg(plan.url, status.message));
            last_message = status.message;
        }
        if (status.reachable && status.ready)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            throw ComfyUIError(u"ComfyUI did not become ready within %1 seconds."_s.arg(plan.startup_timeout_seconds));
        std::this_thread::sleep_for(
            std::min<std::chrono::milliseconds>(s.client_options.poll_interval, std::chrono::milliseconds(200)));
    }
}

// Brings the server up (or waits until it is idle) and, with several servers, checks that it has what
// the workflows need. Throws when it cannot be used; false when the work was done before it was ready.
bool prepare_server(const RunSession &s, ServerSlot &slot, const ServerPlan &plan, const WorkflowNeeds &needs,
                    const std::function<bool()> &work_done)
{
    if (plan.primary) {
        s.log(u"Waiting for ComfyUI"_s);
        slot.client.start_if_needed(plan.starter_app, plan.startup_timeout_seconds, s.callbacks.cancel, s.log_fn());
        s.log(u"ComfyUI ready"_s);
    } else {
        s.log(u"Waiting for ComfyUI at "_s + plan.url);
        if (!wait_for_extra_server(s, slot, plan, work_done))
            return false;
    }
    if (!plan.check)
        return true;
    slot.object_info = slot.client.get_json(u"/object_info"_s, OBJECT_INFO_TIMEOUT, s.callbacks.cancel);
    std::optional<std::set<std::string>> models;
    if (!needs.model_files.empty()) {
        // Older servers have no model listing; their models are then taken on trust.
        ordered_json folders;
        try {
            folders = slot.client.get_json(u"/models"_s, s.client_options.history_request_timeout, s.callbacks.cancel);
        } catch (const HttpTransportError &) {
            if (s.cancelled())
                throw;
        }
        if (folders.is_array()) {
            models.emplace();
            for (const ordered_json &folder : folders) {
                if (!folder.is_string())
                    continue;
                const QString name = qs(folder.get_ref<const std::string &>());
                const ordered_json files =
                    slot.client.get_json(u"/models/"_s + QString::fromLatin1(QUrl::toPercentEncoding(name)),
                                         s.client_options.history_request_timeout, s.callbacks.cancel);
                if (!files.is_array())
                    continue;
                for (const ordered_json &file : files)
                    if (file.is_string())
                        models->insert(u8(QString(qs(file.get_ref<const std::string &>())).replace(u'\\', u'/')));
            }
        }
    }
    const QString reason = server_unfit_reason(needs, *slot.object_info, models ? &*models : nullptr);
    if (!reason.isEmpty())
        throw Error(reason);
    return true;
}

// One server's share of the run: bring it up, then take units until none is left. A server that fails
// while others remain gives its unit back and drops out; the last server's failure ends the run.
void serve(RunSession &s, Dispatch &d, const std::vector<std::vector<size_t>> &units, const ServerPlan &plan,
           const WorkflowNeeds &needs, bool several)
{
    ServerSlot slot{.url = plan.url, .client = ComfyUIClient(plan.url, s.client_options), .object_info = {}};
    const auto work_done = [&d] {
        const std::lock_guard lock(d.mutex);
        return d.failure || (d.queue.empty() && d.working == 0);
    };
    try {
        if (!prepare_server(s, slot, plan, needs, work_done)) {
            const std::lock_guard lock(d.mutex);
            --d.servers_left;
            d.changed.notify_all();
            return;
        }
        // Open before the first prompt is queued, so that its first messages reach the run.
        const std::shared_ptr<LiveEvent> live = slot.live;
        slot.listener = std::make_unique<ComfyUIProgressListener>(
            slot.client.base_url(), slot.client.client_id(),
            ComfyUIProgressListenerOptions{
                .on_event = [&s, live](const ComfyUIEvent &event) { on_socket_event(s, *live, event); },
                .log = [&s, several,
                        url = plan.url](const QString &line) { s.log(several ? u"%1: %2"_s.arg(url, line) : line); }});
        slot.listener->wait_connected(SOCKET_CONNECT_WAIT);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (several && !s.cancelled())
            s.log(u"Skipping ComfyUI server %1: %2"_s.arg(plan.url, what_of(failure)));
        const std::lock_guard lock(d.mutex);
        d.skipped << u"%1: %2"_s.arg(plan.url, what_of(failure));
        --d.servers_left;
        if (!d.failure && (s.cancelled() || (d.servers_left == 0 && !d.queue.empty()))) {
            d.failure = several && !s.cancelled()
                            ? std::make_exception_ptr(
                                  Error(u"No ComfyUI server could render the scenario. "_s + d.skipped.join(u"; "_s)))
                            : failure;
        }
        d.changed.notify_all();
        return;
    }

    while (true) {
        size_t unit = 0;
        {
            std::unique_lock lock(d.mutex);
            while (!d.failure && d.queue.empty() && d.working > 0 && !s.cancelled())
                d.changed.wait_for(lock, std::chrono::milliseconds(100));
            if (!d.failure && s.cancelled())
                d.failure = std::make_exception_ptr(Error("Scenario cancelled."));
            if (d.failure || d.queue.empty()) {
                --d.servers_left;
                d.changed.notify_all();
                return;
            }
            unit = d.queue.front();
            d.queue.pop_front();
            ++d.working;
        }
        try {
            for (const size_t index : units[unit]) {
                if (!s.result_of(s.project.events[index].id))
                    render_event(s, slot, index);
            }
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            const bool server_fault = !s.cancelled() && is_server_failure(failure);
            const std::lock_guard lock(d.mutex);
            --d.working;
            --d.servers_left;
            if (server_fault && d.servers_left > 0 && !d.failure) {
                s.log(u"ComfyUI server %1 failed: %2; its work goes back to the queue."_s.arg(plan.url,
                                                                                              what_of(failure)));
                forget_prompts_on(s, units[unit], plan.url);
                d.queue.push_front(unit);
            } else if (!d.failure) {
                d.failure = failure;
            }
            d.changed.notify_all();
            return;
        }
        const std::lock_guard lock(d.mutex);
        --d.working;
        d.changed.notify_all();
    }
}

} // namespace

void render_all(RunSession &s, const QStringList &urls, const QString &starter_app, double startup_timeout_seconds)
{
    const std::vector<std::vector<size_t>> units = work_units(s);
    if (units.empty())
        return;
    const bool several = urls.size() > 1;
    WorkflowNeeds needs;
    if (several) {
        QStringList seen;
        for (const auto &unit : units) {
            for (const size_t index : unit) {
                const QString &path = s.project.events[index].workflow_path;
                if (seen.contains(path))
                    continue;
                seen << path;
                if (const auto doc = read_json_file(path))
                    needs.add(*doc);
            }
        }
    }

    Dispatch d;
    for (size_t i = 0; i < units.size(); ++i)
        d.queue.push_back(i);
    d.servers_left = int(urls.size());
    std::vector<ServerPlan> plans;
    for (int i = 0; i < urls.size(); ++i) {
        plans.push_back({.url = urls[i],
                         .primary = i == 0,
                         .starter_app = i == 0 ? starter_app : QString(),
                         .startup_timeout_seconds = startup_timeout_seconds,
                         .check = several});
    }
    std::vector<std::thread> others;
    for (size_t i = 1; i < plans.size(); ++i)
        others.emplace_back([&, i] { serve(s, d, units, plans[i], needs, several); });
    serve(s, d, units, plans[0], needs, several);
    for (std::thread &thread : others)
        thread.join();

    if (d.failure)
        std::rethrow_exception(d.failure);
    if (!d.queue.empty())
        throw Error(u"No ComfyUI server could render the scenario. "_s + d.skipped.join(u"; "_s));
}

} // namespace quorrin::runner
