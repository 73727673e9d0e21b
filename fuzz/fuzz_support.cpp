/*
 * Gives fuzz targets one temporary installation root per process, plus helpers that turn raw input
 * into bytes, choices and files. The first scratch_root call does the set-up, and write_input
 * triggers it too. Failed set-up, file access or promises abort, so the fuzzer records a crash.
 */
#include "fuzz/fuzz_support.h"

#include "quorrin/engine/core/paths.h"

#include <QFile>
#include <QTemporaryDir>

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

namespace quorrin::fuzz {

const QString &scratch_root()
{
    static const QString root = [] {
        // Lives until the process ends; libFuzzer ends it with exit(), which runs this destructor.
        static QTemporaryDir dir;
        if (!dir.isValid())
            std::abort();
        set_paths_for_testing(Paths::for_root(dir.path(), dir.filePath(QStringLiteral("QRN resources"))));
        ensure_resource_dirs();
        // Millions of runs would otherwise each log their rejected input.
        spdlog::set_level(spdlog::level::off);
        return dir.path();
    }();
    return root;
}

QByteArray bytes_of(const uint8_t *data, size_t size)
{
    // Deep copy, so take_byte can shorten it without touching the fuzzer's read-only buffer.
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

QString write_input(const QString &name, const QByteArray &bytes)
{
    const QString path = scratch_root() + u'/' + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        std::abort();
    // Leaving the function closes the file, flushing buffered bytes before the caller opens the
    // path.
    return path;
}

uint8_t take_byte(QByteArray &bytes)
{
    if (bytes.isEmpty())
        return 0;
    const auto first = uint8_t(bytes.front());
    // Bytes 05 41 return 5 and leave 41.
    bytes.remove(0, 1);
    return first;
}

QByteArray repository_file(const char *relative_path)
{
    QFile file(QStringLiteral(QRN_FUZZ_SOURCE_DIR "/") + QString::fromUtf8(relative_path));
    if (!file.open(QIODevice::ReadOnly))
        std::abort();
    return file.readAll();
}

bool runs_safely(const std::string &section)
{
    // An allow-list: an unlisted section is refused.
    return section == "settings" || section == "commands";
}

void require(bool ok, const char *promise)
{
    if (ok)
        return;
    std::fprintf(stderr, "Broken promise: %s\n", promise);
    std::abort();
}

} // namespace quorrin::fuzz
