// ComfyUI's /history answer: a server we do not control names the files a render produced. Every
// path taken from it stays below the output folder.
#include "fuzz/fuzz_support.h"

#include "quorrin/engine/comfyui/comfyui_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quorrin;
    fuzz::scratch_root();
    const std::optional<ordered_json> answer = parse_json(fuzz::bytes_of(data, size));
    if (!answer || !answer->is_object())
        return 0;
    const QString root = QStringLiteral("/srv/comfyui/output");
    for (const auto &entry : answer->items()) {
        history_has_error(entry.value());
        for (const QString &file : output_files_from_history(entry.value(), root))
            fuzz::require(file.startsWith(root + u'/') && !file.contains(QStringLiteral("/../")),
                          "output files stay below the output folder");
    }
    return 0;
}
