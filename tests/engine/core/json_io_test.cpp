#include "quorrin/engine/core/json_io.h"

#include "support/temp_install.h"

#include <QDir>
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
