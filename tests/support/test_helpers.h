#pragma once
// Small helpers several engine tests share: paths, images and JSON they read back, pipeline logs.
#include "quorrin/engine/core/json_io.h"

#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorrin::test {

// A path as the engine reports it in messages and results (native separators).
inline std::string native(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdString();
}

// Decodes an image a test wrote; a file that does not decode fails the test with the reader's reason.
inline QImage read_back(const QString &path)
{
    QImageReader reader(path);
    QImage image;
    EXPECT_TRUE(reader.read(&image)) << path.toStdString() << ": " << reader.errorString().toStdString();
    return image;
}

inline ordered_json parse(const char *text)
{
    return ordered_json::parse(text);
}

// The keys of a JSON object in their order (what a format that fixes the order is checked with).
inline std::vector<std::string> json_keys(const ordered_json &obj)
{
    std::vector<std::string> out;
    for (const auto &item : obj.items())
        out.push_back(item.key());
    return out;
}

// The "Running: ..." log line of the first command that contains needle (empty when none does).
inline QString running_line(const QStringList &log, const QString &needle)
{
    for (const QString &line : log) {
        if (line.startsWith(QStringLiteral("Running: ")) && line.contains(needle))
            return line;
    }
    return {};
}

} // namespace quorrin::test
