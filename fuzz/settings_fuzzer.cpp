// The settings file: read at every start, edited by hand. Loading never fails; whatever the file
// holds, the typed readers answer with a value of their kind and the document writes back out.
#include "fuzz/fuzz_support.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/scenarios/scenario_workflows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quorrin;
    fuzz::scratch_root();
    const QString path = fuzz::write_input(QStringLiteral("settings.json"), fuzz::bytes_of(data, size));
    SettingsStore store(path);
    for (const auto &section : default_settings().items()) {
        if (!section.value().is_object())
            continue;
        for (const auto &entry : section.value().items()) {
            const SettingKey key{section.key(), entry.key()};
            store.get(key);
            store.get_string(key);
            store.get_int(key);
            store.get_double(key);
            store.get_bool(key);
        }
    }
    workflow_folders(store);
    (void)json_file_bytes(store.data());
    return 0;
}
