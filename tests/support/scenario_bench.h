#pragma once

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/json_io.h"
#include "quorrin/engine/scenarios/scenario_runner.h"
#include "quorrin/engine/scenarios/scenarios.h"

#include "support/fake_comfyui.h"
#include "support/temp_install.h"

#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorrin::test {

// The keys of an event's record (checkpoint and metadata), in order; "seam_guard" follows only for
// guarded chains.
inline const std::vector<std::string> EVENT_RECORD_KEYS{"event_id",           "workflow_path",
                                                        "input_image_path",   "used_previous_last_frame",
                                                        "output_files",       "primary_video_path",
                                                        "chain_id",           "chain_order",
                                                        "joined_output_path", "represented_by_joined_output"};

// Output end of a small editor-form workflow.
enum class WorkflowOutput {
    SaveVideo,      // CreateVideo (16 fps until patched) -> SaveVideo
    VideoCombine16, // VHS_VideoCombine at 16 fps, which the patch table leaves alone
    ImagesOnly,     // SaveImage: a render without a video
};

// An editor-form workflow as the ComfyUI editor saves it ("id" first, "nodes", "links"): LoadImage ->
// WanImageToVideo (832x480, 81 frames until patched) -> the chosen output.
ordered_json editor_workflow(WorkflowOutput output);

// Writes a 64x64 PNG (folders created) and returns the path.
QString write_test_image(const QString &path);

ScenarioEvent source_event(const QString &image, const QString &workflow);
// A dependent event directly below `above`.
ScenarioEvent dependent_event(const ScenarioEvent &above, const QString &workflow);
// 64x64, 9 frames at 18 fps: renders in a fraction of a second on the stand-in.
ScenarioProject tiny_project(const QString &name);

// A temporary installation made the process layout, the ComfyUI stand-in with its root (with a models
// folder) inside it, and saved settings pointing at it with short time-outs. Also a source image and the
// SaveVideo workflow.
struct ScenarioBench {
    explicit ScenarioBench(FakeComfyUIOptions options = {});

    // A runner on the bench's store whose client polls every 30 ms.
    ScenarioRunner runner() const;
    // Writes a workflow below the installation and returns its path.
    QString write_workflow(const QString &name, const ordered_json &doc) const;

    TempInstall install;
    std::unique_ptr<FakeComfyUI> server;
    std::unique_ptr<SettingsStore> store;
    QString image;
    QString workflow;
};

// Options of a stand-in that takes the editor form and writes placeholder clips (no ffmpeg) after
// render_seconds.
FakeComfyUIOptions placeholder_renders(double render_seconds);

// Polls the condition every 20 ms until it holds; false once the limit has passed.
bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The message of the exception `fn` throws, or "(no error)".
inline std::string error_of(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace quorrin::test
