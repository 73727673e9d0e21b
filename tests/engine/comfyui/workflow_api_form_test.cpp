// ctest-labels: comfyui
#include "quorrin/engine/comfyui/comfyui_client.h"
#include "quorrin/engine/comfyui/workflow_api_form.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/scenarios/scenario_workflows.h"

#include "support/fake_comfyui.h"
#include "support/temp_install.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

using namespace quorrin;
using namespace quorrin::test;
using namespace Qt::StringLiterals;

namespace {

// Definitions in the shape of GET /object_info, reduced to what the conversion reads.
const char *const OBJECT_INFO = R"({
  "LoadImage": {"input": {"required": {"image": [["a.png"], {"image_upload": true}]}},
                "input_order": {"required": ["image"]}, "output": ["IMAGE", "MASK"]},
  "Sampler": {"input": {"required": {"model": ["MODEL"], "seed": ["INT", {"control_after_generate": true}],
                                     "steps": ["INT", {}], "mode": [["a", "b"]]},
                        "optional": {"tags": ["STRING", {}], "scale": ["FLOAT", {"forceInput": true}]}},
              "input_order": {"required": ["model", "seed", "steps", "mode"], "optional": ["tags", "scale"]},
              "output": ["LATENT"]},
  "Model": {"input": {"required": {"name": [["m.safetensors"]]}}, "output": ["MODEL"]},
  "Filter": {"input": {"required": {"model": ["MODEL"]}}, "output": ["MODEL"]},
  "Save": {"input": {"required": {"latent": ["LATENT"], "prefix": ["STRING", {}]}}, "output": [], "output_node": true}
})";

// Builds an editor node from an id, a type and further members. extra is the inside of a JSON
// object without its braces; malformed text throws from the parser.
ordered_json node(int id, const char *type, const char *extra)
{
    ordered_json n = ordered_json::parse(std::string("{") + extra + "}");
    ordered_json out = ordered_json::object();
    out["id"] = id;
    out["type"] = type;
    // Copied after id and type, so a member of the same name in extra would replace the value set
    // above.
    for (const auto &item : n.items())
        out[item.key()] = item.value();
    return out;
}

} // namespace

// Converts one graph that combines the editor's special cases. The model travels from node 1 over
// link 1, the bypassed node 2, link 2, the reroute and link 3 to node 5, so the sampler must name
// ["1", 0] directly.
TEST(WorkflowApiForm, EditorNodesBecomeApiNodes)
{
    ordered_json doc = ordered_json::object();
    doc["last_node_id"] = 9;
    doc["nodes"] = ordered_json::array({
        node(1, "Model", R"("mode": 0, "widgets_values": ["m.safetensors"], "title": "Loader")"),
        // Bypassed: its MODEL input goes on to what it fed.
        node(2, "Filter", R"("mode": 4, "inputs": [{"name": "model", "type": "MODEL", "link": 1}],
                             "outputs": [{"name": "MODEL", "type": "MODEL", "links": [2]}])"),
        node(3, "Reroute", R"("inputs": [{"name": "", "type": "*", "link": 2}],
                              "outputs": [{"name": "", "type": "MODEL", "links": [3]}])"),
        node(4, "PrimitiveNode", R"("outputs": [{"name": "INT", "type": "INT", "links": [4]}],
                                    "widgets_values": [33, "fixed"])"),
        // Seed control value and the widget converted to an input (steps); the target slot 9 in the
        // link table is wrong on purpose, the link id decides. "scale" is fed by a muted node: dropped.
        node(5, "Sampler", R"("inputs": [{"name": "model", "type": "MODEL", "link": 3},
                                          {"name": "steps", "type": "INT", "widget": {"name": "steps"}, "link": 4},
                                          {"name": "scale", "type": "FLOAT", "link": 6}],
                              "widgets_values": [7, "randomize", 20, "b", ["x", "y"]])"),
        node(6, "Save", R"("inputs": [{"name": "latent", "type": "LATENT", "link": 5}],
                           "widgets_values": {"prefix": "out/v"})"),
        node(7, "Model", R"("mode": 2, "outputs": [{"name": "MODEL", "type": "FLOAT", "links": [6]}],
                            "widgets_values": ["m.safetensors"])"),
        node(8, "Note", R"("widgets_values": ["just text"])"),
        node(9, "LoadImage", R"("widgets_values": ["pic.png", "image"])"),
    });
    // A row holds link id, origin node, origin slot, target node, target slot and type. Row [4, 4,
    // 0, 5, 9, "INT"] thus runs from slot 0 of node 4 to node 5.
    doc["links"] = ordered_json::parse(R"([[1, 1, 0, 2, 0, "MODEL"], [2, 2, 0, 3, 0, "MODEL"], [3, 3, 0, 5, 0, "MODEL"],
                                            [4, 4, 0, 5, 9, "INT"], [5, 5, 0, 6, 0, "LATENT"], [6, 7, 0, 5, 5, "FLOAT"]])");
    // A copy for the comparison at the end: the conversion must leave the caller's document as it
    // was.
    const ordered_json before = doc;

    const ordered_json api = editor_to_api_workflow(doc, ordered_json::parse(OBJECT_INFO));
    // Node 5's values are read in definition order: 7 is the seed, "randomize" its skipped control
    // value, 20 the place of steps, "b" the mode. The primitive's 33 then replaces the 20. The
    // list for tags is wrapped in __value__, since a bare two-element list would look like a link.
    // For node 9 the upload widget's "image" is dropped.
    const ordered_json expected = ordered_json::parse(R"({
      "1": {"inputs": {"name": "m.safetensors"}, "class_type": "Model", "_meta": {"title": "Loader"}},
      "5": {"inputs": {"seed": 7, "steps": 33, "mode": "b", "tags": {"__value__": ["x", "y"]}, "model": ["1", 0]},
            "class_type": "Sampler", "_meta": {"title": "Sampler"}},
      "6": {"inputs": {"prefix": "out/v", "latent": ["5", 0]}, "class_type": "Save", "_meta": {"title": "Save"}},
      "9": {"inputs": {"image": "pic.png"}, "class_type": "LoadImage", "_meta": {"title": "LoadImage"}}
    })");
    // ordered_json compares the members of an object in their order, so this also fixes the order
    // of the inputs: widget values first, the model link last.
    EXPECT_EQ(api, expected) << api.dump(1);
    EXPECT_EQ(doc, before);

    // A node the server does not know fails before anything is queued.
    doc["nodes"].push_back(node(12, "MysteryNode", R"("widgets_values": [])"));
    // The exception must be a ComfyUIError naming both type and node id, so the user can find the
    // node in the editor.
    try {
        editor_to_api_workflow(doc, ordered_json::parse(OBJECT_INFO));
        FAIL() << "no error";
    } catch (const ComfyUIError &e) {
        EXPECT_STREQ(e.what(), "ComfyUI does not know the node type MysteryNode (node 12).");
    }
}

// Link rows and objects the conversion would have to guess about are refused with the link and what is
// wrong, never with the JSON library's own text; so is a subgraph that contains itself.
TEST(WorkflowApiForm, MalformedLinksAndSubgraphsAreNamed)
{
    // A link is named by its id when one can be read, otherwise by its position counted from 1, so
    // the empty row is "link at position 1". A list row needs six entries; an object needs id,
    // origin_id and type. Two cases put a valid link first to show that the faulty one is named.
    const struct {
        const char *links;
        const char *message;
    } cases[] = {
        {R"([[7, 1, 0, 5, 0]])", "link 7 is malformed (it has 5 of its 6 entries)."},
        {R"([[7, 1, 0]])", "link 7 is malformed (it has 3 of its 6 entries)."},
        {R"([[]])", "link at position 1 is malformed (it has 0 of its 6 entries)."},
        {R"([[7, 1, 0, 5, 0, null]])", "link 7 is malformed (its type is not text)."},
        {R"([[1, 1, 0, 5, 0, "MODEL"], [8, 1, 0, 5, 0, 12]])", "link 8 is malformed (its type is not text)."},
        {R"([[7, 1, "first", 5, 0, "MODEL"]])", "link 7 is malformed (its origin slot is not a whole number)."},
        {R"([{"id": 7, "origin_id": 1, "origin_slot": 0}])", "link 7 is malformed (it has no type)."},
        {R"([{"id": 7, "origin_id": 1, "type": null}])", "link 7 is malformed (its type is not text)."},
        {R"([{"id": 7, "type": "MODEL"}])", "link 7 is malformed (it has no origin_id)."},
        {R"([{"origin_id": 1, "type": "MODEL"}])", "link at position 1 is malformed (it has no id)."},
        {R"([[1, 1, 0, 5, 0, "MODEL"], "7"])", "link at position 2 is malformed (it is neither a list nor an object)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.links);
        ordered_json doc = ordered_json::object();
        // One valid node keeps the rest of the document in order, so the link is what the
        // conversion has to complain about.
        doc["nodes"] = ordered_json::array({node(1, "Model", R"("widgets_values": ["m.safetensors"])")});
        doc["links"] = ordered_json::parse(c.links);
        try {
            editor_to_api_workflow(doc, ordered_json::parse(OBJECT_INFO));
            // ADD_FAILURE lets the loop go on, so one case that passes wrongly does not hide the
            // results of the others.
            ADD_FAILURE() << "no error";
        } catch (const WorkflowFormatError &e) {
            // Compares the whole message, which also rules out text from the JSON library in it.
            EXPECT_STREQ(e.what(), c.message);
        }
    }

    // A subgraph whose inner graph holds an instance of itself.
    const ordered_json looping = ordered_json::parse(R"({
      "nodes": [{"id": 1, "type": "sg-1"}], "links": [],
      "definitions": {"subgraphs": [{"id": "sg-1", "nodes": [{"id": 1, "type": "sg-1"}], "links": []}]}})");
    // Expanding sg-1 yields another sg-1 at each level. The limit of 64 turns endless recursion
    // into an error that names the subgraph.
    try {
        editor_to_api_workflow(looping, ordered_json::parse(OBJECT_INFO));
        ADD_FAILURE() << "no error";
    } catch (const WorkflowFormatError &e) {
        EXPECT_STREQ(e.what(), "subgraph sg-1 is nested more than 64 levels deep (does it contain itself?).");
    }
}

// Widgets that node packs add in the editor beside their definition's inputs, and the packs' editor-only
// nodes.
TEST(WorkflowApiForm, NodePackWidgetsAndEditorOnlyNodes)
{
    // The raw string needs the json delimiter: the node name ends in (rgthree)", and the sequence
    // )" would close a plain R"( literal. In Combine, choosing mp4 brings two more widgets,
    // pix_fmt and crf, which are listed inside the format's own options.
    const ordered_json object_info = ordered_json::parse(R"json({
      "Model": {"input": {"required": {"name": [["m.safetensors"]]}}, "output": ["MODEL"]},
      "Power Lora Loader (rgthree)": {"input": {"required": {}, "optional": {"model": ["MODEL"], "clip": ["CLIP"]}},
                                      "input_order": {"required": [], "optional": ["model", "clip"]},
                                      "output": ["MODEL", "CLIP"]},
      "Combine": {"input": {"required": {"model": ["MODEL"], "rate": ["FLOAT", {}],
                                          "format": [["gif", "mp4"], {"formats": {"mp4": [["pix_fmt", ["yuv420p"]],
                                                                                          ["crf", "INT", {}]]}}],
                                          "loop": ["BOOLEAN", {}]}},
                  "input_order": {"required": ["model", "rate", "format", "loop"]}, "output": [], "output_node": true},
      "Show": {"input": {"optional": {"anything": ["*"]}}, "output": ["*"], "output_node": true},
      "PackNode": {"input": {"required": {"strength": ["FLOAT", {}]}}, "output": ["MODEL"]}
    })json");
    // Two LoRA rows for both loader modes: row_a has no second strength, row_b is switched off and
    // has one.
    const ordered_json row_a =
        ordered_json::parse(R"({"on": true, "lora": "a.safetensors", "strength": 1, "strengthTwo": null})");
    const ordered_json row_b =
        ordered_json::parse(R"({"on": false, "lora": "b.safetensors", "strength": 0.5, "strengthTwo": 0.25})");
    const ordered_json header = ordered_json::parse(R"({"type": "PowerLoraLoaderHeaderWidget"})");
    const ordered_json divider = ordered_json::object();
    const char *const model_in = R"("inputs": [{"name": "model", "type": "MODEL", "link": %1}])";
    // Puts the link number in place of %1 and appends the remaining members. The result is a
    // temporary std::string; its c_str() stays valid for the node() call because the temporary
    // lives to the end of the full expression.
    const auto linked = [&](int link, const char *rest) {
        return QString::fromLatin1(model_in).arg(link).toStdString() + rest;
    };
    ordered_json doc = ordered_json::object();
    doc["nodes"] = ordered_json::array({
        node(1, "Model", R"("widgets_values": ["m.safetensors"])"),
        node(2, "Power Lora Loader (rgthree)",
             linked(1, R"(, "properties": {"Show Strengths": "Single Strength"})").c_str()),
        node(3, "Power Lora Loader (rgthree)",
             linked(2, R"(, "properties": {"Show Strengths": "Separate Model & Clip"})").c_str()),
        node(4, "Reroute (rgthree)", R"("inputs": [{"name": "", "type": "*", "link": 3}])"),
        // The object form names the format's own widgets; the preview's state stays behind.
        node(5, "Combine",
             linked(4, R"(, "widgets_values": {"rate": 8, "format": "mp4", "crf": 19, "pix_fmt": "yuv420p",
                                                  "videopreview": {"hidden": false}})")
                 .c_str()),
        // The list form: the chosen format's widgets follow the chooser.
        node(6, "Combine", linked(6, R"(, "widgets_values": [8, "mp4", "yuv420p", 19, true])").c_str()),
        // A caption the node displays comes after its definition's widgets; it is not sent.
        node(7, "Show", R"("inputs": [{"name": "anything", "type": "*", "link": 5}], "widgets_values": ["a caption"])"),
        node(8, "Fast Groups Bypasser (rgthree)",
             R"("outputs": [{"name": "OPT_CONNECTION", "type": "*", "links": []}])"),
        node(9, "Label (rgthree)", R"("widgets_values": null)"),
    });
    // Index 1 is node 2 and index 2 is node 3. Their values are set here because they are built
    // from the shared rows: divider, header, the LoRA rows, a second divider, and the button's
    // empty text.
    doc["nodes"][1]["widgets_values"] = ordered_json::array({divider, header, row_a, row_b, divider, ""});
    doc["nodes"][2]["widgets_values"] = ordered_json::array({divider, header, row_a, divider, ""});
    // Link 3 leads from node 3 into the reroute and link 4 from there to node 5, so node 5 must
    // end up with ["3", 0] as its model.
    doc["links"] = ordered_json::parse(R"([[1, 1, 0, 2, 0, "MODEL"], [2, 2, 0, 3, 0, "MODEL"], [3, 3, 0, 4, 0, "MODEL"],
                                            [4, 4, 0, 5, 0, "MODEL"], [5, 1, 0, 7, 0, "MODEL"], [6, 1, 0, 6, 0, "MODEL"]])");

    const ordered_json api = editor_to_api_workflow(doc, object_info);
    // In single strength mode strengthTwo is removed from a row whether it is null, as in row_a,
    // or 0.25, as in row_b.
    ordered_json single_a = row_a;
    single_a.erase("strengthTwo");
    ordered_json single_b = row_b;
    single_b.erase("strengthTwo");
    // With separate strengths the member has to be there, and the null of row_a is sent as 1.
    ordered_json separate_a = row_a;
    separate_a["strengthTwo"] = 1;
    // The dividers leave no input behind. Rows are numbered by their order among the rows: row_a
    // is the third widget but becomes lora_1. The switched-off row_b is sent as well, with its on
    // value false.
    ordered_json expected_2 = ordered_json::object();
    expected_2["PowerLoraLoaderHeaderWidget"] = header;
    expected_2["lora_1"] = single_a;
    expected_2["lora_2"] = single_b;
    // The space after \x95 matters: a hex escape takes in all hex digits that follow, and the A of
    // Add is one.
    expected_2["\xe2\x9e\x95 Add Lora"] = ""; // the pack's button, named with U+2795
    expected_2["model"] = ordered_json::array({"1", 0});
    EXPECT_EQ(api["2"]["inputs"], expected_2);
    EXPECT_EQ(api["3"]["inputs"]["lora_1"], separate_a);
    // Node 3 has a single row, so no second input may appear, neither empty nor carried over from
    // node 2.
    EXPECT_FALSE(api["3"]["inputs"].contains("lora_2"));
    // The object form already pairs names with values, so they are taken by name in the document's
    // order. videopreview belongs to neither the node's inputs nor the chosen format and is left
    // out.
    EXPECT_EQ(api["5"]["inputs"], ordered_json::parse(R"({"rate": 8, "format": "mp4", "crf": 19, "pix_fmt": "yuv420p",
                                                          "model": ["3", 0]})"));
    // The list [8, "mp4", "yuv420p", 19, true] has no names. 8 is the rate and "mp4" the format,
    // whose two widgets then take "yuv420p" and 19, so true lands on loop. Without these two,
    // "yuv420p" would be read as loop.
    EXPECT_EQ(api["6"]["inputs"], ordered_json::parse(R"({"rate": 8, "format": "mp4", "pix_fmt": "yuv420p", "crf": 19,
                                                          "loop": true, "model": ["1", 0]})"));
    EXPECT_EQ(api["7"]["inputs"], ordered_json::parse(R"({"anything": ["1", 0]})"));
    // The reroute is resolved into the links around it, and the bypasser and the label exist just
    // in the editor; the server would not know any of the three.
    for (const char *absent : {"4", "8", "9"})
        EXPECT_FALSE(api.contains(absent)) << absent;

    // A pack's own widget holding a setting under a name the document does not keep: refused, not guessed.
    doc["nodes"].push_back(node(10, "PackNode", R"("widgets_values": [0.5, {"on": true, "blocks": "1,2"}])"));
    // PackNode defines one widget, strength, which takes 0.5. The object after it holds settings
    // but no name to send them under. The caption of the Show node was surplus too, yet it is
    // plain text and could be dropped.
    try {
        editor_to_api_workflow(doc, object_info);
        FAIL() << "no error";
    } catch (const ComfyUIError &e) {
        EXPECT_STREQ(e.what(), "Node 10 (PackNode) has widgets its node pack adds in the editor, whose names the "
                               "workflow does not record; it cannot be converted.");
    }
}

TEST(WorkflowApiForm, PatchTableOnTheApiForm)
{
    // The json delimiter is needed here as well, because of the title that ends in (NEGATIVE)".
    // Width, length and fps are links at first, height and frame_rate plain numbers, so both kinds
    // of input are patched.
    ordered_json api = ordered_json::parse(R"json({
      "1": {"class_type": "LoadImage", "inputs": {"image": "old.png"}},
      "2": {"class_type": "WanImageToVideo", "inputs": {"width": ["7", 0], "height": 480, "length": ["8", 1]}},
      "3": {"class_type": "CreateVideo", "inputs": {"fps": ["9", 0]}},
      "4": {"class_type": "VideoCombine", "inputs": {"frame_rate": 8}},
      "5": {"class_type": "CLIPTextEncode", "inputs": {"text": "neg"}, "_meta": {"title": "CLIP Text Encode (NEGATIVE)"}},
      "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "pos"}, "_meta": {"title": "Positive"}},
      "7": {"class_type": "DPRandomGenerator", "inputs": {"text": "dp"}}
    })json");
    // Patches a copy, so the second call further down starts from the original graph.
    ordered_json untouched_prompts = api;
    // Empty prompts mean "keep the workflow's own": neither the encoder's text nor the generator's
    // may be overwritten with empty text.
    EXPECT_TRUE(patch_wan22_i2v_api_workflow(untouched_prompts, u"in.png"_s, {}, {}, 64, 72, 9, 12));
    EXPECT_EQ(untouched_prompts["5"]["inputs"]["text"], "neg");
    EXPECT_EQ(untouched_prompts["7"]["inputs"]["text"], "dp");

    EXPECT_TRUE(patch_wan22_i2v_api_workflow(api, u"in.png"_s, u"P"_s, u"N"_s, 64, 72, 9, 12));
    EXPECT_EQ(api["1"]["inputs"]["image"], "in.png");
    // The links in width and length give way to plain numbers. Had they stayed, the nodes they
    // point to would still decide the size.
    EXPECT_EQ(api["2"]["inputs"], ordered_json::parse(R"({"width": 64, "height": 72, "length": 9})"));
    // The rate goes to fps on CreateVideo and to frame_rate on VideoCombine; the input's name
    // depends on the class of the node.
    EXPECT_EQ(api["3"]["inputs"]["fps"], 12);
    EXPECT_EQ(api["4"]["inputs"]["frame_rate"], 12);
    // The negative prompt finds its node by the title, which contains NEGATIVE in capitals.
    EXPECT_EQ(api["5"]["inputs"]["text"], "N");
    // The positive prompt goes into the prompt generator, node 7, while the encoder titled
    // Positive keeps its text.
    EXPECT_EQ(api["6"]["inputs"]["text"], "pos");
    EXPECT_EQ(api["7"]["inputs"]["text"], "P");
}

// The real public workflows and the bundled template, converted with the stand-in's node definitions and
// queued on it in stock mode, which validates class types, required inputs and links.
TEST(WorkflowApiForm, RealWorkflowsConvertAndPassAStockServersValidation)
{
    FakeComfyUIOptions options;
    options.stock = true;
    options.real_video = false;
    FakeComfyUI server(options);
    const ComfyUIClient client(server.url());
    // Fetched once from the server that later validates the prompts, so conversion and validation
    // work from the same definitions.
    const ordered_json object_info = client.get_json(u"/object_info"_s);
    write_file(server.input_dir() + u"/in.png"_s, "png");

    struct Case {
        QString path;
        std::vector<std::string> absent; // ids left out: notes, muted, bypassed, editor-only pack nodes
        int fps;                         // the patched rate, VideoHelperSuite's outputs included
    };
    const QString data = QStringLiteral(QRN_TEST_DATA_DIR) + u"/comfyui-workflows/"_s;
    // Group switches, a muted video output, bypassed compile and patch-order nodes, a muted image output.
    const std::vector<std::string> gguf_absent = {"403", "415", "436", "419", "491", "492", "447"};
    // Each row gives a workflow, the ids that must be missing after conversion and the expected
    // rate. The ids are those of the editor document.
    const Case cases[] = {
        {QStringLiteral(QRN_SOURCE_DIR) + u"/assets/install/comfyui/workflows/qrn w22 i2v.json"_s, {"19", "20"}, 18},
        {data + u"comfy-org_video_wan2_2_14B_i2v.json"_s, {"63", "61", "67", "105"}, 18},
        {data + u"comfy-org_video_wan2_2_14B_i2v_subgraph.json"_s, {"129", "105", "66"}, 18},
        {data + u"umeairt_WAN2.2_Img2Video_GGUF.json"_s, gguf_absent, 18},
        {data + u"umeairt_IMG_to_VIDEO_speed_gguf.json"_s, gguf_absent, 18},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(u8(c.path));
        ordered_json doc = ordered_json::parse(read_file(c.path).toStdString());
        disable_workflow_queue_sounds(doc);
        // Submitting the editor form as it is must fail. This shows that the stock server really
        // validates, and that the success below is owed to the conversion.
        EXPECT_THROW(client.submit_prompt(doc), ComfyUIHttpError);
        ordered_json api = editor_to_api_workflow(doc, object_info);
        for (const std::string &id : c.absent)
            EXPECT_FALSE(api.contains(id)) << id;
        // Values unlike the workflow's own, such as 9 frames at 18 per second, so that the checks
        // below can tell a patched prompt from an unpatched one.
        patch_wan22_i2v_api_workflow(api, u"in.png"_s, u"P"_s, u"N"_s, 64, 64, 9, 18);
        EXPECT_FALSE(client.submit_prompt(api).isEmpty());
        // The last prompt the server recorded. Reading the values there covers the whole way from
        // conversion through patching and submission, not just the JSON built here.
        const ordered_json last = server.state()["prompts"].back();
        EXPECT_EQ(last["width"], 64);
        EXPECT_EQ(last["length"], 9);
        EXPECT_EQ(last["fps"], c.fps);
        EXPECT_EQ(last["image"], "in.png");
    }

    // The GGUF pair: the model passes through two bypassed nodes, VideoHelperSuite's format options travel
    // by name, Florence's seed skips its control value, and rgthree's LoRA rows (one switched on in the
    // speed variant, none in the other) become lora_<n> inputs.
    struct Gguf {
        const char *file;
        // A null value stands for a workflow without a switched-on LoRA row, for which lora_1 must
        // be absent.
        ordered_json high_noise_lora;
    };
    // The doubled backslash in the raw string is a JSON escape, so the expected file name has a
    // single one.
    const Gguf gguf[] = {
        {"umeairt_WAN2.2_Img2Video_GGUF.json", nullptr},
        {"umeairt_IMG_to_VIDEO_speed_gguf.json",
         ordered_json::parse(
             R"({"on": true, "lora": "WAN\\Wan2.2-Lightning_I2V-A14B-4steps-lora_HIGH_fp16.safetensors",
             "strength": 1})")},
    };
    for (const Gguf &g : gguf) {
        SCOPED_TRACE(g.file);
        // Converted again from the file and not patched this time, so the values and links checked
        // below are the workflow's own.
        const ordered_json api = editor_to_api_workflow(
            ordered_json::parse(read_file(data + QString::fromUtf8(g.file)).toStdString()), object_info);
        EXPECT_EQ(api["500"]["inputs"]["model"], ordered_json::array({"485", 0}));
        EXPECT_EQ(api["398"]["inputs"]["crf"], 19);
        EXPECT_EQ(api["398"]["inputs"]["pix_fmt"], "yuv420p");
        // The rate is still a link here, while the format options beside it are plain values; both
        // kinds have to survive in the same node.
        EXPECT_EQ(api["398"]["inputs"]["frame_rate"], ordered_json::array({"490", 0}));
        EXPECT_FALSE(api["398"]["inputs"].contains("videopreview"));
        // This seed does not fit into 32 bits, so it has to pass through the conversion as a
        // 64-bit whole number without rounding.
        EXPECT_EQ(api["480"]["inputs"]["seed"], 777777777777777LL);
        EXPECT_EQ(api["480"]["inputs"]["output_mask_select"], "");
        EXPECT_EQ(api["465"]["inputs"]["sampler_name"], "euler");
        EXPECT_EQ(api["465"]["inputs"]["noise_seed"], ordered_json::array({"470", 0}));
        EXPECT_EQ(api["464"]["inputs"]["start_image"], ordered_json::array({"520", 0}));
        EXPECT_EQ(api["401"]["inputs"]["device"], "cpu");
        EXPECT_EQ(api["416"]["inputs"]["model"], ordered_json::array({"495", 0}));
        if (g.high_noise_lora.is_null())
            EXPECT_FALSE(api["416"]["inputs"].contains("lora_1"));
        else
            EXPECT_EQ(api["416"]["inputs"]["lora_1"], g.high_noise_lora);
    }

    // The subgraph instance's inner nodes, wired to the outer graph and to its promoted widgets.
    ordered_json doc =
        ordered_json::parse(read_file(data + u"comfy-org_video_wan2_2_14B_i2v_subgraph.json"_s).toStdString());
    // Nodes inside a subgraph get the id of the instance, a colon and their own id: inner node 94
    // of instance 129 becomes "129:94".
    const ordered_json api = editor_to_api_workflow(doc, object_info);
    // An outer node fed by the instance must point to the inner node that produces the value,
    // since the instance itself is not part of the API form.
    EXPECT_EQ(api["108"]["inputs"]["video"], ordered_json::array({"129:94", 0}));
    // The opposite direction: an inner input fed through the subgraph's border names the outer
    // node 97, without a prefix.
    EXPECT_EQ(api["129:98"]["inputs"]["start_image"], ordered_json::array({"97", 0}));
    EXPECT_EQ(api["129:98"]["inputs"]["width"], 640);
    // A link between two inner nodes carries the prefix on its origin too and keeps the origin's
    // slot, here 1.
    EXPECT_EQ(api["129:98"]["inputs"]["length"], ordered_json::array({"129:163", 1}));
    EXPECT_EQ(api["129:94"]["inputs"]["fps"], ordered_json::array({"129:162", 0}));
    EXPECT_EQ(api["129:86"]["inputs"]["noise_seed"], 264244520398999LL);
    EXPECT_EQ(api["129:86"]["inputs"]["steps"], ordered_json::array({"129:119", 0}));
    EXPECT_EQ(api["129:86"]["inputs"]["sampler_name"], "euler");
    // Compares just the beginning of the long prompt, enough to show that the text reached the
    // right inner node.
    EXPECT_TRUE(api["129:93"]["inputs"]["text"].get<std::string>().starts_with("The white dragon warrior"));
    EXPECT_EQ(api["129:95"]["inputs"]["unet_name"], "wan2.2_i2v_high_noise_14B_fp8_scaled.safetensors");
}
