/*
 * Checks the path from version text to user-facing message: versions become integer lists, a
 * release document is filtered down to one newer acceptable entry, a file on disk is matched
 * against such an entry, and the outcome is put into words. The first four tests use only
 * in-memory values and temporary files. The last two run the exchange over HTTPS against a
 * loopback server that records the requests it gets, so a refusal before contact can be told from
 * a failure after it. An empty optional means nothing newer; a failed exchange is an exception.
 */
#include "quorrin/engine/updates/updates.h"

#include "quorrin/engine/core/version.h"
#include "support/fake_release_server.h"
#include "support/temp_install.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quorrin;
using namespace quorrin::test;
using namespace Qt::StringLiterals;

namespace {

const QString HOST = u"downloads.example.org"_s;
// 64 characters is the length of a SHA-256 in hex. The parentheses matter: braces would build a
// two-character string from the values 64 and 'a'.
const std::string DIGEST(64, 'a');

// The defaults make an entry that passes the filter, so a case changes only what it is about. The
// size is JSON, not an integer, so that cases can also pass "", 2.5 or "big".
ordered_json release(const char *version, const std::string &url = "https://downloads.example.org/q.zip",
                     const ordered_json &size = 100, const std::string &digest = DIGEST)
{
    return ordered_json{
        {"version", version}, {"release_date", "2026-01-02"}, {"url", url}, {"sha256", digest}, {"size_bytes", size}};
}

ordered_json document(std::initializer_list<ordered_json> releases)
{
    ordered_json list = ordered_json::array();
    for (const ordered_json &r : releases)
        list.push_back(r);
    // A braced pair that starts with a string becomes an object member, so this yields
    // {"releases": [...]}.
    return ordered_json{{"releases", list}};
}

} // namespace

TEST(Updates, VersionKey)
{
    // Digit runs become the numbers and other text only separates them, so the 2 of "beta2" is a
    // fourth element. Text without digits gives {0}, not an empty list.
    const struct {
        const char *text;
        std::vector<qint64> key;
    } cases[] = {
        {"0.9.3", {0, 9, 3}}, {"1.0.0-beta2", {1, 0, 0, 2}}, {"v0.9.10", {0, 9, 10}}, {"beta", {0}}, {"", {0}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(version_key(QString::fromLatin1(c.text)), c.key) << c.text;
    // Vectors compare element by element and a prefix is the smaller one: {0, 9, 3} sorts before
    // {0, 9, 3, 1}.
    EXPECT_LT(version_key(u"0.9.3"_s), version_key(u"0.9.3.1"_s));
    // As text "0.9.10" would sort before "0.9.4"; as numbers 10 is above 4.
    EXPECT_LT(version_key(u"0.9.4"_s), version_key(u"0.9.10"_s));
    EXPECT_EQ(version_key(u"v1.2"_s), version_key(u"1.2"_s));
}

TEST(Updates, NewestAcceptableRelease)
{
    const struct {
        const char *name;
        ordered_json doc;
        const char *expected; // version, or null for nothing
    } cases[] = {
        {"only the running version", document({release("0.9.3")}), nullptr},
        {"numeric comparison", document({release("0.9.4"), release("0.9.10")}), "0.9.10"},
        {"size 0 ignored", document({release("0.9.9", "https://downloads.example.org/q.zip", 0)}), nullptr},
        {"empty size is 0", document({release("0.9.9", "https://downloads.example.org/q.zip", "")}), nullptr},
        {"plain http ignored though newest",
         document({release("0.9.5"), release("2.0", "http://downloads.example.org/q.zip")}), "0.9.5"},
        {"foreign host ignored though newest",
         document({release("0.9.5"), release("2.0", "https://evil.example.com/q.zip")}), "0.9.5"},
        {"short digest ignored", document({release("1.0", "https://downloads.example.org/q.zip", 5, "abc")}), nullptr},
        {"download_url when url is empty",
         document({ordered_json{{"version", "1.1"},
                                {"url", ""},
                                {"download_url", "https://downloads.example.org/d"},
                                {"sha256", DIGEST},
                                {"size_bytes", 7}}}),
         "1.1"},
        {"first among equals", document({release("1.0"), release("v1.0", "https://downloads.example.org/2")}), "1.0"},
        {"no releases member", ordered_json{{"versions", ordered_json::array()}}, nullptr},
        {"top level not an object", ordered_json::array({release("5.0")}), nullptr},
        {"non-object elements skipped", document({ordered_json("x"), release("1.0")}), "1.0"},
    };
    for (const auto &c : cases) {
        // The offered version must be strictly above 0.9.3. Between equal keys the earlier entry
        // stays: "1.0" and "v1.0" both give {1, 0}, and the returned text shows which one won.
        const std::optional<ReleaseInfo> got = newest_release(c.doc, {HOST}, u"0.9.3"_s);
        // This tests the pointer, not the text. The loop must move on here because there is no
        // release to read.
        if (!c.expected) {
            EXPECT_FALSE(got) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->version.toStdString(), c.expected) << c.name;
    }

    // Digest stored lower-cased; size must be a whole number.
    const auto upper = newest_release(
        document({release("1.0", "https://downloads.example.org/q", 3, std::string(64, 'B'))}), {HOST}, u"0.9.3"_s);
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->sha256, QString(64, u'b'));
    EXPECT_EQ(upper->release_date, u"2026-01-02"_s);
    // A size of 0 or "" merely drops the entry, but a fraction or a word makes the whole call
    // throw.
    EXPECT_THROW(newest_release(document({release("1.0", "https://downloads.example.org/q", 2.5)}), {HOST}, u"0.9.3"_s),
                 UpdateError);
    EXPECT_THROW(
        newest_release(document({release("1.0", "https://downloads.example.org/q", "big")}), {HOST}, u"0.9.3"_s),
        UpdateError);
}

TEST(Updates, VerifyUpdateFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"release.zip"_s);
    const QByteArray bytes = "release bytes";
    write_file(path, bytes);
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    ReleaseInfo r{.sha256 = digest.toUpper(), .size_bytes = bytes.size()};
    EXPECT_TRUE(verify_update_file(path, r)); // the digest's case does not matter
    // One byte too many with the right digest: a matching digest alone is not enough.
    r.size_bytes += 1;
    EXPECT_FALSE(verify_update_file(path, r));
    // The right size is put back so that the digest decides the next result.
    r.size_bytes = bytes.size();
    r.sha256 = QString(64, u'0');
    EXPECT_FALSE(verify_update_file(path, r));
    // A directory or a missing file gives false; an exception would fail the test.
    EXPECT_FALSE(verify_update_file(dir.path(), r));
    EXPECT_FALSE(verify_update_file(dir.filePath(u"absent"_s), r));
}

TEST(Updates, StatusTexts)
{
    EXPECT_EQ(update_available_text(std::nullopt),
              u"Version %1 is up to date."_s.arg(QString::fromLatin1(APP_VERSION)));
    EXPECT_EQ(update_available_text(ReleaseInfo{.version = u"1.0"_s, .release_date = u"2026-02-01"_s}),
              u"Version 1.0 is available (2026-02-01). Download/install is staged for a verified external updater."_s);
    // Only the first line of a multi-line error reaches the user.
    EXPECT_EQ(update_failed_text(u"HTTP Error 500\nmore"_s), u"Update check failed: HTTP Error 500"_s);
    EXPECT_FALSE(release_hosts().isEmpty());
}

// Over HTTPS to a loopback server whose self-signed certificate only this test trusts.
TEST(UpdatesOverHttps, ChecksTheReleaseServer)
{
    // Both links use the loopback address because entries on hosts outside the allowed list are
    // dropped. The newer one comes second and wins only by numeric comparison.
    const ordered_json doc =
        document({release("0.9.4", "https://127.0.0.1/q.zip"), release("0.9.10", "https://127.0.0.1/r.zip")});
    FakeReleaseServer server(QByteArray::fromStdString(doc.dump()));
    const UpdateCheckOptions trusted{.running_version = u"0.9.3"_s, .ca_file = server.ca_file()};

    const std::optional<ReleaseInfo> newer = check_for_update(server.url(), {server.host()}, trusted);
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->version, u"0.9.10"_s);
    EXPECT_EQ(server.requests(), QStringList{u"GET /downloads/versions.json"_s});

    // Running the newest version already gives an empty result, but the server is still asked.
    // This is its second request, which the counts below rely on.
    EXPECT_FALSE(
        check_for_update(server.url(), {server.host()}, {.running_version = u"0.9.10"_s, .ca_file = server.ca_file()}));

    // Refused before any request: plain HTTP, another host.
    const struct {
        QString url;
        QStringList hosts;
    } untrusted[] = {
        {u"http://127.0.0.1:%1/downloads/versions.json"_s.arg(server.port()), {server.host()}},
        {server.url(), {u"quorrin.example"_s}},
        {u"https://localhost:%1/downloads/versions.json"_s.arg(server.port()), {server.host()}},
        {u"not a url"_s, {server.host()}},
    };
    // Each row breaks one condition: scheme, host list, host spelling, URL form. Hosts are
    // compared as written, so localhost does not match the loopback address.
    for (const auto &c : untrusted) {
        try {
            check_for_update(c.url, c.hosts, trusted);
            ADD_FAILURE() << "accepted " << c.url.toStdString();
        } catch (const UpdateError &e) {
            EXPECT_STREQ(e.what(), "Update metadata URL is not trusted.");
        }
    }
    // Still the two requests of the accepted checks; the four refusals added none.
    EXPECT_EQ(server.requests().size(), 2);

    // Without the test's certificate the server is not trusted: the system store does not know it.
    EXPECT_THROW(check_for_update(server.url(), {server.host()}, {.running_version = u"0.9.3"_s}), Error);
    // The TLS handshake fails before an HTTP request can be sent, so the count stays at two.
    EXPECT_EQ(server.requests().size(), 2);
}

TEST(UpdatesOverHttps, FailuresOfTheExchange)
{
    {
        // The JSON is cut off inside the array, so the download succeeds and parsing fails.
        FakeReleaseServer broken("{\"releases\": [", {});
        EXPECT_THROW(check_for_update(broken.url(), {broken.host()}, {.ca_file = broken.ca_file()}), Error);
    }
    {
        FakeReleaseServer failing("{}", {.status = 500});
        try {
            check_for_update(failing.url(), {failing.host()}, {.ca_file = failing.ca_file()});
            ADD_FAILURE() << "no failure";
        } catch (const Error &e) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test that leaves the rest of the message open.
            EXPECT_EQ(std::string(e.what()).rfind("HTTP Error 500", 0), 0u) << e.what();
        }
    }
    {
        FakeReleaseServer slow("{}", {.delay_seconds = 3});
        QElapsedTimer timer;
        // Started after the server is set up, so only the check itself is timed.
        timer.start();
        EXPECT_THROW(check_for_update(slow.url(), {slow.host()},
                                      {.timeout = std::chrono::milliseconds(400), .ca_file = slow.ca_file()}),
                     Error);
        // The bound lies between the 400 ms timeout and the 3 s delay: a client that waited for
        // the answer would exceed it.
        EXPECT_LT(timer.elapsed(), 2500);
    }
}
