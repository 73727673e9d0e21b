// The conversion of editor-form workflows to the form a stock ComfyUI server queues, run on every
// scenario event a stock server renders. It reads node and link fields of a document the user's tools
// wrote; whatever the document holds, it returns an API-form object or fails with its own one-line
// error, never with the JSON library's. The node definitions are the stand-in server's fixed
// /object_info, so every node type of the seed workflows is known.
#include "fuzz/fuzz_support.h"

#include "quorrin/engine/comfyui/workflow_api_form.h"
#include "quorrin/engine/scenarios/scenario_servers.h"
#include "quorrin/engine/scenarios/scenario_workflows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quorrin;
    fuzz::scratch_root();
    static const ordered_json object_info =
        parse_json(fuzz::repository_file("tests/support/fake_comfyui_object_info.json")).value_or(ordered_json());
    fuzz::require(object_info.is_object() && !object_info.empty(), "the fixed /object_info is readable");

    std::optional<ordered_json> doc = parse_json(fuzz::bytes_of(data, size));
    if (!doc)
        return 0;
    WorkflowNeeds needs;
    needs.add(*doc);
    ordered_json editor = *doc;
    patch_output_prefix(editor, QStringLiteral("quorrin/20250301_143005/event_1"));
    try {
        ordered_json api = editor_to_api_workflow(*doc, object_info);
        fuzz::require(api.is_object(), "the API form is an object");
        patch_wan22_i2v_api_workflow(api, QStringLiteral("upload.png"), QStringLiteral("a cat"),
                                     QStringLiteral("blurry"), 832, 480, 81, 16);
        patch_output_prefix(api, QStringLiteral("quorrin/20250301_143005/event_1"));
        // The converted form is what the server is sent.
        (void)dump_json(api);
    } catch (const Error &) {
        // One-line refusals (malformed links, unknown node types) are the promised failures.
    } catch (const std::exception &) {
        fuzz::require(false, "the conversion fails only with its own one-line errors");
    }
    return 0;
}
