/*
 * Finds the newest release offered in a JSON document, checks a downloaded file against it and
 * words the result for the user. check_for_update tests the metadata address, fetches the document
 * and hands it to newest_release, which filters the entries and compares versions through
 * version_key. The resulting ReleaseInfo carries the size and digest that verify_update_file later
 * needs, so the caller must keep it until the download is done. No state is kept between calls.
 */
#include "quorrin/engine/updates/updates.h"

#include "quorrin/engine/core/http.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/core/version.h"
#include "quorrin/engine/updates/release_site.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// Requires a strictly parsed https address whose host equals a listed one, ignoring case.
// Subdomains of a listed host do not match unless listed themselves.
bool trusted_url(const QString &url, const QStringList &allowed_hosts)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().compare(u"https"_s, Qt::CaseInsensitive) != 0)
        return false;
    const QString host = parsed.host();
    return !host.isEmpty() && allowed_hosts.contains(host, Qt::CaseInsensitive);
}

QString text_member(const ordered_json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? qs(it->get_ref<const std::string &>()) : QString();
}

// A missing, null or empty "size_bytes" is 0; any other value must be a whole number.
qint64 size_member(const ordered_json &release)
{
    const auto it = release.find("size_bytes");
    if (it == release.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string &>().empty()))
        return 0;
    if (it->is_number_integer())
        return it->get<qint64>();
    if (it->is_number_float()) {
        const double value = it->get<double>();
        // Accepts whole values written as fractions, such as 1048576.0, and rejects 1.5. The limit
        // lies below 2^53, so the double still holds each whole number exactly.
        if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.0e15)
            return qint64(value);
    }
    throw UpdateError(u"Release size_bytes is not a whole number: %1"_s.arg(qs(it->dump())));
}

} // namespace

// Takes the runs of digits in order and ignores everything between them, so "v1.10.2" gives {1,
// 10, 2}. Vectors compare element by element, which puts 1.9 before 1.10, unlike a text
// comparison.
std::vector<qint64> version_key(const QString &version)
{
    static const QRegularExpression digits(u"\\d+"_s);
    std::vector<qint64> key;
    for (auto it = digits.globalMatch(version); it.hasNext();) {
        // Runs too long for a number are capped rather than wrapped: they still sort above shorter ones.
        bool ok = false;
        const qint64 part = it.next().captured().toLongLong(&ok);
        key.push_back(ok ? part : std::numeric_limits<qint64>::max());
    }
    // A version without digits counts as 0, so the key is never empty.
    if (key.empty())
        key.push_back(0);
    return key;
}

QStringList release_hosts()
{
    return {QUrl(QString::fromLatin1(RELEASE_METADATA_URL)).host()};
}

std::optional<ReleaseInfo> newest_release(const ordered_json &document, const QStringList &allowed_hosts,
                                          const QString &running_version)
{
    // end() stands for both "not an object" and "no such member", so a single test covers the two.
    const auto releases = document.is_object() ? document.find("releases") : document.end();
    if (releases == document.end() || !releases->is_array())
        return std::nullopt;
    const std::vector<qint64> running = version_key(running_version);
    std::optional<ReleaseInfo> best;
    std::vector<qint64> best_key;
    for (const ordered_json &element : *releases) {
        if (!element.is_object())
            continue;
        QString url = text_member(element, "url");
        if (url.isEmpty())
            url = text_member(element, "download_url");
        const QString digest = text_member(element, "sha256").toLower();
        // A SHA-256 digest is 64 characters in hexadecimal; entries with another length are
        // skipped, as are those whose address fails the host check.
        if (!trusted_url(url, allowed_hosts) || digest.size() != 64)
            continue;
        // size_member may throw here, which ends the whole search instead of skipping the entry.
        // Entries already dropped above never get that far.
        ReleaseInfo release{.version = text_member(element, "version"),
                            .release_date = text_member(element, "release_date"),
                            .download_url = url,
                            .sha256 = digest,
                            .size_bytes = size_member(element),
                            .notes = text_member(element, "notes")};
        const std::vector<qint64> key = version_key(release.version);
        if (release.size_bytes <= 0 || !(running < key))
            continue;
        // The strict comparison keeps the earlier of two equal versions. Running 1.2 with 1.3,
        // 1.10 and 1.10 on offer returns the first 1.10.
        if (!best || best_key < key) {
            best = std::move(release);
            best_key = key;
        }
    }
    return best;
}

std::optional<ReleaseInfo> check_for_update(const QString &metadata_url, const QStringList &allowed_hosts,
                                            const UpdateCheckOptions &options)
{
    // Checked before any request is made. The same host list is then applied to the download
    // addresses inside the document.
    if (!trusted_url(metadata_url, allowed_hosts))
        throw UpdateError(u"Update metadata URL is not trusted."_s);
    const ordered_json document =
        http_get_json(metadata_url, {.timeout = options.timeout, .cancel = options.cancel, .ca_file = options.ca_file});
    const QString running =
        options.running_version.isEmpty() ? QString::fromLatin1(APP_VERSION) : options.running_version;
    return newest_release(document, allowed_hosts, running);
}

// Comparing sizes first avoids hashing a file that is incomplete. False also covers a missing,
// unopenable or unreadable file, so callers cannot tell these apart from a wrong digest.
bool verify_update_file(const QString &path, const ReleaseInfo &release)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.size() != release.size_bytes)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return false;
    return QString::fromLatin1(hash.result().toHex()).compare(release.sha256, Qt::CaseInsensitive) == 0;
}

QString update_available_text(const std::optional<ReleaseInfo> &newer)
{
    if (newer) {
        return u"Version %1 is available (%2). Download/install is staged for a verified external updater."_s.arg(
            newer->version, newer->release_date);
    }
    // Names the built-in version, even if the check ran with a different running_version in its
    // options.
    return u"Version %1 is up to date."_s.arg(QString::fromLatin1(APP_VERSION));
}

QString update_failed_text(const QString &error)
{
    // Keeps only the first line of the error, so a multi-line message fits a single status line.
    return u"Update check failed: "_s + error.section(u'\n', 0, 0);
}

} // namespace quorrin
