#include "support/scenario_bench.h"

#include "quorrin/engine/core/text.h"

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QImage>

#include <stdexcept>
#include <thread>

using namespace Qt::StringLiterals;

namespace quorrin::test {

ordered_json editor_workflow(WorkflowOutput output)
{
    // A link reads [link id, from node, from slot, to node, to slot, type], and its id is repeated
    // at both ends: link 1 is in the outputs of node 1 and the input of node 2. Node 2 already
    // lists link 2 as outgoing, so each case below has to add that link.
    ordered_json doc = ordered_json::parse(R"({
      "id": "9f0d4c1e-0000-4000-8000-000000000001", "revision": 0, "last_node_id": 4, "last_link_id": 3,
      "nodes": [
        {"id": 1, "type": "LoadImage", "mode": 0, "inputs": [],
         "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [1]}], "widgets_values": ["example.png", "image"]},
        {"id": 2, "type": "WanImageToVideo", "mode": 0,
         "inputs": [{"name": "start_image", "type": "IMAGE", "link": 1}],
         "outputs": [{"name": "latent", "type": "LATENT", "links": [2]}], "widgets_values": [832, 480, 81, 1]}
      ],
      "links": [[1, 1, 0, 2, 0, "IMAGE"]]
    })");
    // References into doc: adding a new member to doc itself while they are in use could leave
    // them dangling, whereas appending to the two arrays is fine.
    auto &nodes = doc["nodes"];
    auto &links = doc["links"];
    switch (output) {
    case WorkflowOutput::SaveVideo:
        nodes.push_back(ordered_json::parse(R"({"id": 3, "type": "CreateVideo", "mode": 0,
            "inputs": [{"name": "images", "type": "IMAGE", "link": 2}],
            "outputs": [{"name": "VIDEO", "type": "VIDEO", "links": [3]}], "widgets_values": [16]})"));
        nodes.push_back(ordered_json::parse(R"({"id": 4, "type": "SaveVideo", "mode": 0,
            "inputs": [{"name": "video", "type": "VIDEO", "link": 3}], "outputs": [],
            "widgets_values": ["video/ComfyUI", "auto", "auto"]})"));
        // Link 2 carries the frames from node 2 to node 3 and link 3 the video from node 3 to node
        // 4, which agrees with last_node_id 4 and last_link_id 3. The other cases end at node 3
        // and link 2.
        links.push_back(ordered_json::array({2, 2, 0, 3, 0, "IMAGE"}));
        links.push_back(ordered_json::array({3, 3, 0, 4, 0, "VIDEO"}));
        break;
    case WorkflowOutput::VideoCombine16:
        nodes.push_back(ordered_json::parse(R"({"id": 3, "type": "VHS_VideoCombine", "mode": 0,
            "inputs": [{"name": "images", "type": "IMAGE", "link": 2}], "outputs": [],
            "widgets_values": [16, 0, "wan/clip", "video/h264-mp4", "yuv420p", 19]})"));
        links.push_back(ordered_json::array({2, 2, 0, 3, 0, "IMAGE"}));
        break;
    case WorkflowOutput::ImagesOnly:
        nodes.push_back(ordered_json::parse(R"({"id": 3, "type": "SaveImage", "mode": 0,
            "inputs": [{"name": "images", "type": "IMAGE", "link": 2}], "outputs": [],
            "widgets_values": ["stills/frame"]})"));
        links.push_back(ordered_json::array({2, 2, 0, 3, 0, "IMAGE"}));
        break;
    }
    return doc;
}

QString write_test_image(const QString &path)
{
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    // QImage::save() does not create folders, and it takes the image format from the file suffix,
    // so the path needs one such as ".png".
    QDir().mkpath(QFileInfo(path).path());
    if (!image.save(path))
        throw std::runtime_error("could not write a test image");
    return path;
}

ScenarioEvent source_event(const QString &image, const QString &workflow)
{
    ScenarioEvent e;
    e.image_path = image;
    e.workflow_path = workflow;
    return e;
}

ScenarioEvent dependent_event(const ScenarioEvent &above, const QString &workflow)
{
    ScenarioEvent e;
    e.use_previous_last_frame = true;
    // The id is copied at this moment, so the event above must already have its final one.
    // image_path stays unset because the input is the earlier event's last frame.
    e.source_event_id = above.id;
    e.workflow_path = workflow;
    return e;
}

ScenarioProject tiny_project(const QString &name)
{
    ScenarioProject p;
    p.name = name;
    p.width = 64;
    p.height = 64;
    // 9 frames at 18 fps last half a second. The rate differs from the 16 fps written in the
    // workflows, so a test can tell a patched rate from an untouched one.
    p.frame_count = 9;
    p.fps = 18;
    return p;
}

ScenarioBench::ScenarioBench(FakeComfyUIOptions options)
{
    // Replaces any root the caller set, so the server's files live and vanish with the
    // installation. install is declared before server and thus destroyed after it, when the
    // process has ended.
    options.root = install.path(u"ComfyUI"_s);
    QDir().mkpath(options.root + u"/models"_s);
    server = std::make_unique<FakeComfyUI>(options);
    store = std::make_unique<SettingsStore>();
    store->set(keys::settings::COMFYUI_ROOT, u8(server->root()), false);
    // The address contains the port, which is known only once the server's constructor has
    // returned, so the server has to be started before this.
    store->set(keys::settings::COMFYUI_API_URL, u8(server->url()), false);
    store->set(keys::scenarios::STARTUP_TIMEOUT_SECONDS, 10, false);
    store->set(keys::scenarios::RENDER_TIMEOUT_SECONDS, 60, false);
    // Runs as the plain runner does; the seamless-chain tests switch it on.
    store->set(keys::scenarios::SEAM_GUARD, false, false);
    store->save();
    image = write_test_image(install.path(u"images/source.png"_s));
    workflow = write_workflow(u"i2v.json"_s, editor_workflow(WorkflowOutput::SaveVideo));
}

ScenarioRunner ScenarioBench::runner() const
{
    ScenarioRunnerOptions options;
    options.client.poll_interval = std::chrono::milliseconds(30);
    return ScenarioRunner(*store, options);
}

QString ScenarioBench::write_workflow(const QString &name, const ordered_json &doc) const
{
    const QString path = install.path(u"workflows/"_s + name);
    write_file(path, json_file_bytes(doc));
    return path;
}

FakeComfyUIOptions placeholder_renders(double render_seconds)
{
    FakeComfyUIOptions o;
    o.accept_editor_form = true;
    o.render_seconds = render_seconds;
    o.real_video = false;
    return o;
}

// Sleeps on the calling thread without running an event loop, so a condition that depends on
// events delivered to this thread will not come true here.
bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check catches a condition that became true during the final sleep, and makes a
    // limit of zero still test it once.
    return condition();
}

} // namespace quorrin::test
