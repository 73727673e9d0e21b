// The media browser's thumbnail index ("index.json" in the cache folder), read and rewritten when a
// folder's stale thumbnails are removed. The index is a file on disk anyone can edit: whatever it
// says, only files inside the cache folder may be deleted, and what is saved is a readable object.
#include "fuzz/fuzz_support.h"

#include "quorrin/engine/core/json_io.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/organizer/organizer.h"

#include <QDir>
#include <QFile>

namespace {

void put(const QString &path)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write("x");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quorrin;
    using namespace quorrin::organizer;
    fuzz::scratch_root();
    const QString cache = paths().organizer_cache_dir;
    QDir().mkpath(cache);
    const QString outside = QDir(cache).filePath(QStringLiteral("../keep.jpg"));
    put(outside);
    put(QDir(cache).filePath(QStringLiteral("a.jpg")));

    QFile index(index_path());
    if (!index.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    const QByteArray input = fuzz::bytes_of(data, size);
    index.write(input);
    index.close();

    // Seeds name this folder; the listing is empty, so every entry of it is stale.
    reconcile_folder_cache(QStringLiteral("/qrn-fuzz/videos"), {});

    fuzz::require(QFile::exists(outside), "a file outside the cache folder is never deleted");
    const auto saved = read_file_bytes(index_path());
    if (saved && *saved != input) {
        const auto parsed = parse_json(*saved);
        fuzz::require(parsed && parsed->is_object(), "a rewritten index is a readable object");
    }
    return 0;
}
