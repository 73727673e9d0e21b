#pragma once

// The application's HTTP client: one blocking request per call, plain HTTP or HTTPS, one connection per
// request (nothing is kept between calls), safe to use from several threads at once.
//
//     HttpOptions options{.timeout = std::chrono::seconds(10), .cancel = &cancel};
//     const ordered_json doc = http_get_json(u"https://example.org/data.json"_s, options);
//
//     const HttpResponse answer = http_post_json(url + u"/prompt"_s, payload, options);
//     if (answer.is_error_status())
//         throw MyError(...);           // the caller decides what an error status means
//     const ordered_json result = answer.json();
//
// HTTPS always verifies the server's certificate against the system's CA store (or the certificate file
// a caller names instead, see HttpOptions::ca_file) and its host name; there is no way to turn that off. Redirects are
// not followed. A proxy from the environment is used except for the local machine (localhost, 127.0.0.1, ::1).

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/json_io.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>
#include <vector>

namespace quorrin {

class CancelFlag;

// A failure of the HTTP exchange itself: no connection, time-out, broken transfer, an HTTP error status
// where an answer was required, or an answer that is not JSON where JSON was required. The message names
// the cause; http_status() is 0 unless the server answered with a status outside 2xx.
class HttpTransportError : public Error {
public:
    explicit HttpTransportError(const QString &message, long http_status = 0)
        : Error(message), m_http_status(http_status)
    {
    }
    long http_status() const { return m_http_status; }

private:
    long m_http_status = 0;
};

// The request was abandoned because its cancel flag was set: "HTTP request cancelled."
class HttpCancelled : public HttpTransportError {
public:
    HttpCancelled();
};

struct HttpOptions {
    // Limit of the whole exchange, connecting included.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // Watched while the request runs (at least every 50 ms); once set, the request ends with HttpCancelled.
    // A flag that is already set sends nothing.
    const CancelFlag *cancel = nullptr;
    // Empty: default_user_agent().
    QByteArray user_agent;
    // Further header lines, "Name: value".
    std::vector<QByteArray> headers;
    // A PEM file of the only certificates trusted for HTTPS instead of the system's store; empty: the
    // system's store. Verification itself stays on (tests trust their own self-signed server this way).
    QString ca_file;
};

struct HttpResponse {
    long status = 0;   // status code of the answer
    QByteArray reason; // its reason phrase ("Not Found"); empty when the server sends none (HTTP/2)
    QByteArray body;

    // Anything but a 2xx. Redirects are not followed, so a 3xx is not the answer that was asked for
    // either: treating it as a success would make its (usually empty) body look like a valid reply.
    bool is_error_status() const { return status < 200 || status > 299; }
    // "HTTP Error 404: Not Found", or "HTTP Error 404" without a reason phrase.
    QString status_message() const;
    // The body as JSON; an empty body is an empty object. A body that is not JSON is an
    // HttpTransportError "The answer is not valid JSON: <its start>".
    ordered_json json() const;
};

// "Quorrin/<version>".
QByteArray default_user_agent();

// A GET. An HTTP error status is an answer like any other; every failure to get one is an
// HttpTransportError (HttpCancelled after a stop request) with a one-line message.
HttpResponse http_get(const QString &url, const HttpOptions &options = {});

// A POST of `body`, sent whole with the given Content-Type; otherwise as http_get.
HttpResponse http_post(const QString &url, const QByteArray &content_type, const QByteArray &body,
                       const HttpOptions &options = {});

// A GET whose answer must be JSON: a status outside 2xx is an HttpTransportError carrying
// status_message() and the status; the body is read as by HttpResponse::json.
ordered_json http_get_json(const QString &url, const HttpOptions &options = {});

// A POST of json_request_body(payload) as "application/json"; otherwise as http_post.
HttpResponse http_post_json(const QString &url, const ordered_json &payload, const HttpOptions &options = {});

// The compact form in which JSON is sent: no blanks, ASCII only (other characters as \u escapes),
// invalid UTF-8 in strings replaced by U+FFFD.
QByteArray json_request_body(const ordered_json &payload);

// One part of a multipart/form-data body.
struct MultipartField {
    QByteArray name;
    QByteArray value;
    // Set for a file part: sent with filename="<name>" and Content-Type application/octet-stream.
    std::optional<QString> file_name;
};

// The multipart/form-data body of the fields in the given order, with CRLF line ends. Quotes, CR and LF
// in a file name are percent-encoded as browsers do, so a name can never end its header line.
QByteArray multipart_form_body(const QByteArray &boundary, const std::vector<MultipartField> &fields);

// "multipart/form-data; boundary=<boundary>".
QByteArray multipart_content_type(const QByteArray &boundary);

} // namespace quorrin
