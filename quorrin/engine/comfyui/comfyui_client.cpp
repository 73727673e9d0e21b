#include "quorrin/engine/comfyui/comfyui_client.h"

#include "quorrin/engine/core/logging_setup.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/platform/system.h"
#include "quorrin/engine/core/text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace quorrin {

namespace {

auto logger()
{
    static auto instance = get_logger("comfyui");
    return instance;
}

// Whole numbers as integers ("180"), others with enough digits to tell them apart.
QString seconds_text(double seconds)
{
    if (seconds == double(qint64(seconds)) && seconds > -1e15 && seconds < 1e15)
        return QString::number(qint64(seconds));
    return QString::number(seconds, 'g', 12);
}

std::chrono::steady_clock::duration seconds_duration(double seconds)
{
    if (!(seconds > 0))
        return std::chrono::steady_clock::duration::zero();
    // Anything beyond a century is "forever"; the cap keeps the conversion from overflowing.
    const double capped = std::min(seconds, 3.2e9);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(capped));
}

void emit_log(const LogFn &log, const QString &line)
{
    logger()->info("{}", u8(line));
    if (log)
        log(line);
}

QString body_text(const QByteArray &body)
{
    // Undecodable bytes become U+FFFD rather than failing the message.
    return QString::fromUtf8(body);
}

std::string json_body(const ordered_json &payload)
{
    return payload.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

// ---- libcurl transport

void ensure_curl_initialised()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect_body(char *data, size_t size, size_t count, void *target)
{
    static_cast<QByteArray *>(target)->append(data, qsizetype(size) * qsizetype(count));
    return size * count;
}

size_t collect_reason(char *data, size_t size, size_t count, void *target)
{
    // Keeps the reason phrase of the last status line ("HTTP/1.1 500 Internal Server Error").
    const QByteArray line = QByteArray(data, qsizetype(size * count)).trimmed();
    if (line.startsWith("HTTP/")) {
        const qsizetype first = line.indexOf(' ');
        const qsizetype second = first < 0 ? -1 : line.indexOf(' ', first + 1);
        *static_cast<QByteArray *>(target) = second < 0 ? QByteArray() : line.mid(second + 1);
    }
    return size * count;
}

struct HttpAnswer {
    long status = 0;
    QByteArray reason;
    QByteArray body;
};

struct CurlHandle {
    CURL *curl = curl_easy_init();
    curl_slist *headers = nullptr;
    ~CurlHandle()
    {
        curl_slist_free_all(headers);
        if (curl)
            curl_easy_cleanup(curl);
    }
};

HttpAnswer http_request(const QString &url, const QByteArray *post_body, const std::vector<QByteArray> &headers,
                        std::chrono::milliseconds timeout)
{
    ensure_curl_initialised();
    CurlHandle h;
    if (!h.curl)
        throw HttpTransportError(u"Could not create an HTTP request."_s);

    const QByteArray url_bytes = url.toUtf8();
    HttpAnswer answer;
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h.curl, CURLOPT_URL, url_bytes.constData());
    curl_easy_setopt(h.curl, CURLOPT_ERRORBUFFER, error_buffer);
    // The address comes from the settings: only plain web requests, and no redirect to anywhere else.
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h.curl, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h.curl, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(h.curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Worker threads: no signals for name resolution time-outs.
    curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
    // A proxy from the environment must never stand between the application and a local server.
    curl_easy_setopt(h.curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, long(std::max<long long>(1, timeout.count())));
    curl_easy_setopt(h.curl, CURLOPT_CONNECTTIMEOUT_MS, long(std::max<long long>(1, timeout.count())));
    curl_easy_setopt(h.curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(h.curl, CURLOPT_HEADERFUNCTION, collect_reason);
    curl_easy_setopt(h.curl, CURLOPT_HEADERDATA, &answer.reason);
    const QByteArray agent = QByteArray("Quorrin/") + APP_VERSION;
    curl_easy_setopt(h.curl, CURLOPT_USERAGENT, agent.constData());

    std::vector<QByteArray> all_headers = headers;
    if (post_body) {
        curl_easy_setopt(h.curl, CURLOPT_POST, 1L);
        curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, post_body->constData());
        curl_easy_setopt(h.curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(post_body->size()));
        // The whole body goes at once; no "100 Continue" round trip before large uploads.
        all_headers.emplace_back("Expect:");
    }
    for (const QByteArray &header : all_headers)
        h.headers = curl_slist_append(h.headers, header.constData());
    curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);

    const CURLcode code = curl_easy_perform(h.curl);
    if (code != CURLE_OK) {
        QString reason = QString::fromUtf8(error_buffer).trimmed();
        if (reason.isEmpty())
            reason = QString::fromUtf8(curl_easy_strerror(code));
        throw HttpTransportError(reason);
    }
    curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

ordered_json parse_answer(const HttpAnswer &answer)
{
    if (answer.body.isEmpty())
        return ordered_json::object();
    std::optional<ordered_json> doc = parse_json(answer.body);
    if (!doc) {
        QString start = body_text(answer.body.left(80)).simplified();
        throw HttpTransportError(u"The answer is not valid JSON: %1"_s.arg(start));
    }
    return *doc;
}

bool is_error_status(long status)
{
    return status >= 400;
}

// The quoting of a form field's file name: quote, CR and LF percent-encoded as browsers do, so a name
// can never end the header line or the quoted string.
QByteArray quoted_file_name(const QString &name)
{
    QByteArray out = name.toUtf8();
    out.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return out;
}

// ---- process-specific part of unique tokens

quint64 process_number()
{
    static const quint64 value =
        (quint64(QCoreApplication::applicationPid()) << 32) ^ quint64(QRandomGenerator::system()->generate());
    return value;
}

qint64 next_token_microseconds()
{
    static std::atomic<qint64> last{0};
    const qint64 now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    qint64 previous = last.load();
    qint64 chosen = 0;
    do {
        chosen = std::max(now, previous + 1);
    } while (!last.compare_exchange_weak(previous, chosen));
    return chosen;
}

} // namespace

// ---- ComfyUIStatus

ordered_json ComfyUIStatus::to_json() const
{
    return ordered_json{{"reachable", reachable},
                        {"ready", ready},
                        {"busy", busy},
                        {"message", u8(message)},
                        {"queue_remaining", queue_remaining}};
}

// ---- PollClock

std::chrono::steady_clock::time_point PollClock::now() const
{
    return std::chrono::steady_clock::now();
}

void PollClock::sleep_for(std::chrono::milliseconds duration, const CancelFlag *cancel)
{
    const auto until = std::chrono::steady_clock::now() + duration;
    while (true) {
        if (cancel && cancel->is_set())
            return;
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 50ms));
    }
}

PollClock &default_poll_clock()
{
    static PollClock clock;
    return clock;
}

// ---- ComfyUIClient

ComfyUIClient::ComfyUIClient(const QString &base_url, ComfyUIClientOptions options)
    : m_client_id(unique_token(u"client"_s)), m_options(std::move(options))
{
    QString url = base_url.trimmed();
    while (url.endsWith(u'/'))
        url.chop(1);
    m_base_url = url;
}

PollClock &ComfyUIClient::clock() const
{
    return m_options.clock ? *m_options.clock : default_poll_clock();
}

ComfyUIStatus ComfyUIClient::status() const
{
    ComfyUIStatus st;
    ordered_json answer;
    try {
        answer = get_json(u"/queue"_s, m_options.status_timeout);
    } catch (const std::exception &e) {
        st.message = u"ComfyUI not reachable: "_s + QString::fromUtf8(e.what());
        return st;
    }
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

ComfyUIStatus ComfyUIClient::wait_until_ready(double timeout_seconds, const CancelFlag *cancel, const LogFn &log) const
{
    PollClock &c = clock();
    const auto start = c.now();
    const auto limit = seconds_duration(timeout_seconds);
    std::optional<QString> last_logged;
    while (c.now() - start < limit) {
        if (cancel && cancel->is_set())
            throw ComfyUIError(u"ComfyUI wait cancelled."_s);
        ComfyUIStatus st = status();
        if (!last_logged || *last_logged != st.message) {
            emit_log(log, st.message);
            last_logged = st.message;
        }
        if (st.reachable && st.ready)
            return st;
        c.sleep_for(m_options.poll_interval, cancel);
    }
    if (cancel && cancel->is_set())
        throw ComfyUIError(u"ComfyUI wait cancelled."_s);
    throw ComfyUIError(u"ComfyUI did not become ready within %1 seconds."_s.arg(seconds_text(timeout_seconds)));
}

ComfyUIStatus ComfyUIClient::start_if_needed(const QString &starter_app, double timeout_seconds,
                                             const CancelFlag *cancel, const LogFn &log) const
{
    const ComfyUIStatus st = status();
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
    const platform::DetachedLaunch launch = starter_launch(
        QFileInfo(starter_app).absoluteFilePath(), platform::is_windows() ? TargetOs::Windows : TargetOs::Posix);
    const std::optional<QString> failure =
        m_options.start_detached ? m_options.start_detached(launch) : platform::start_detached(launch);
    if (failure)
        throw ComfyUIError(u"Could not start the ComfyUI starter app %1: %2"_s.arg(shown, *failure));
    return wait_until_ready(timeout_seconds, cancel, log);
}

QString ComfyUIClient::submit_prompt(const ordered_json &workflow) const
{
    ordered_json payload = ordered_json::object();
    payload["prompt"] = workflow;
    payload["client_id"] = u8(m_client_id);
    const ordered_json answer = post_json(u"/prompt"_s, payload, m_options.prompt_timeout);
    QString prompt_id;
    if (answer.is_object()) {
        if (auto it = answer.find("prompt_id"); it != answer.end())
            prompt_id = json_text(*it);
    }
    if (prompt_id.isEmpty())
        throw ComfyUIError(u"ComfyUI did not return a prompt_id."_s);
    logger()->info("Queued prompt {}", u8(prompt_id));
    return prompt_id;
}

QString ComfyUIClient::upload_image(const QString &image_path, const QString &image_type, bool overwrite) const
{
    const QFileInfo info(image_path);
    if (!info.isFile())
        throw ComfyUIError(u"Input image not found: "_s + QDir::toNativeSeparators(image_path));
    QFile file(image_path);
    if (!file.open(QIODevice::ReadOnly))
        throw ComfyUIError(
            u"Could not read input image %1: %2"_s.arg(QDir::toNativeSeparators(image_path), file.errorString()));
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw ComfyUIError(
            u"Could not read input image %1: %2"_s.arg(QDir::toNativeSeparators(image_path), file.errorString()));

    const QByteArray boundary = "----Quorrin" + unique_token(u"boundary"_s).toUtf8();
    const QByteArray body = multipart_upload_body(boundary, image_type, overwrite, info.fileName(), bytes);
    const HttpAnswer answer =
        http_request(m_base_url + u"/upload/image"_s, &body,
                     {"Content-Type: multipart/form-data; boundary=" + boundary}, m_options.upload_timeout);
    if (is_error_status(answer.status)) {
        throw ComfyUIError(
            u"ComfyUI upload failed (%1): %2"_s.arg(QString::number(answer.status), body_text(answer.body)));
    }
    const ordered_json doc = parse_answer(answer);
    if (doc.is_object()) {
        if (auto it = doc.find("name"); it != doc.end()) {
            const QString name = json_text(*it);
            if (!name.isEmpty())
                return name;
        }
    }
    return info.fileName();
}

ordered_json ComfyUIClient::wait_for_history(const QString &prompt_id, double timeout_seconds, const CancelFlag *cancel,
                                             const LogFn &log) const
{
    PollClock &c = clock();
    const auto start = c.now();
    const auto limit = seconds_duration(timeout_seconds);
    const QString path = u"/history/"_s + QString::fromLatin1(QUrl::toPercentEncoding(prompt_id));
    const std::string key = u8(prompt_id);
    while (c.now() - start < limit) {
        if (cancel && cancel->is_set())
            throw ComfyUIError(u"Render cancelled."_s);
        ordered_json answer;
        try {
            answer = get_json(path, m_options.history_request_timeout);
        } catch (const std::exception &e) {
            emit_log(log, u"Waiting for history: "_s + QString::fromUtf8(e.what()));
            c.sleep_for(m_options.poll_interval, cancel);
            continue;
        }
        if (answer.is_object()) {
            if (auto it = answer.find(key); it != answer.end()) {
                if (history_has_error(*it)) {
                    logger()->error("History of prompt {} reports an error: {}", key, json_body(*it).substr(0, 4000));
                    throw ComfyUIError(u"ComfyUI reported a render error."_s);
                }
                return *it;
            }
        }
        c.sleep_for(m_options.poll_interval, cancel);
    }
    if (cancel && cancel->is_set())
        throw ComfyUIError(u"Render cancelled."_s);
    throw ComfyUIError(u"Render timed out after %1 seconds."_s.arg(seconds_text(timeout_seconds)));
}

ordered_json ComfyUIClient::get_json(const QString &path, std::chrono::milliseconds timeout) const
{
    const HttpAnswer answer = http_request(m_base_url + path, nullptr, {}, timeout);
    if (is_error_status(answer.status)) {
        QString reason = QString::fromUtf8(answer.reason).trimmed();
        throw HttpTransportError(reason.isEmpty() ? u"HTTP Error %1"_s.arg(answer.status)
                                                  : u"HTTP Error %1: %2"_s.arg(QString::number(answer.status), reason),
                                 answer.status);
    }
    return parse_answer(answer);
}

ordered_json ComfyUIClient::post_json(const QString &path, const ordered_json &payload,
                                      std::chrono::milliseconds timeout) const
{
    const QByteArray body = QByteArray::fromStdString(json_body(payload));
    const HttpAnswer answer = http_request(m_base_url + path, &body, {"Content-Type: application/json"}, timeout);
    if (is_error_status(answer.status)) {
        throw ComfyUIError(u"ComfyUI HTTP %1: %2"_s.arg(QString::number(answer.status), body_text(answer.body)));
    }
    return parse_answer(answer);
}

// ---- free functions

QString unique_token(const QString &prefix)
{
    return u"%1_%2_%3"_s.arg(prefix, QString::number(next_token_microseconds()), QString::number(process_number(), 16));
}

QByteArray multipart_upload_body(const QByteArray &boundary, const QString &image_type, bool overwrite,
                                 const QString &file_name, const QByteArray &file_bytes)
{
    QByteArray body;
    body.reserve(file_bytes.size() + 512);
    auto field = [&](const QByteArray &name, const QByteArray &value) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n";
        body += "\r\n";
        body += value + "\r\n";
    };
    field("type", image_type.toUtf8());
    field("overwrite", overwrite ? "true" : "false");
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"image\"; filename=\"" + quoted_file_name(file_name) + "\"\r\n";
    body += "Content-Type: application/octet-stream\r\n";
    body += "\r\n";
    body += file_bytes;
    body += "\r\n";
    body += "--" + boundary + "--\r\n";
    return body;
}

bool history_has_error(const ordered_json &entry)
{
    if (!entry.is_object())
        return false;
    auto status = entry.find("status");
    if (status == entry.end() || !status->is_object())
        return false;
    if (auto it = status->find("status_str"); it != status->end()) {
        const QString text = json_text(*it).toLower();
        if (text.contains(u"error"_s) || text.contains(u"failed"_s))
            return true;
    }
    if (auto it = status->find("messages"); it != status->end() && it->is_array()) {
        for (const ordered_json &message : *it) {
            if (json_text(message).contains(u"execution_error"_s, Qt::CaseInsensitive))
                return true;
        }
    }
    return false;
}

QStringList output_files_from_history(const ordered_json &entry, const QString &output_root)
{
    QStringList files;
    if (!entry.is_object())
        return files;
    auto outputs = entry.find("outputs");
    if (outputs == entry.end() || !outputs->is_object())
        return files;

    const QString root = QDir::cleanPath(QDir::fromNativeSeparators(output_root));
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

platform::DetachedLaunch starter_launch(const QString &starter_app, TargetOs os)
{
    // Pure text work (no file system access), so the rules of either system can be checked anywhere.
    platform::DetachedLaunch launch;
    launch.new_console = true;
    const bool windows = os == TargetOs::Windows;
    const QString path = windows ? QString(starter_app).replace(u'/', u'\\') : starter_app;
    const qsizetype slash = path.lastIndexOf(windows ? u'\\' : u'/');
    const QString name = slash < 0 ? path : path.mid(slash + 1);
    if (slash < 0)
        launch.working_dir = u"."_s;
    else if (slash == 0 || (windows && slash == 2 && path.at(1) == u':'))
        launch.working_dir = path.left(slash + 1); // the root folder keeps its separator
    else
        launch.working_dir = path.left(slash);
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString suffix = dot <= 0 ? QString() : name.mid(dot + 1).toLower();

    if (windows) {
        if (suffix == u"bat"_s || suffix == u"cmd"_s) {
            // /s: cmd takes the text between the outer quotes verbatim, so a quoted path with blanks,
            // "&" or parentheses reaches it intact. /d: no AutoRun commands from the registry.
            launch.program = u"cmd.exe"_s;
            launch.arguments = {u"/d"_s, u"/s"_s, u"/c"_s, path};
            launch.native_arguments = u"/d /s /c \"\"%1\"\""_s.arg(path);
        } else if (suffix == u"ps1"_s) {
            // Handing a PowerShell script to cmd would open it with its file association (an editor by
            // default); PowerShell runs it.
            launch.program = u"powershell.exe"_s;
            launch.arguments = {u"-NoProfile"_s, u"-ExecutionPolicy"_s, u"Bypass"_s, u"-File"_s, path};
            launch.native_arguments = u"-NoProfile -ExecutionPolicy Bypass -File \"%1\""_s.arg(path);
        } else {
            launch.program = path;
        }
    } else if (suffix == u"sh"_s) {
        launch.program = u"/bin/sh"_s;
        launch.arguments = {path};
    } else if (suffix == u"ps1"_s) {
        launch.program = u"pwsh"_s;
        launch.arguments = {u"-NoProfile"_s, u"-File"_s, path};
    } else {
        launch.program = path;
    }
    return launch;
}

} // namespace quorrin
