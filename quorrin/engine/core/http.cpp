#include "quorrin/engine/core/http.h"

#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/version.h"

#include <curl/curl.h>

#include <QLibrary>

#include <algorithm>
#include <type_traits>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// How long one wait for network activity may last before the cancel flag is looked at again.
constexpr int CANCEL_POLL_MS = 50;

// Every libcurl call goes through this table. Where QRN_CURL_RUNTIME_LOAD names the library (Linux),
// it is loaded the first time a request is made: libcurl and the TLS, Kerberos and LDAP libraries it
// brings cost a start more time to load than all of Qt Core, and most starts (command mode's
// settings commands, a window that checks nothing) make no request. Elsewhere it is linked as usual.
struct CurlApi {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_multi_init) multi_init = nullptr;
    decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&curl_multi_perform) multi_perform = nullptr;
    decltype(&curl_multi_poll) multi_poll = nullptr;
    decltype(&curl_multi_info_read) multi_info_read = nullptr;
    decltype(&curl_multi_strerror) multi_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    QString load_error; // why the table is empty, when it is
};

#ifdef QRN_CURL_RUNTIME_LOAD
CurlApi load_curl()
{
    CurlApi api;
    // Never unloaded: requests may still run while the process ends.
    QLibrary library(QString::fromLatin1(QRN_CURL_RUNTIME_LOAD));
    if (!library.load()) {
        api.load_error = u"Could not load libcurl for HTTP requests: %1"_s.arg(library.errorString());
        return api;
    }
    bool complete = true;
    const auto bind = [&library, &complete](auto &slot, const char *name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library.resolve(name));
        complete = complete && slot;
    };
    bind(api.global_init, "curl_global_init");
    bind(api.easy_init, "curl_easy_init");
    bind(api.easy_cleanup, "curl_easy_cleanup");
    bind(api.easy_setopt, "curl_easy_setopt");
    bind(api.easy_getinfo, "curl_easy_getinfo");
    bind(api.easy_strerror, "curl_easy_strerror");
    bind(api.multi_init, "curl_multi_init");
    bind(api.multi_cleanup, "curl_multi_cleanup");
    bind(api.multi_add_handle, "curl_multi_add_handle");
    bind(api.multi_remove_handle, "curl_multi_remove_handle");
    bind(api.multi_perform, "curl_multi_perform");
    bind(api.multi_poll, "curl_multi_poll");
    bind(api.multi_info_read, "curl_multi_info_read");
    bind(api.multi_strerror, "curl_multi_strerror");
    bind(api.slist_append, "curl_slist_append");
    bind(api.slist_free_all, "curl_slist_free_all");
    if (!complete)
        api = CurlApi{.load_error =
                          u"Could not load libcurl for HTTP requests: %1 lacks a function."_s.arg(library.fileName())};
    return api;
}
#else
CurlApi load_curl()
{
    return {curl_global_init,
            curl_easy_init,
            curl_easy_cleanup,
            curl_easy_setopt,
            curl_easy_getinfo,
            curl_easy_strerror,
            curl_multi_init,
            curl_multi_cleanup,
            curl_multi_add_handle,
            curl_multi_remove_handle,
            curl_multi_perform,
            curl_multi_poll,
            curl_multi_info_read,
            curl_multi_strerror,
            curl_slist_append,
            curl_slist_free_all,
            {}};
}
#endif

// libcurl, loaded and with its global state set up once per process, before the first handle,
// whichever thread asks first; it is never torn down, since requests may still run while the process
// ends. Throws HttpTransportError when the library cannot be loaded.
const CurlApi &curl()
{
    static const CurlApi api = [] {
        CurlApi loaded = load_curl();
        if (loaded.global_init)
            loaded.global_init(CURL_GLOBAL_DEFAULT);
        return loaded;
    }();
    if (!api.load_error.isEmpty())
        throw HttpTransportError(api.load_error);
    return api;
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

// One request's handles. The easy handle is driven through a multi handle of its own so that the wait for
// network activity can be cut into short slices, between which the cancel flag is checked.
struct CurlTransfer {
    CURL *easy = curl().easy_init();
    CURLM *multi = curl().multi_init();
    curl_slist *headers = nullptr;
    bool attached = false;

    CurlTransfer() = default;
    CurlTransfer(const CurlTransfer &) = delete;
    CurlTransfer &operator=(const CurlTransfer &) = delete;
    ~CurlTransfer()
    {
        if (attached)
            curl().multi_remove_handle(multi, easy);
        if (easy)
            curl().easy_cleanup(easy);
        if (multi)
            curl().multi_cleanup(multi);
        curl().slist_free_all(headers);
    }
};

QString curl_failure(CURLcode code, const char *error_buffer)
{
    // The error buffer names the details ("Failed to connect to 127.0.0.1 port 8188 ..."); the generic
    // text of the code is the fallback. Either may end in a line feed.
    QString reason = QString::fromUtf8(error_buffer).simplified();
    if (reason.isEmpty())
        reason = QString::fromUtf8(curl().easy_strerror(code)).simplified();
    return reason;
}

HttpResponse http_request(const QString &url, const QByteArray *post_body, std::vector<QByteArray> headers,
                          const HttpOptions &options)
{
    if (options.cancel && options.cancel->is_set())
        throw HttpCancelled();
    const CurlApi &api = curl();
    CurlTransfer t;
    if (!t.easy || !t.multi)
        throw HttpTransportError(u"Could not create an HTTP request."_s);

    const QByteArray url_bytes = url.toUtf8();
    HttpResponse answer;
    char error_buffer[CURL_ERROR_SIZE] = {};

    api.easy_setopt(t.easy, CURLOPT_URL, url_bytes.constData());
    api.easy_setopt(t.easy, CURLOPT_ERRORBUFFER, error_buffer);
    // Addresses come from settings and release feeds: only web requests, and no redirect to anywhere else.
#if LIBCURL_VERSION_NUM >= 0x075500
    api.easy_setopt(t.easy, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    api.easy_setopt(t.easy, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    api.easy_setopt(t.easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Stated rather than left to the defaults: a server whose certificate or name does not check out is
    // never talked to.
    api.easy_setopt(t.easy, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easy_setopt(t.easy, CURLOPT_SSL_VERIFYHOST, 2L);
#if LIBCURL_VERSION_NUM >= 0x074700
    // With OpenSSL on Windows the bundle file of a Unix system does not exist; the system's own CA store
    // takes its place there. Builds elsewhere ignore the flag and use the system bundle.
    api.easy_setopt(t.easy, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
#endif
    const QByteArray ca_file = options.ca_file.toLocal8Bit();
    if (!ca_file.isEmpty())
        api.easy_setopt(t.easy, CURLOPT_CAINFO, ca_file.constData());
    // Worker threads: no signals for name resolution time-outs.
    api.easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
    // A proxy from the environment must never stand between the application and a local server.
    api.easy_setopt(t.easy, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    const long limit_ms = long(std::max<long long>(1, options.timeout.count()));
    api.easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, limit_ms);
    api.easy_setopt(t.easy, CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
    api.easy_setopt(t.easy, CURLOPT_FORBID_REUSE, 1L);
    api.easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, collect_body);
    api.easy_setopt(t.easy, CURLOPT_WRITEDATA, &answer.body);
    api.easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, collect_reason);
    api.easy_setopt(t.easy, CURLOPT_HEADERDATA, &answer.reason);
    const QByteArray agent = options.user_agent.isEmpty() ? default_user_agent() : options.user_agent;
    api.easy_setopt(t.easy, CURLOPT_USERAGENT, agent.constData());

    if (post_body) {
        api.easy_setopt(t.easy, CURLOPT_POST, 1L);
        api.easy_setopt(t.easy, CURLOPT_POSTFIELDS, post_body->constData());
        api.easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(post_body->size()));
        // The whole body goes at once; no "100 Continue" round trip before large uploads.
        headers.emplace_back("Expect:");
    }
    for (const QByteArray &header : headers)
        t.headers = api.slist_append(t.headers, header.constData());
    api.easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers);

    if (api.multi_add_handle(t.multi, t.easy) != CURLM_OK)
        throw HttpTransportError(u"Could not create an HTTP request."_s);
    t.attached = true;

    int running = 1;
    while (true) {
        CURLMcode state = api.multi_perform(t.multi, &running);
        if (state == CURLM_OK && running > 0) {
            if (options.cancel && options.cancel->is_set())
                throw HttpCancelled();
            // Returns at activity, at libcurl's own next deadline (time limit included) or after the slice.
            state = api.multi_poll(t.multi, nullptr, 0, CANCEL_POLL_MS, nullptr);
        }
        if (state != CURLM_OK)
            throw HttpTransportError(QString::fromUtf8(api.multi_strerror(state)).simplified());
        if (running == 0)
            break;
    }

    CURLcode code = CURLE_OK;
    int left = 0;
    while (CURLMsg *message = api.multi_info_read(t.multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == t.easy)
            code = message->data.result;
    }
    if (code != CURLE_OK)
        throw HttpTransportError(curl_failure(code, error_buffer));
    api.easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

// The quoting of a form field's file name: quote, CR and LF percent-encoded.
QByteArray quoted_file_name(const QString &name)
{
    QByteArray out = name.toUtf8();
    out.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return out;
}

} // namespace

HttpCancelled::HttpCancelled() : HttpTransportError(u"HTTP request cancelled."_s) {}

QString HttpResponse::status_message() const
{
    const QString text = QString::fromUtf8(reason).trimmed();
    return text.isEmpty() ? u"HTTP Error %1"_s.arg(status) : u"HTTP Error %1: %2"_s.arg(QString::number(status), text);
}

ordered_json HttpResponse::json() const
{
    if (body.isEmpty())
        return ordered_json::object();
    std::optional<ordered_json> doc = parse_json(body);
    if (!doc) {
        // Undecodable bytes become U+FFFD rather than failing the message.
        const QString start = QString::fromUtf8(body.left(80)).simplified();
        throw HttpTransportError(u"The answer is not valid JSON: %1"_s.arg(start));
    }
    return *doc;
}

QByteArray default_user_agent()
{
    return QByteArray("Quorrin/") + APP_VERSION;
}

HttpResponse http_get(const QString &url, const HttpOptions &options)
{
    return http_request(url, nullptr, options.headers, options);
}

HttpResponse http_post(const QString &url, const QByteArray &content_type, const QByteArray &body,
                       const HttpOptions &options)
{
    std::vector<QByteArray> headers{"Content-Type: " + content_type};
    headers.insert(headers.end(), options.headers.begin(), options.headers.end());
    return http_request(url, &body, std::move(headers), options);
}

ordered_json http_get_json(const QString &url, const HttpOptions &options)
{
    const HttpResponse answer = http_get(url, options);
    if (answer.is_error_status())
        throw HttpTransportError(answer.status_message(), answer.status);
    return answer.json();
}

HttpResponse http_post_json(const QString &url, const ordered_json &payload, const HttpOptions &options)
{
    return http_post(url, "application/json", json_request_body(payload), options);
}

QByteArray json_request_body(const ordered_json &payload)
{
    return QByteArray::fromStdString(
        payload.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace));
}

QByteArray multipart_form_body(const QByteArray &boundary, const std::vector<MultipartField> &fields)
{
    qsizetype size = boundary.size() + 8;
    for (const MultipartField &field : fields)
        size += boundary.size() + field.name.size() + field.value.size() + 160; // headers of a file part included
    QByteArray body;
    body.reserve(size);
    for (const MultipartField &field : fields) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + field.name + "\"";
        if (field.file_name) {
            body += "; filename=\"" + quoted_file_name(*field.file_name) + "\"\r\n";
            body += "Content-Type: application/octet-stream\r\n";
        } else {
            body += "\r\n";
        }
        body += "\r\n";
        body += field.value;
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

QByteArray multipart_content_type(const QByteArray &boundary)
{
    return "multipart/form-data; boundary=" + boundary;
}

} // namespace quorrin
