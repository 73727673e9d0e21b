// A scenario run's checkpoint, read to resume a run that stopped.
#include "fuzz/fuzz_support.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/scenarios/scenario_runner.h"

// Writes each input to a scratch file and loads it as a checkpoint: an Error counts as a proper
// refusal, while whatever loads must be an object whose "events" is an array.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quorrin;
    fuzz::scratch_root();
    const QString path = fuzz::write_input(QStringLiteral("checkpoint.json"), fuzz::bytes_of(data, size));
    try {
        const ordered_json checkpoint = load_checkpoint(path);
        fuzz::require(checkpoint.is_object() && checkpoint.at("events").is_array(),
                      "a loaded checkpoint is an object with an \"events\" array");
    } catch (const Error &) {
    }
    return 0;
}
