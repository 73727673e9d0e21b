// Workflow documents found in ComfyUI's folders: inspected when the Scenarios tab lists them, and
// patched for every render. Patching works on any document and never fails.
#include "fuzz/fuzz_support.h"

#include "quorrin/engine/scenarios/scenario_workflows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quorrin;
    fuzz::scratch_root();
    const QByteArray bytes = fuzz::bytes_of(data, size);
    const QString path = fuzz::write_input(QStringLiteral("workflow.json"), bytes);
    inspect_workflow(path);

    std::optional<ordered_json> doc = parse_json(bytes);
    if (!doc)
        return 0;
    workflow_contains_required_identifiers(*doc);
    extract_prompts(*doc);
    extract_dimensions(*doc);
    disable_workflow_queue_sounds(*doc);
    patch_wan22_i2v_frontend_workflow(*doc, QStringLiteral("upload.png"), QStringLiteral("a cat"),
                                      QStringLiteral("blurry"), 832, 480, 81, 16);
    patch_workflow_value(*doc, QStringLiteral("positive"), QStringLiteral("a dog"));
    patch_dimension(*doc, QStringLiteral("width"), 640);
    patch_image(*doc, QStringLiteral("upload.png"));
    // The patched document is sent to the server as JSON.
    (void)dump_json(*doc);
    return 0;
}
