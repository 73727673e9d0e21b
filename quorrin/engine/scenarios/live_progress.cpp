/*
 * Turns socket messages into progress reports for the event a server is rendering.
 * start_live_event opens the window, on_socket_event holds messages back until follow_prompt
 * supplies the prompt id and replays them, and end_live_event closes it again. Each locks the
 * LiveEvent's mutex, and reports are built and sent while that lock is held.
 */
#include "quorrin/engine/scenarios/live_progress.h"

#include "quorrin/engine/scenarios/scenarios.h"

#include <QImage>
#include <QStringList>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace quorrin::runner {

namespace {

// What the progress callbacks get for the event's current state. Caller holds live.mutex.
RenderProgress progress_update(const RunSession &s, const LiveEvent &live)
{
    using namespace std::chrono;
    const auto now = steady_clock::now();
    const int total = std::max<int>(1, int(s.project.events.size()));
    int completed = 0;
    double average = 0;
    {
        // Taken while live.mutex is held, so code holding state_mutex must not wait for
        // live.mutex, or two threads can block each other.
        const std::lock_guard lock(s.state_mutex);
        completed = int(s.results.size());
        for (const double seconds : s.event_seconds)
            average += seconds / double(s.event_seconds.size());
    }
    RenderProgress update;
    update.event_number = live.number;
    update.event_total = total;
    update.node = live.prompt.node_label();
    update.step_text = live.prompt.step_text();
    update.event_share = live.prompt.share();
    // Rendering fills at most 80 percent: with 2 of 5 events complete and half of the third done,
    // 2.5 / 5 * 80 gives 40.
    update.percent = std::clamp(int((completed + update.event_share) / total * 80), 0, 80);
    update.elapsed_ms = duration_cast<milliseconds>(now - s.started).count();

    // Time left: this run's finished events give the length of one; before the first has finished, the
    // pace of this one (its share so far) does.
    const double in_event = duration<double>(now - live.started).count();
    const int after_this = std::max(0, total - completed - 1);
    if (average > 0) {
        // With an average of 60 s, 20 s spent here and 2 events to follow, this gives 40 + 120 =
        // 160 s. An event running past the average adds 0, not a negative time.
        update.eta_ms = qint64((std::max(0.0, average - in_event) + average * after_this) * 1000);
    } else if (update.event_share >= 0.02 && in_event > 0) {
        // A quarter done after 30 s means a length of 120 s. Below a share of 0.02 the division
        // would swing too widely to be useful.
        const double length = in_event / update.event_share;
        update.eta_ms = qint64((length - in_event + length * after_this) * 1000);
    }

    QStringList parts;
    if (!update.node.isEmpty())
        parts << update.node;
    if (!update.step_text.isEmpty())
        parts << update.step_text;
    parts << u"%1% of the event"_s.arg(int(update.event_share * 100));
    parts << u"%1% overall"_s.arg(update.percent);
    parts << u"%1 elapsed"_s.arg(render_clock_text(update.elapsed_ms));
    if (update.eta_ms >= 0)
        parts << u"about %1 left"_s.arg(render_clock_text(update.eta_ms));
    // The joined parts go in last, so a percent sign and digit in a node label are not taken for a
    // placeholder.
    update.text = u"Rendering event %1/%2: %3"_s.arg(live.number).arg(total).arg(parts.join(u", "_s));
    return update;
}

} // namespace

void on_socket_event(const RunSession &s, LiveEvent &live, const ComfyUIEvent &event)
{
    RenderProgress update;
    {
        const std::lock_guard lock(live.mutex);
        if (live.number == 0)
            return;
        if (event.kind == ComfyUIEvent::Kind::Preview) {
            // Only while this run's prompt is on the server's sampler: previews name no prompt.
            if (live.prompt.prompt_id().isEmpty() || !live.prompt.started() || live.prompt.done())
                return;
            QImage image = QImage::fromData(event.image, event.image_format.toLatin1().constData());
            if (image.isNull())
                return;
            if (image.width() > 480 || image.height() > 480)
                image = image.scaled(480, 480, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            update = progress_update(s, live);
            update.preview = std::move(image);
        } else if (live.prompt.prompt_id().isEmpty()) {
            // The cap keeps the earliest 512 messages; later ones are dropped until the prompt is
            // named.
            if (!event.prompt_id.isEmpty() && live.early.size() < 512)
                live.early.push_back(event);
            return;
        } else if (live.prompt.feed(event)) {
            update = progress_update(s, live);
        } else {
            return;
        }
        logger()->debug("{}", u8(update.text));
        // The mutex is not recursive, so a callback must not lock this LiveEvent again.
        s.render_progress(update);
    }
}

void follow_prompt(const RunSession &s, LiveEvent &live, const QString &prompt_id, const ordered_json &prompt)
{
    bool changed = false;
    {
        const std::lock_guard lock(live.mutex);
        live.prompt = PromptProgress(prompt_id, prompt);
        // feed stands before ||, so each message is applied even once changed is true; the whole
        // replay makes at most one report.
        for (const ComfyUIEvent &event : live.early)
            changed = live.prompt.feed(event) || changed;
        live.early.clear();
        if (changed)
            s.render_progress(progress_update(s, live));
    }
}

// Has to run before the prompt is queued: while number is 0, on_socket_event discards messages
// instead of keeping them.
void start_live_event(LiveEvent &live, int number)
{
    const std::lock_guard lock(live.mutex);
    live.number = number;
    live.started = std::chrono::steady_clock::now();
    live.prompt = PromptProgress();
    live.early.clear();
}

void end_live_event(LiveEvent &live)
{
    const std::lock_guard lock(live.mutex);
    live.number = 0;
    live.prompt = PromptProgress();
    live.early.clear();
}

} // namespace quorrin::runner

namespace quorrin {

// Rounds to the nearest second and shows negative times as 0:00; 59,500 ms gives 1:00 and
// 3,661,000 ms gives 1:01:01.
QString render_clock_text(qint64 ms)
{
    const qint64 seconds = std::max<qint64>(0, (ms + 500) / 1000);
    if (seconds >= 3600)
        return u"%1:%2:%3"_s.arg(seconds / 3600)
            .arg(seconds / 60 % 60, 2, 10, QChar(u'0'))
            .arg(seconds % 60, 2, 10, QChar(u'0'));
    return u"%1:%2"_s.arg(seconds / 60).arg(seconds % 60, 2, 10, QChar(u'0'));
}

} // namespace quorrin
