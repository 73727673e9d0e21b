#include "quorrin/engine/core/json_io.h"

#include "quorrin/engine/core/errors.h"

#include "support/temp_install.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

using namespace quorrin;
using namespace Qt::StringLiterals;

TEST(JsonIo, WritesAsciiEscapesIndentAndNumberKinds)
{
    ordered_json doc = ordered_json::object();
    doc["b"] = "caf\u00e9 \U0001F600";
    doc["a"] = 12;
    doc["f"] = 12.0;
    doc["e"] = ordered_json::object();
    doc["l"] = ordered_json::array();
    EXPECT_EQ(
        json_file_bytes(doc).toStdString(),
        "{\n  \"b\": \"caf\\u00e9 \\ud83d\\ude00\",\n  \"a\": 12,\n  \"f\": 12.0,\n  \"e\": {},\n  \"l\": []\n}\n");
}

TEST(JsonIo, RejectsBomInvalidUtf8AndBrokenJson)
{
    EXPECT_FALSE(parse_json("\xEF\xBB\xBF{}"));
    EXPECT_FALSE(parse_json("{\"a\": \"\xff\"}"));
    EXPECT_FALSE(parse_json("{\"a\": "));
    // A number no double can hold is an invalid document, not the library's own exception.
    EXPECT_FALSE(parse_json("{\"a\": 1e999}"));
    EXPECT_FALSE(parse_json("[-1e400]"));
    ASSERT_TRUE(parse_json("{\"a\": 1}"));
}

namespace {

// levels nested arrays around a value, or objects when open is '{'.
QByteArray nested(int levels, char open = '[', const QByteArray &inner = "1")
{
    const QByteArray prefix = open == '[' ? QByteArray("[") : QByteArray("{\"k\":");
    return prefix.repeated(levels) + inner + QByteArray(open == '[' ? "]" : "}").repeated(levels);
}

} // namespace

TEST(JsonIo, NestingDeeperThanTheLimitIsAnInvalidDocument)
{
    const QString too_deep = u"not valid JSON (nested deeper than 512 levels)"_s;
    struct Case {
        const char *name;
        QByteArray bytes;
        bool valid;
    };
    const Case cases[] = {
        {"arrays at the limit", nested(MAX_JSON_DEPTH), true},
        {"objects at the limit", nested(MAX_JSON_DEPTH, '{'), true},
        {"arrays one beyond", nested(MAX_JSON_DEPTH + 1), false},
        {"objects one beyond", nested(MAX_JSON_DEPTH + 1, '{'), false},
        {"100,000 levels", nested(100000), false},
        {"100,000 unclosed", QByteArray(100000, '['), false},
        // Brackets inside strings, escaped quotes included, are text, not nesting.
        {"brackets in strings", nested(MAX_JSON_DEPTH, '[', "\"[[[\\\"{{{\""), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString why;
        const auto doc = parse_json(c.bytes, &why);
        EXPECT_EQ(doc.has_value(), c.valid);
        EXPECT_EQ(why, c.valid ? QString() : too_deep);
    }
    // The reason of a refused document still names its real fault when it is no deeper than the limit.
    QString why;
    EXPECT_FALSE(parse_json(nested(MAX_JSON_DEPTH).chopped(1), &why));
    EXPECT_TRUE(why.startsWith(u"not valid JSON (line 1, column "_s)) << why.toStdString();
}

TEST(JsonIo, ReasonsFollowTheDocumentsName)
{
    const std::pair<QByteArray, QString> cases[] = {
        {"\xEF\xBB\xBF{}", u"not valid JSON (it starts with a byte-order mark)"_s},
        {"{\"a\": \"\xff\"}", u"not valid UTF-8 text"_s},
        {"{\n  \"a\": }", u"not valid JSON (line 2, column 8)"_s},
        {"[1e999]", u"not valid JSON (a number is out of range)"_s},
    };
    for (const auto &[bytes, reason] : cases) {
        QString why;
        EXPECT_FALSE(parse_json(bytes, &why));
        EXPECT_EQ(why, reason) << bytes.toStdString();
    }
}

TEST(JsonIo, AtomicWriteReplacesAndLeavesNoTemporaryFile)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(u"sub/doc.json"_s);
    write_file_atomic(target, "one");
    write_file_atomic(target, "two");
    EXPECT_EQ(test::read_file(target), QByteArray("two"));
    EXPECT_EQ(QDir(dir.filePath(u"sub"_s)).entryList(QDir::Files), QStringList{u"doc.json"_s});
}

TEST(JsonIo, AtomicWriteRemovesStaleTemporariesOfItsOwnTargetOnly)
{
    // A save killed between writing its temporary file and renaming it leaves "<name>.XXXXXX.tmp".
    QTemporaryDir dir;
    const auto make = [&](const QString &name, int age_seconds) {
        const QString path = dir.filePath(name);
        test::write_file(path, "left over");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(
            file.setFileTime(QDateTime::currentDateTime().addSecs(-age_seconds), QFileDevice::FileModificationTime));
    };
    make(u"settings.json.a1B2c3.tmp"_s, 3600); // stale: removed
    make(u"settings.json.Zz9yX8.tmp"_s, 5);    // a save that may still be running: kept
    make(u"settings.json.backup.old"_s, 3600); // not a temporary of ours: kept
    make(u"other.json.a1B2c3.tmp"_s, 3600);    // another target's: kept
    write_file_atomic(dir.filePath(u"settings.json"_s), "fresh");
    EXPECT_EQ(test::read_file(dir.filePath(u"settings.json"_s)), QByteArray("fresh"));
    QStringList left = QDir(dir.path()).entryList(QDir::Files);
    left.sort();
    EXPECT_EQ(left, (QStringList{u"other.json.a1B2c3.tmp"_s, u"settings.json"_s, u"settings.json.Zz9yX8.tmp"_s,
                                 u"settings.json.backup.old"_s}));
}

TEST(JsonIo, TolerantParsingCostsOnlyTheOddValue)
{
    const std::pair<const char *, const char *> cases[] = {
        // Lone surrogates read as U+FFFD in their string; pairs and escaped backslashes stay.
        {R"({"a": "x\ud800y", "b": 1})", "{\"a\": \"x\xef\xbf\xbdy\", \"b\": 1}"},
        {R"(["\udfff\ud800", "\ud83d\ude00", "\\ud800", "\"\ud800"])",
         "[\"\xef\xbf\xbd\xef\xbf\xbd\", \"\xf0\x9f\x98\x80\", \"\\\\ud800\", \"\\\"\xef\xbf\xbd\"]"},
        // Whole numbers beyond 64 bits are left out; fractions and exponents of any size stay floats.
        {R"({"a": 99999999999999999999, "b": [1, -99999999999999999999, 2], "c": 1e20, "d": 18446744073709551615})",
         R"({"b": [1, 2], "c": 1e20, "d": 18446744073709551615})"},
        {R"({"nested": {"deep": [{"x": 123456789012345678901234567890, "y": true}]}})",
         R"({"nested": {"deep": [{"y": true}]}})"},
        {R"({"a": 1, "a": 2})", R"({"a": 2})"},
    };
    for (const auto &[input, expected] : cases) {
        SCOPED_TRACE(input);
        const auto doc = parse_json_tolerant(input);
        ASSERT_TRUE(doc);
        EXPECT_EQ(*doc, ordered_json::parse(expected));
        EXPECT_EQ(dump_json(*doc), dump_json(ordered_json::parse(expected)));
    }
    // What parse_json refuses for any other reason stays refused.
    for (const char *bad : {"\xEF\xBB\xBF{}", "{\"a\": \"\xff\"}", "{\"a\": ", "{\"a\": 1e999}", "{\"a\": \"\\ud800"})
        EXPECT_FALSE(parse_json_tolerant(bad)) << bad;
}

TEST(JsonIo, AtomicWriteKeepsPermissionsAndWritesThroughLinks)
{
    QTemporaryDir dir;
#ifndef _WIN32
    // A new file gets the usual permissions (0666 less the umask), not those of a private temporary file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const QString fresh = dir.filePath(u"fresh.json"_s);
    write_file_atomic(fresh, "one");
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(fresh).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
    // An existing file keeps its own.
    const QString kept = dir.filePath(u"kept.json"_s);
    test::write_file(kept, "old");
    const auto chosen = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                        QFileDevice::ReadOther | QFileDevice::ReadUser | QFileDevice::WriteUser;
    ASSERT_TRUE(QFile::setPermissions(kept, chosen));
    write_file_atomic(kept, "new");
    EXPECT_EQ(test::read_file(kept), QByteArray("new"));
    EXPECT_EQ(QFileInfo(kept).permissions(), chosen);
#endif

    // A link stays a link; the file it points to gets the new content.
    const QString target = dir.filePath(u"real/scenario.json"_s);
    test::write_file(target, "old");
    const QString link = dir.filePath(u"link.json"_s);
    if (!QFile::link(target, link))
        GTEST_SKIP() << "no symbolic links here";
    write_file_atomic(link, "new");
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(test::read_file(target), QByteArray("new"));

    // A name so long that "<name>.XXXXXX.tmp" would not fit the folder is still saved whole.
    const QString long_name = dir.filePath(QString(245, u'n') + u".json"_s);
    write_file_atomic(long_name, "long");
    EXPECT_EQ(test::read_file(long_name), QByteArray("long"));
    EXPECT_THROW(write_file_atomic(dir.path(), "a folder"), Error);
}
