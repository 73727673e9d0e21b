/*
 * Drives a ComfyUI server over HTTP: it probes the queue, launches a starter app when nothing
 * answers, uploads images, submits workflows, and polls the history for the outcome. The client's
 * public calls send through exchange(), which repeats a request after transport failures and
 * gateway statuses until an answer, a time limit or a cancel ends it. The start of the current
 * silence and whether the server ever answered are kept in the client, so silence adds up across
 * calls. submit_prompt() gives the id that wait_for_history() polls and withdraw_prompt() takes
 * back. The free functions after the class turn history entries, refusals and starter paths into
 * messages, file lists and launch data without using the network.
 */
#include "quorrin/engine/comfyui/comfyui_client.h"

#include "quorrin/engine/core/logging_setup.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/platform/system.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <atomic>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace quorrin {

namespace {

auto logger()
{
    // Fetched at the first call rather than at static initialisation, then kept for the life of
    // the process.
    static auto instance = get_logger("comfyui");
    return instance;
}

// Whole numbers as integers ("180"), others with enough digits to tell them apart.
QString seconds_text(double seconds)
{
    if (seconds == double(qint64(seconds)) && seconds > -1e15 && seconds < 1e15)
        return QString::number(qint64(seconds));
    // Twelve significant digits without trailing zeros, so 0.25 gives "0.25".
    return QString::number(seconds, 'g', 12);
}

// Turns a caller's timeout into clock units. Zero, negative and NaN values give a zero duration,
// with which the polling loops send no request and go straight to their timeout error.
std::chrono::steady_clock::duration seconds_duration(double seconds)
{
    // Written as a negated comparison because NaN compares false with everything and so ends up
    // here too.
    if (!(seconds > 0))
        return std::chrono::steady_clock::duration::zero();
    // Anything beyond a century is "forever"; the cap keeps the conversion from overflowing.
    const double capped = std::min(seconds, 3.2e9);
    // On a nanosecond clock 3.2e9 seconds are 3.2e18 ticks, below the 9.2e18 that a signed 64-bit
    // count can hold.
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(capped));
}

// The line goes to the logger in every case. The caller's callback may be empty, and calling an
// empty std::function would throw.
void emit_log(const LogFn &log, const QString &line)
{
    logger()->info("{}", u8(line));
    if (log)
        log(line);
}

// What an answer outside 2xx says: its body, or its reason phrase when the body is empty (a redirect).
QString answer_text(const HttpResponse &answer)
{
    // Undecodable bytes become U+FFFD rather than failing the message.
    const QString body = QString::fromUtf8(answer.body);
    return body.isEmpty() ? QString::fromUtf8(answer.reason).trimmed() : body;
}

// The answer as JSON: an error status is an HttpTransportError carrying it, as http_get_json does.
ordered_json answer_json(const HttpResponse &answer)
{
    if (answer.is_error_status())
        throw HttpTransportError(answer.status_message(), answer.status);
    return answer.json();
}

// Statuses a proxy or gateway in front of the server gives while it cannot reach it: no answer of the
// server itself.
bool is_gateway_failure(long status)
{
    // Other error statuses, 500 among them, count as the server's own answer and are not retried
    // by exchange().
    return status == 502 || status == 503 || status == 504;
}

// ---- process-specific part of unique tokens

quint64 process_number()
{
    // The process id fills the upper 32 bits and a random number the lower 32, so a later process
    // that gets the same id still very likely has another value. It is drawn once, so all tokens
    // of one process share it.
    static const quint64 value =
        (quint64(QCoreApplication::applicationPid()) << 32) ^ quint64(QRandomGenerator::system()->generate());
    return value;
}

// Gives strictly increasing numbers across threads, even when the clock stands still or is set
// back: with last at 1000 and the clock at 1000 or 900, the result is 1001.
qint64 next_token_microseconds()
{
    static std::atomic<qint64> last{0};
    const qint64 now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    qint64 previous = last.load();
    qint64 chosen = 0;
    do {
        // When another thread has changed last, the failed exchange loads the new value into
        // previous, so the next round computes a fresh number from it.
        chosen = std::max(now, previous + 1);
    } while (!last.compare_exchange_weak(previous, chosen));
    return chosen;
}

} // namespace

// ---- ComfyUIHttpError

ComfyUIHttpError::ComfyUIHttpError(long status, const QByteArray &body, const QString &text)
    : ComfyUIError(u"ComfyUI HTTP %1: %2"_s.arg(QString::number(status), text)), m_status(status), m_body(body)
{
}

// The tag type selects this overload, which stores the message as given, without the "ComfyUI
// HTTP" prefix and status number.
ComfyUIHttpError::ComfyUIHttpError(WholeMessage, long status, const QByteArray &body, const QString &message)
    : ComfyUIError(message), m_status(status), m_body(body)
{
}

ComfyUIHttpError ComfyUIHttpError::with_message(long status, const QByteArray &body, const QString &message)
{
    return {WholeMessage{}, status, body, message};
}

// ---- ComfyUIStatus

ordered_json ComfyUIStatus::to_json() const
{
    // The ordered JSON type keeps the keys in the order written here.
    return ordered_json{{"reachable", reachable},
                        {"ready", ready},
                        {"busy", busy},
                        {"message", u8(message)},
                        {"queue_remaining", queue_remaining}};
}

// ---- ComfyUIClient

ComfyUIClient::ComfyUIClient(const QString &base_url, ComfyUIClientOptions options)
    : m_client_id(unique_token(u"client"_s)), m_options(std::move(options))
{
    // Request paths begin with a slash, so the base has to end without one: "host//" becomes
    // "host", and "/queue" can then be appended directly.
    QString url = base_url.trimmed();
    while (url.endsWith(u'/'))
        url.chop(1);
    m_base_url = url;
}

// The retry and polling loops take both their time and their pauses from this clock, so a clock
// set in the options governs all their limits together.
PollClock &ComfyUIClient::clock() const
{
    return m_options.clock ? *m_options.clock : default_poll_clock();
}

// There is no cancel flag here, so the call returns when the server answers or when exchange()
// gives up under the probe limit.
ComfyUIStatus ComfyUIClient::status() const
{
    return query_status(nullptr);
}

// Asks once, with the short probe limit, and turns failures into a status instead of an exception.
// On failure only the message is set and the other fields keep their defaults.
ComfyUIStatus ComfyUIClient::query_status(const CancelFlag *cancel) const
{
    ComfyUIStatus st;
    ordered_json answer;
    try {
        const std::optional<HttpResponse> reply =
            exchange({.path = u"/queue"_s, .timeout = m_options.status_timeout}, cancel, /*probe=*/true);
        // exchange() returns nothing only when it was given an already_done check, so reply holds
        // a value here. An error status throws and is reported as not reachable.
        answer = answer_json(*reply);
    } catch (const ComfyUIUnreachable &e) {
        // Takes the bare reason, because the exception's full message already carries its own
        // wording about not reaching the server.
        st.message = u"ComfyUI not reachable: "_s + e.reason();
        return st;
    } catch (const std::exception &e) {
        st.message = u"ComfyUI not reachable: "_s + QString::fromUtf8(e.what());
        return st;
    }
    // Adds up both lists, so one running and two pending prompts give 3 and busy. A missing list
    // or one that is no array counts as empty, and an answer with neither therefore counts as
    // ready.
    qsizetype count = 0;
    if (answer.is_object()) {
        for (const char *key : {"queue_running", "queue_pending"}) {
            auto it = answer.find(key);
            if (it != answer.end() && it->is_array())
                count += qsizetype(it->size());
        }
    }
    st.reachable = true;
    st.busy = count > 0;
    st.ready = !st.busy;
    st.message = st.busy ? u"ComfyUI busy"_s : u"ComfyUI ready"_s;
    st.queue_remaining = int(count);
    return st;
}

// Ready means reachable with an empty queue, so a server busy with other prompts is waited for as
// well. Returns only a ready status; cancel and timeout leave as ComfyUIError.
ComfyUIStatus ComfyUIClient::wait_until_ready(double timeout_seconds, const CancelFlag *cancel, const LogFn &log) const
{
    PollClock &c = clock();
    const auto start = c.now();
    const auto limit = seconds_duration(timeout_seconds);
    std::optional<QString> last_logged;
    // The limit is tested between rounds only, so a probe or pause already under way can carry the
    // call somewhat past it.
    while (c.now() - start < limit) {
        if (cancel && cancel->is_set())
            throw ComfyUIError(u"ComfyUI wait cancelled."_s);
        ComfyUIStatus st = query_status(cancel);
        // A query cut short by the stop request is no news about the server.
        if (!st.reachable && cancel && cancel->is_set())
            throw ComfyUIError(u"ComfyUI wait cancelled."_s);
        // Logs a message only when it differs from the previous one, which keeps a long wait from
        // repeating the same line at every poll.
        if (!last_logged || *last_logged != st.message) {
            emit_log(log, st.message);
            last_logged = st.message;
        }
        if (st.reachable && st.ready)
            return st;
        c.sleep_for(m_options.poll_interval, cancel);
    }
    // The stop request may have come during the last pause; it is then reported as a cancel and
    // not as a timeout.
    if (cancel && cancel->is_set())
        throw ComfyUIError(u"ComfyUI wait cancelled."_s);
    throw ComfyUIError(u"ComfyUI did not become ready within %1 seconds."_s.arg(seconds_text(timeout_seconds)));
}

// Launches the starter only when the first probe finds no server. In both cases the result comes
// from wait_until_ready(), whose timeout begins after that probe and the launch.
ComfyUIStatus ComfyUIClient::start_if_needed(const QString &starter_app, double timeout_seconds,
                                             const CancelFlag *cancel, const LogFn &log) const
{
    const ComfyUIStatus st = status();
    // A server that answers but is busy must not be started a second time, so it is only waited
    // for.
    if (st.reachable) {
        emit_log(log, st.message);
        return wait_until_ready(timeout_seconds, cancel, log);
    }
    if (starter_app.isEmpty()) {
        throw ComfyUIError(
            u"ComfyUI is not reachable. Start it manually or configure the ComfyUI starter app in Settings."_s);
    }
    const QString shown = QDir::toNativeSeparators(starter_app);
    if (!QFileInfo::exists(starter_app))
        throw ComfyUIError(u"ComfyUI starter app not found: "_s + shown);

    emit_log(log, u"Starting ComfyUI: "_s + shown);
    // The path is made absolute because the launch also sets the starter's folder as working
    // directory, from which a relative path would be resolved wrongly.
    const platform::DetachedLaunch launch = starter_launch(
        QFileInfo(starter_app).absoluteFilePath(), platform::is_windows() ? TargetOs::Windows : TargetOs::Posix);
    // The function in the options replaces the platform's launch when set. Either one returns an
    // error text on failure and nothing on success.
    const std::optional<QString> failure =
        m_options.start_detached ? m_options.start_detached(launch) : platform::start_detached(launch);
    // The two-argument arg() fills both places in one pass, so a "%2" inside the path is not taken
    // for a placeholder.
    if (failure)
        throw ComfyUIError(u"Could not start the ComfyUI starter app %1: %2"_s.arg(shown, *failure));
    // A successful launch only means that the process was started; the server still needs time
    // before it answers.
    return wait_until_ready(timeout_seconds, cancel, log);
}

// Queues a workflow and returns its prompt id. A cancel, a refusal and an answer without an id all
// leave as exceptions, so a returned id is never empty.
QString ComfyUIClient::submit_prompt(const ordered_json &workflow, const CancelFlag *cancel) const
{
    // The id is chosen here rather than by the server, so that after a lost answer the client can ask
    // whether the render was queued before it sends the request again.
    const QString chosen_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    ordered_json payload = ordered_json::object();
    payload["prompt"] = workflow;
    payload["client_id"] = u8(m_client_id);
    payload["prompt_id"] = u8(chosen_id);
    // The request below holds only a pointer to this body, which therefore has to live until
    // exchange() returns, across all its retries.
    const QByteArray body = json_request_body(payload);
    std::optional<HttpResponse> reply;
    try {
        // The check runs only before a repeated send. If it finds the prompt in the queue or the
        // history, exchange() returns nothing instead of queueing the render twice.
        reply = exchange({.path = u"/prompt"_s,
                          .timeout = m_options.prompt_timeout,
                          .body = &body,
                          .content_type = "application/json"},
                         cancel, /*probe=*/false, [&] { return prompt_known(chosen_id, cancel); });
    } catch (const HttpCancelled &) {
        // Turns the transport's cancel into the error type the other failures of a render use,
        // with the same text as wait_for_history().
        throw ComfyUIError(u"Render cancelled."_s);
    }
    if (!reply) {
        logger()->info("Prompt {} was queued although its answer was lost", u8(chosen_id));
        return chosen_id;
    }
    if (reply->is_error_status()) {
        // A refused prompt names its faulty nodes; the raw body can be megabytes of echoed graph.
        const QString summary = reply->status == 400 ? refused_prompt_message(reply->body) : QString();
        // An empty summary means another status than 400 or a body that names no error. The
        // message is then built from the body or the reason phrase.
        if (summary.isEmpty())
            throw ComfyUIHttpError(reply->status, reply->body, answer_text(*reply));
        // The log gets at most the first 20000 bytes, while the exception carries the whole body.
        logger()->warn("Prompt refused: {}", reply->body.left(20000).toStdString());
        throw ComfyUIHttpError::with_message(reply->status, reply->body, summary);
    }
    const ordered_json answer = reply->json();
    QString prompt_id;
    if (answer.is_object()) {
        // The id in the server's answer is the one returned, even if it differs from the id sent
        // with the request.
        if (auto it = answer.find("prompt_id"); it != answer.end())
            prompt_id = json_text(*it);
    }
    if (prompt_id.isEmpty())
        throw ComfyUIError(u"ComfyUI did not return a prompt_id."_s);
    logger()->info("Queued prompt {}", u8(prompt_id));
    return prompt_id;
}

// Uploads one local file and returns the name under which a workflow can refer to it. Problems
// with the file are reported before anything is sent.
QString ComfyUIClient::upload_image(const QString &image_path, const QString &image_type, bool overwrite,
                                    const CancelFlag *cancel) const
{
    const QFileInfo info(image_path);
    // isFile() is false for a folder as well as for a missing path, so both end here.
    if (!info.isFile())
        throw ComfyUIError(u"Input image not found: "_s + QDir::toNativeSeparators(image_path));
    QFile file(image_path);
    if (!file.open(QIODevice::ReadOnly))
        throw ComfyUIError(
            u"Could not read input image %1: %2"_s.arg(QDir::toNativeSeparators(image_path), file.errorString()));
    const QByteArray bytes = file.readAll();
    // readAll() has no error result of its own and returns what it could read, so without this
    // test a cut-off image would be uploaded.
    if (file.error() != QFileDevice::NoError)
        throw ComfyUIError(
            u"Could not read input image %1: %2"_s.arg(QDir::toNativeSeparators(image_path), file.errorString()));

    // The boundary must not occur inside the image bytes; a fresh token for each upload makes that
    // practically impossible.
    const QByteArray boundary = "----Quorrin" + unique_token(u"boundary"_s).toUtf8();
    const QByteArray body = multipart_upload_body(boundary, image_type, overwrite, info.fileName(), bytes);
    // Sending the same upload again is harmless: with overwrite the server stores it under the same name.
    HttpResponse answer;
    try {
        answer = *exchange({.path = u"/upload/image"_s,
                            .timeout = m_options.upload_timeout,
                            .body = &body,
                            .content_type = multipart_content_type(boundary)},
                           cancel, /*probe=*/false);
    } catch (const HttpCancelled &) {
        throw ComfyUIError(u"Render cancelled."_s);
    }
    if (answer.is_error_status()) {
        throw ComfyUIError(
            u"ComfyUI upload failed (%1): %2"_s.arg(QString::number(answer.status), answer_text(answer)));
    }
    // The name the server reports has priority, since it can store the file under another name
    // than the one sent.
    const ordered_json doc = answer.json();
    if (doc.is_object()) {
        if (auto it = doc.find("name"); it != doc.end()) {
            const QString name = json_text(*it);
            if (!name.isEmpty())
                return name;
        }
    }
    // An answer without a usable name falls back to the local file name, which is the name sent in
    // the form.
    return info.fileName();
}

// Polls until the prompt's entry appears, which happens when the render has ended, and returns
// that entry. A failure seen by the watcher, an error in the entry, a silent server, a cancel and
// the timeout all throw.
ordered_json ComfyUIClient::wait_for_history(const QString &prompt_id, double timeout_seconds, const CancelFlag *cancel,
                                             const LogFn &log, const HistoryWatch &watch) const
{
    PollClock &c = clock();
    const auto start = c.now();
    const auto limit = seconds_duration(timeout_seconds);
    // The id is percent-encoded for the URL only; the key used to look it up in the answer is the
    // plain id.
    const QString path = u"/history/"_s + QString::fromLatin1(QUrl::toPercentEncoding(prompt_id));
    const std::string key = u8(prompt_id);
    const auto pause = [&] {
        // A clock of the caller's (virtual time in tests) keeps its own sleeps.
        if (watch.wait && !m_options.clock)
            watch.wait(m_options.poll_interval, cancel);
        else
            c.sleep_for(m_options.poll_interval, cancel);
    };
    // Does nothing while the watcher reports no failure, and otherwise always throws the watcher's
    // text. The history request in between serves the log alone, so its own failure is only noted.
    const auto watched_failure = [&] {
        if (!watch.failure)
            return;
        const QString failure = watch.failure();
        if (failure.isEmpty())
            return;
        logger()->error("Progress socket reports a render error of prompt {}: {}", key, u8(failure));
        // The entry, when already written, says more (the whole messages); the socket's word stands either way.
        try {
            const ordered_json answer = get_json(path, m_options.history_request_timeout, cancel);
            if (answer.is_object() && answer.contains(key))
                logger()->error("History of prompt {} reports an error: {}", key, history_status_text(answer[key]));
        } catch (const std::exception &e) {
            logger()->warn("History of failed prompt {} not read: {}", key, e.what());
        }
        throw ComfyUIError(failure);
    };
    while (c.now() - start < limit) {
        if (cancel && cancel->is_set())
            throw ComfyUIError(u"Render cancelled."_s);
        // Checked before each poll, so a failure the watcher knows of ends the wait even if the
        // history never receives an entry.
        watched_failure();
        ordered_json answer;
        try {
            // exchange() can retry for a long time inside one poll; this callback tells the caller
            // about each failed try meanwhile.
            const auto waiting = [&](const QString &reason) { emit_log(log, u"Waiting for history: "_s + reason); };
            answer = answer_json(
                *exchange({.path = path, .timeout = m_options.history_request_timeout}, cancel, false, {}, waiting));
        } catch (const ComfyUIUnreachable &) {
            // Silence is not rendering: a server that answers nothing for the silence limit is gone.
            if (cancel && cancel->is_set())
                throw ComfyUIError(u"Render cancelled."_s);
            // This handler has to stand before the one for std::exception, which would treat the
            // lost server as a passing problem and poll on.
            throw;
        } catch (const std::exception &e) {
            if (cancel && cancel->is_set())
                throw ComfyUIError(u"Render cancelled."_s);
            // An error status or an unreadable answer may pass, so it is logged and polled again
            // until the time limit.
            emit_log(log, u"Waiting for history: "_s + QString::fromUtf8(e.what()));
            pause();
            continue;
        }
        if (answer.is_object()) {
            // An answer without the id means that the prompt has not ended yet, not that something
            // failed.
            if (auto it = answer.find(key); it != answer.end()) {
                // A failed render gets an entry too, so its presence alone does not mean success.
                if (history_has_error(*it)) {
                    logger()->error("History of prompt {} reports an error: {}", key, history_status_text(*it));
                    throw ComfyUIError(render_error_message(*it));
                }
                return *it;
            }
        }
        pause();
    }
    if (cancel && cancel->is_set())
        throw ComfyUIError(u"Render cancelled."_s);
    throw ComfyUIError(u"Render timed out after %1 seconds."_s.arg(seconds_text(timeout_seconds)));
}

// Sends a GET when payload is null and a POST otherwise, because exchange() chooses by the body
// pointer. No cancel flag is passed, so a stop request already set cannot cut the withdrawal
// short, and the probe limit keeps the wait brief.
ordered_json ComfyUIClient::withdrawal_request(const QString &path, const ordered_json *payload) const
{
    const QByteArray body = payload ? json_request_body(*payload) : QByteArray();
    const HttpResponse answer = *exchange({.path = path,
                                           .timeout = m_options.status_timeout,
                                           .body = payload ? &body : nullptr,
                                           .content_type = "application/json"},
                                          nullptr, /*probe=*/true);
    if (answer.is_error_status())
        throw ComfyUIHttpError(answer.status, answer.body, answer_text(answer));
    return answer_json(answer);
}

void ComfyUIClient::interrupt(const QString &prompt_id) const
{
    const ordered_json payload = ordered_json::object({{"prompt_id", u8(prompt_id)}});
    withdrawal_request(u"/interrupt"_s, &payload);
}

void ComfyUIClient::delete_queued(const QStringList &prompt_ids) const
{
    // Starts as an explicit array so that an empty id list is sent as [] and not as null. Two ids
    // give {"delete": ["a", "b"]}.
    ordered_json ids = ordered_json::array();
    for (const QString &id : prompt_ids)
        ids.push_back(u8(id));
    const ordered_json payload = ordered_json::object({{"delete", ids}});
    withdrawal_request(u"/queue"_s, &payload);
}

// Reads the queue once and acts on the list that holds the prompt. Returns "interrupted",
// "deleted", or an empty string when it is in neither list, for instance because it has already
// ended.
QString ComfyUIClient::withdraw_prompt(const QString &prompt_id) const
{
    // Queue items are [number, prompt id, prompt, extra data, outputs].
    const ordered_json queue = withdrawal_request(u"/queue"_s, nullptr);
    const std::string id = u8(prompt_id);
    const auto holds = [&](const char *list) {
        // The tests must come before the subscripts: on a const JSON object, operator[] with a
        // missing key is undefined behaviour.
        if (!queue.is_object() || !queue.contains(list) || !queue[list].is_array())
            return false;
        return std::any_of(queue[list].begin(), queue[list].end(), [&](const ordered_json &item) {
            // Size and type are tested first because get<std::string>() throws on a value that is
            // no string; malformed items simply do not match.
            return item.is_array() && item.size() > 1 && item[1].is_string() && item[1].get<std::string>() == id;
        });
    };
    if (holds("queue_running")) {
        interrupt(prompt_id);
        logger()->info("Interrupted prompt {}", id);
        return u"interrupted"_s;
    }
    if (holds("queue_pending")) {
        delete_queued({prompt_id});
        logger()->info("Deleted queued prompt {}", id);
        return u"deleted"_s;
    }
    return {};
}

ordered_json ComfyUIClient::get_json(const QString &path, std::chrono::milliseconds timeout,
                                     const CancelFlag *cancel) const
{
    // An error status becomes an HttpTransportError here, without the answer's body.
    return answer_json(*exchange({.path = path, .timeout = timeout}, cancel, /*probe=*/false));
}

ordered_json ComfyUIClient::post_json(const QString &path, const ordered_json &payload,
                                      std::chrono::milliseconds timeout, const CancelFlag *cancel) const
{
    const QByteArray body = json_request_body(payload);
    const HttpResponse answer =
        *exchange({.path = path, .timeout = timeout, .body = &body, .content_type = "application/json"}, cancel,
                  /*probe=*/false);
    // Unlike get_json(), this throws an error that keeps the status and the body, so callers can
    // look at what the server said.
    if (answer.is_error_status())
        throw ComfyUIHttpError(answer.status, answer.body, answer_text(answer));
    return answer.json();
}

// Sends a request until the server answers and returns that answer whatever its status, except
// 502, 503 and 504, which count as failures. Returns nothing only when already_done reports that
// an earlier try took effect. Throws HttpCancelled on a stop request and ComfyUIUnreachable once
// the deadline has passed.
std::optional<HttpResponse> ComfyUIClient::exchange(const Request &request, const CancelFlag *cancel, bool probe,
                                                    const std::function<RetryCheck()> &already_done,
                                                    const LogFn &on_failure) const
{
    PollClock &c = clock();
    const auto start = c.now();
    const QString url = m_base_url + request.path;
    const HttpOptions options{.timeout = request.timeout, .cancel = cancel};
    std::chrono::milliseconds pause = m_options.retry_delay_first;
    bool sent_before = false;
    while (true) {
        QString reason;
        try {
            // The check runs inside the try block, so a transport failure in it is handled like a
            // failed send: pause, then check again.
            if (sent_before && already_done) {
                const RetryCheck check = already_done();
                // The check came back, so the server is alive and the silence ends, whatever the
                // check found.
                m_failing_since.reset();
                m_ever_answered = true;
                if (check == RetryCheck::AlreadyDone)
                    return std::nullopt;
            }
            HttpResponse answer =
                request.body ? http_post(url, request.content_type, *request.body, options) : http_get(url, options);
            // A 400 or 500 also proves that the server is there, so it ends the silence and is
            // left to the caller to judge.
            if (!is_gateway_failure(answer.status)) {
                m_failing_since.reset();
                m_ever_answered = true;
                return answer;
            }
            reason = answer.status_message();
        } catch (const HttpCancelled &) {
            // Passed on unchanged, so a cancelled request is neither retried nor counted as
            // silence of the server.
            throw;
        } catch (const HttpTransportError &e) {
            reason = QString::fromUtf8(e.what());
        }
        // From now on the server may have acted on the request; a failed check leaves it unsent, and
        // the next round checks again before sending.
        sent_before = true;
        if (cancel && cancel->is_set())
            throw HttpCancelled();
        const auto now = c.now();
        // Set by the first failure after an answer and kept between calls. With a limit of 60 s
        // and a first failure at 10 s the deadline is 70 s; a new request that fails at 80 s gives
        // up at once.
        if (!m_failing_since)
            m_failing_since = now;
        auto deadline = *m_failing_since + m_options.silence_limit;
        // A probe may end earlier, counted from the start of this call: begun at 20 s with a probe
        // limit of 5 s, its deadline is 25 s instead of 70 s.
        if (probe)
            deadline = std::min(deadline, start + m_options.probe_retry_limit);
        if (now >= deadline) {
            logger()->warn("{} {} failed, giving up: {}", request.body ? "POST" : "GET", u8(url), u8(reason));
            // The wording tells a server that was lost from one that has never answered this
            // client.
            if (m_ever_answered)
                throw ComfyUIUnreachable(u"ComfyUI at %1 stopped answering (%2)."_s.arg(m_base_url, reason), reason);
            throw ComfyUIUnreachable(u"Could not reach ComfyUI at %1: %2"_s.arg(m_base_url, reason), reason);
        }
        logger()->info("{} {} failed, trying again: {}", request.body ? "POST" : "GET", u8(url), u8(reason));
        if (on_failure)
            on_failure(reason);
        // The pause is cut to the time left, so that one more try happens near the deadline: with
        // 4 s planned and 1.5 s left it sleeps 1.5 s. The difference is positive because of the
        // test above.
        c.sleep_for(std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)), cancel);
        // Doubles up to the maximum; a first delay of 500 ms and a maximum of 3 s would give 500,
        // 1000, 2000, 3000, 3000 ms.
        pause = std::min(pause * 2, m_options.retry_delay_max);
    }
}

// Tells exchange() whether a prompt whose answer was lost has reached the server. It calls
// http_get() directly, since going through exchange() would nest one retry loop in another.
ComfyUIClient::RetryCheck ComfyUIClient::prompt_known(const QString &prompt_id, const CancelFlag *cancel) const
{
    // Transport failures reach the caller (the retrying exchange); an answer that tells nothing means
    // the prompt is not there.
    const HttpOptions options{.timeout = m_options.history_request_timeout, .cancel = cancel};
    const std::string key = u8(prompt_id);
    const auto json_of = [](const HttpResponse &answer) -> ordered_json {
        if (answer.is_error_status())
            return {};
        // A body that is not valid JSON becomes a null value, which the object tests below treat
        // as not found.
        return parse_json(answer.body).value_or(ordered_json());
    };
    // The queue first: a prompt leaves it for the history when it ends, so looked up in this order it is
    // found in one of the two however it moves in between.
    const ordered_json queue = json_of(http_get(m_base_url + u"/queue"_s, options));
    for (const char *list : {"queue_running", "queue_pending"}) {
        if (!queue.is_object() || !queue.contains(list) || !queue[list].is_array())
            continue;
        for (const ordered_json &item : queue[list]) {
            if (item.is_array() && item.size() > 1 && json_text(item[1]) == prompt_id)
                return RetryCheck::AlreadyDone;
        }
    }
    const ordered_json history = json_of(
        http_get(m_base_url + u"/history/"_s + QString::fromLatin1(QUrl::toPercentEncoding(prompt_id)), options));
    if (history.is_object() && history.contains(key))
        return RetryCheck::AlreadyDone;
    return RetryCheck::Resend;
}

// ---- free functions

QString unique_token(const QString &prefix)
{
    // Gives "client_<microseconds>_<hex number>" for the prefix "client". The time part differs
    // between calls in one process, the last part between processes.
    return u"%1_%2_%3"_s.arg(prefix, QString::number(next_token_microseconds()), QString::number(process_number(), 16));
}

// Builds the three form fields of an upload. The overwrite flag travels as the text "true" or
// "false", and only the image part has a file name.
QByteArray multipart_upload_body(const QByteArray &boundary, const QString &image_type, bool overwrite,
                                 const QString &file_name, const QByteArray &file_bytes)
{
    return multipart_form_body(boundary, {{.name = "type", .value = image_type.toUtf8()},
                                          {.name = "overwrite", .value = overwrite ? "true" : "false"},
                                          {.name = "image", .value = file_bytes, .file_name = file_name}});
}

// Looks for two independent signs of failure, the status text and an error message in the list. An
// entry without a status object counts as free of errors.
bool history_has_error(const ordered_json &entry)
{
    if (!entry.is_object())
        return false;
    auto status = entry.find("status");
    if (status == entry.end() || !status->is_object())
        return false;
    if (auto it = status->find("status_str"); it != status->end()) {
        // Compared in lower case and anywhere in the text, so "Error" and "execution_failed" both
        // match while "success" does not.
        const QString text = json_text(*it).toLower();
        if (text.contains(u"error"_s) || text.contains(u"failed"_s))
            return true;
    }
    if (auto it = status->find("messages"); it != status->end() && it->is_array()) {
        for (const ordered_json &message : *it) {
            // Searches the message's whole text and not just its first element, which is looser
            // than the match in render_error_message().
            if (json_text(message).contains(u"execution_error"_s, Qt::CaseInsensitive))
                return true;
        }
    }
    return false;
}

namespace {

// Puts a string on one line: simplified() trims it and turns each run of blanks and line breaks
// into a single space. Values that are no strings give an empty text.
QString message_text(const ordered_json &value)
{
    QString text = value.is_string() ? qs(value.get_ref<const std::string &>()) : QString();
    return text.simplified();
}

// Id 5 with type "KSampler" gives "node 5 (KSampler)", the id alone "node 5", the type alone
// "KSampler", and neither an empty text.
QString node_text(const QString &id, const QString &type)
{
    if (!id.isEmpty() && !type.isEmpty())
        return u"node %1 (%2)"_s.arg(id, type);
    if (!id.isEmpty())
        return u"node "_s + id;
    return type;
}

// Reads a member for display without throwing: a missing key, a null or a value that is no object
// gives an empty text. Other types are converted, so a numeric node id works like a string.
QString member_text(const ordered_json &object, const char *key)
{
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    return it->is_string() ? message_text(*it) : json_text(*it).simplified();
}

// "<message>: <details>", the message's closing full stop dropped; either part alone as it is.
QString with_details(QString message, const QString &details)
{
    if (details.isEmpty())
        return message;
    if (message.isEmpty())
        return details;
    if (message.endsWith(u'.'))
        message.chop(1);
    return message + u": "_s + details;
}

} // namespace

// Joins whichever parts are present, for example "ComfyUI reported a render error: node 5
// (KSampler): RuntimeError: out of memory". With none present the general sentence remains.
QString render_error_text(const ordered_json &execution_error)
{
    QStringList parts;
    const QString node = node_text(member_text(execution_error, "node_id"), member_text(execution_error, "node_type"));
    if (!node.isEmpty())
        parts << node;
    for (const char *key : {"exception_type", "exception_message"}) {
        const QString part = member_text(execution_error, key);
        if (!part.isEmpty())
            parts << part;
    }
    if (parts.isEmpty())
        return u"ComfyUI reported a render error."_s;
    return u"ComfyUI reported a render error: "_s + parts.join(u": "_s);
}

// Uses the first message of the form ["execution_error", {...}]. An entry marked as failed by its
// status text alone has none, and gets the general sentence.
QString render_error_message(const ordered_json &entry)
{
    if (entry.is_object() && entry.contains("status") && entry["status"].is_object()) {
        const ordered_json &status = entry["status"];
        if (auto it = status.find("messages"); it != status.end() && it->is_array()) {
            for (const ordered_json &message : *it) {
                if (message.is_array() && message.size() > 1 && message[0].is_string() &&
                    message[0].get<std::string>() == "execution_error")
                    return render_error_text(message[1]);
            }
        }
    }
    return u"ComfyUI reported a render error."_s;
}

std::string history_status_text(const ordered_json &entry)
{
    if (!entry.is_object() || !entry.contains("status"))
        return "{}";
    // Dumps on one line and replaces invalid UTF-8; the default handler would throw, and a log
    // line must not hide the render error.
    return entry["status"].dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Summarises a refusal as, for example, "ComfyUI refused the prompt: node 7 (LoadImage): Required
// input is missing: image", with several errors joined by "; ". An empty result tells
// submit_prompt() to report the body itself.
QString refused_prompt_message(const QByteArray &body)
{
    // With exceptions turned off, a body that is not JSON gives a discarded value, which is no
    // object and so yields the empty result.
    const ordered_json doc = ordered_json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
    if (!doc.is_object())
        return {};
    QStringList items;
    if (auto nodes = doc.find("node_errors"); nodes != doc.end() && nodes->is_object()) {
        for (const auto &node : nodes->items()) {
            const QString where = node_text(qs(node.key()), member_text(node.value(), "class_type"));
            // value() throws on anything but an object, hence the test before it.
            const ordered_json errors =
                node.value().is_object() ? node.value().value("errors", ordered_json()) : ordered_json();
            // A node listed without error details is still named, so the reader learns where to
            // look.
            if (!errors.is_array() || errors.empty()) {
                items << where;
                continue;
            }
            for (const ordered_json &error : errors) {
                const QString text = with_details(member_text(error, "message"), member_text(error, "details"));
                items << (text.isEmpty() ? where : where + u": "_s + text);
            }
        }
    }
    // The general error is used only when no node was named, as the node entries are more precise.
    if (items.isEmpty()) {
        const auto error = doc.find("error");
        if (error == doc.end())
            return {};
        // The error may be an object with message and details or a plain value; both forms are
        // accepted.
        const QString text = error->is_object()
                                 ? with_details(member_text(*error, "message"), member_text(*error, "details"))
                                 : member_text(doc, "error");
        if (text.isEmpty())
            return {};
        items << text;
    }
    return u"ComfyUI refused the prompt: "_s + items.join(u"; "_s);
}

// Collects output paths node by node, and within a node videos first, then gifs, then images. It
// works on text alone: files are not checked for existence, duplicates stay, and malformed items
// are skipped.
QStringList output_files_from_history(const ordered_json &entry, const QString &output_root)
{
    QStringList files;
    if (!entry.is_object())
        return files;
    auto outputs = entry.find("outputs");
    if (outputs == entry.end() || !outputs->is_object())
        return files;

    const QString root = QDir::cleanPath(QDir::fromNativeSeparators(output_root));
    // The closing slash keeps neighbours apart: without it "/output2/a.png" would pass as lying in
    // "/output".
    const QString root_prefix = root.endsWith(u'/') ? root : root + u'/';
    for (const auto &node : outputs->items()) {
        const ordered_json &value = node.value();
        if (!value.is_object())
            continue;
        for (const char *kind : {"videos", "gifs", "images"}) {
            auto list = value.find(kind);
            if (list == value.end() || !list->is_array())
                continue;
            for (const ordered_json &item : *list) {
                if (!item.is_object())
                    continue;
                const QString filename = item.contains("filename") ? json_text(item["filename"]) : QString();
                if (filename.isEmpty())
                    continue;
                const QString subfolder = item.contains("subfolder") ? json_text(item["subfolder"]) : QString();
                QString path = root;
                for (const QString &part : {subfolder, filename}) {
                    if (!part.isEmpty())
                        path += u'/' + QDir::fromNativeSeparators(part);
                }
                // Resolving ".." has to come before the prefix test. With root "/out", subfolder
                // "../x" and file "a.png", the raw text starts with "/out/", but the cleaned path
                // is "/x/a.png" and is left out.
                path = QDir::cleanPath(path);
                if (!path.startsWith(root_prefix)) {
                    logger()->warn("Ignoring output outside the output folder: {}", u8(path));
                    continue;
                }
                files << path;
            }
        }
    }
    return files;
}

// Chooses the program, arguments and working folder for a starter file by its suffix. The target
// system is a parameter, so the result does not depend on the system this runs on.
platform::DetachedLaunch starter_launch(const QString &starter_app, TargetOs os)
{
    // Pure text work (no file system access), so the rules of either system can be checked anywhere.
    platform::DetachedLaunch launch;
    launch.new_console = true;
    const bool windows = os == TargetOs::Windows;
    // Windows paths may arrive with forward slashes; replacing them first leaves a single
    // separator to search for. The replacement works on a copy.
    const QString path = windows ? QString(starter_app).replace(u'/', u'\\') : starter_app;
    const qsizetype slash = path.lastIndexOf(windows ? u'\\' : u'/');
    const QString name = slash < 0 ? path : path.mid(slash + 1);
    // A bare name runs in the current folder. For "C:\run.bat" the separator is at index 2 and the
    // folder is "C:\"; "C:" alone would mean the current folder of that drive.
    if (slash < 0)
        launch.working_dir = u"."_s;
    else if (slash == 0 || (windows && slash == 2 && path.at(1) == u':'))
        launch.working_dir = path.left(slash + 1); // the root folder keeps its separator
    else
        launch.working_dir = path.left(slash);
    // A dot at index 0 does not start a suffix, so ".sh" has none, while "Run.BAT" gives "bat".
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString suffix = dot <= 0 ? QString() : name.mid(dot + 1).toLower();

    if (windows) {
        if (suffix == u"bat"_s || suffix == u"cmd"_s) {
            // /s: cmd takes the text between the outer quotes verbatim, so a quoted path with blanks,
            // "&" or parentheses reaches it intact. /d: no AutoRun commands from the registry.
            launch.program = u"cmd.exe"_s;
            launch.arguments = {u"/d"_s, u"/s"_s, u"/c"_s, path};
            // For C:\a b\run.bat this gives /d /s /c ""C:\a b\run.bat"". cmd removes the outer
            // pair of quotes and the inner pair still holds the path together.
            launch.native_arguments = u"/d /s /c \"\"%1\"\""_s.arg(path);
        } else if (suffix == u"ps1"_s) {
            // Handing a PowerShell script to cmd would open it with its file association (an editor by
            // default); PowerShell runs it.
            launch.program = u"powershell.exe"_s;
            launch.arguments = {u"-NoProfile"_s, u"-ExecutionPolicy"_s, u"Bypass"_s, u"-File"_s, path};
            // The quotes keep a path with blanks as one value of -File.
            launch.native_arguments = u"-NoProfile -ExecutionPolicy Bypass -File \"%1\""_s.arg(path);
        } else {
            launch.program = path;
        }
    } else if (suffix == u"sh"_s) {
        // The shell gets the script as an argument, so the file does not need the execute
        // permission.
        launch.program = u"/bin/sh"_s;
        launch.arguments = {path};
    } else if (suffix == u"ps1"_s) {
        // Outside Windows the PowerShell program is called pwsh.
        launch.program = u"pwsh"_s;
        launch.arguments = {u"-NoProfile"_s, u"-File"_s, path};
    } else {
        launch.program = path;
    }
    return launch;
}

} // namespace quorrin
