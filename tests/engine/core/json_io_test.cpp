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
