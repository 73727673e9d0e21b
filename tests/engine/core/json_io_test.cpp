#include "quorrin/engine/core/json_io.h"

#include "support/temp_install.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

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
