#pragma once

// Is there a newer release than this one? The answer comes from the release metadata document on the
// product website (RELEASE_METADATA_URL, a build setting); nothing on the machine is changed. Only HTTPS
// addresses on an allowed host are used, for the document and for the release files it lists.
//
//     const std::optional<ReleaseInfo> newer =
//         check_for_update(QString::fromLatin1(RELEASE_METADATA_URL), release_hosts());   // blocking
//     ...
//     if (!verify_update_file(downloaded, *newer)) ...   // what an updater checks before installing
//
// The document: {"releases": [{"version", "release_date", "url" (or "download_url"), "sha256",
// "size_bytes", "notes"}, ...]}. Other members are ignored; a top level without "releases" offers
// nothing.

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/json_io.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <vector>

namespace quorrin {

class CancelFlag;

// An update check that could not be answered: untrusted address, network or HTTP failure, time-out,
// malformed document. The message is one line.
class UpdateError : public Error {
public:
    using Error::Error;
};

struct ReleaseInfo {
    QString version;
    QString release_date; // as written in the document
    QString download_url;
    QString sha256; // lower case, 64 characters
    qint64 size_bytes = 0;
    QString notes;
};

inline constexpr std::chrono::seconds UPDATE_CHECK_TIMEOUT{15};

// Every maximal run of decimal digits, in order ("1.0.0-beta2" gives 1, 0, 0, 2); no digits gives {0}.
// Keys compare element by element, a prefix being smaller (the order of std::vector).
std::vector<qint64> version_key(const QString &version);

// The host of RELEASE_METADATA_URL: the only allowed host of this build.
QStringList release_hosts();

struct UpdateCheckOptions {
    std::chrono::milliseconds timeout = UPDATE_CHECK_TIMEOUT;
    // The version releases are compared with; empty: APP_VERSION.
    QString running_version;
    // Certificates trusted instead of the system's store (tests); empty: the system's store.
    QString ca_file;
    const CancelFlag *cancel = nullptr;
};

// The newest acceptable release newer than the running version, or nothing. An untrusted metadata URL
// (not https, or a host outside allowed_hosts) fails with "Update metadata URL is not trusted." before
// any network access. Blocking.
std::optional<ReleaseInfo> check_for_update(const QString &metadata_url, const QStringList &allowed_hosts,
                                            const UpdateCheckOptions &options = {});

// The choice check_for_update makes from a parsed document: releases with a non-HTTPS or foreign URL, a
// digest that is not 64 characters, size 0 or a version not above running_version are passed over; of
// the rest the greatest version wins, the first in document order among equals. A "size_bytes" that is
// not a whole number fails with UpdateError.
std::optional<ReleaseInfo> newest_release(const ordered_json &document, const QStringList &allowed_hosts,
                                          const QString &running_version);

// True exactly when path is a file of release.size_bytes bytes whose SHA-256 equals release.sha256
// (either case). The size is compared first, so a wrong file is not read.
bool verify_update_file(const QString &path, const ReleaseInfo &release);

// The Settings tab's update status after a check.
QString update_available_text(const std::optional<ReleaseInfo> &newer);
QString update_failed_text(const QString &error);

} // namespace quorrin
