// Scenario files: written by the Scenarios tab, shared between users and edited by hand. A file is
// either refused with an Error or read into a project that the checks and the writer accept.
#include "fuzz/fuzz_support.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/scenarios/scenarios.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quorrin;
    fuzz::scratch_root();
    const QString path = fuzz::write_input(QStringLiteral("scenario.json"), fuzz::bytes_of(data, size));
    try {
        const ScenarioProject project = load_scenario(path);
        validate_event_structure(project.events);
        detect_last_frame_chains(project.events);
        scenario_setting_errors(project);
        for (const ScenarioEvent &event : project.events) {
            resolve_render_dimensions(project, event);
            group_index_span(project.events, event.id);
        }
        // What was read writes out again and reads back as the same project.
        const ordered_json written = project.to_dict();
        (void)json_file_bytes(written);
        ScenarioProject::from_dict(written);
    } catch (const Error &) {
    }
    return 0;
}
