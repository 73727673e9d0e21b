/*
 * Tests how an editor workflow is judged, found and altered before a render. The bundled template
 * is checked as a graph and against the registry's default model, and then serves, cut or renamed
 * in memory, to fix what counts as compatible and which prompts and sizes are read from it. The
 * discovery tests spread copies of it over folder trees, and the patching tests compare the
 * patched document with the original piece by piece. The lookup helpers return pointers into the
 * parsed document, which must outlive them and keep its nodes array unchanged meanwhile. Public
 * workflows act as the counterexample: not compatible, yet still patchable.
 */
#include "quorrin/engine/comfyui/wan22_registry.h"
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/resources.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/scenarios/scenario_runner.h"
#include "quorrin/engine/scenarios/scenario_workflows.h"
#include "quorrin/engine/scenarios/scenarios.h"

#include "support/fake_comfyui.h"
#include "support/temp_install.h"
#include "support/test_helpers.h"
#include "support/test_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace quorrin;
using namespace Qt::StringLiterals;
using quorrin::test::parse;

namespace {

// Both paths come from build macros and point at shared files, so tests that patch or inspect by
// path work on a copy in a temporary folder.
const QString TEMPLATE_PATH = QStringLiteral(QRN_SOURCE_DIR "/assets/install/comfyui/workflows/qrn w22 i2v.json");
const QString FIXTURES = QStringLiteral(QRN_TEST_DATA_DIR "/comfyui-workflows");
// The order matters: RealPublicWorkflows picks entry 0 as the official template.
const QStringList FIXTURE_FILES = {u"comfy-org_video_wan2_2_14B_i2v.json"_s, u"umeairt_WAN2.2_Img2Video_GGUF.json"_s,
                                   u"umeairt_IMG_to_VIDEO_speed_gguf.json"_s};

// Turns the empty result of a failed read into an exception that names the file, so a missing
// fixture ends the test with a clear message instead of an empty dereference.
ordered_json load(const QString &path)
{
    auto doc = read_json_file(path);
    if (!doc)
        throw std::runtime_error("cannot read " + path.toStdString());
    return *doc;
}

// Creates the parent folders first and returns the target, which lets callers copy and keep the
// path in one expression.
QString copy_file(const QString &from, const QString &to)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    test::write_file(to, test::read_file(from));
    return to;
}

void write_doc(const QString &path, const ordered_json &doc)
{
    test::write_file(path, QByteArray::fromStdString(doc.dump(2)));
}

// Nodes of an editor document by id.
std::map<long long, const ordered_json *> nodes_by_id(const ordered_json &doc)
{
    std::map<long long, const ordered_json *> out;
    // A repeated id overwrites the earlier entry and leaves the map smaller than the array;
    // expect_consistent_graph finds duplicates by that difference.
    for (const auto &n : doc["nodes"])
        out[n["id"].get<long long>()] = &n;
    return out;
}

// Keeps array order, which the tests rely on when they take .at(0) as the high sampler and .at(1)
// as the low sampler or the negative encoder. Entries that are not objects or have no type are
// passed over.
std::vector<const ordered_json *> nodes_of_type(const ordered_json &doc, const std::string &type)
{
    std::vector<const ordered_json *> out;
    for (const auto &n : doc["nodes"])
        if (n.is_object() && n.value("type", "") == type)
            out.push_back(&n);
    return out;
}

// Throws when the type is absent and also when it occurs twice, so a test never looks at an
// arbitrary one of several nodes.
const ordered_json &single(const ordered_json &doc, const std::string &type)
{
    const auto found = nodes_of_type(doc, type);
    if (found.size() != 1)
        throw std::runtime_error("expected one " + type);
    return *found.front();
}

// The node feeding input `name` of `node`, through the links array.
const ordered_json *source_of(const ordered_json &doc, const ordered_json &node, const std::string &name)
{
    // Goes from the port's link id to the link entry and from there to the node in link[1]. An
    // unconnected or unknown input gives nullptr. The result points at the element inside doc, so
    // tests can compare it by address with what single() returns, provided both were taken from
    // the same document.
    for (const auto &port : node["inputs"]) {
        if (port["name"] != name || port["link"].is_null())
            continue;
        // The map is a temporary, but the pointers in it aim into doc and so outlive it.
        for (const auto &link : doc["links"])
            if (link[0] == port["link"])
                return nodes_by_id(doc).at(link[1].get<long long>());
    }
    return nullptr;
}

// Every link is recorded at both ends, every port reference names an existing link, ids are unique,
// and the execution order numbers respect the links.
void expect_consistent_graph(const ordered_json &doc)
{
    // ASSERT leaves just this helper, not the test that called it, so a broken graph may be
    // followed by further failures in the caller.
    const auto nodes = nodes_by_id(doc);
    ASSERT_EQ(nodes.size(), doc["nodes"].size()) << "node ids must be unique";
    std::set<long long> link_ids;
    for (const auto &link : doc["links"]) {
        // A link is [id, source node, output slot, target node, input slot, type]. For example,
        // [7, 3, 0, 5, 0, "IMAGE"] runs from output 0 of node 3 to input 0 of node 5.
        ASSERT_TRUE(link.is_array() && link.size() == 6);
        const long long id = link[0].get<long long>();
        EXPECT_TRUE(link_ids.insert(id).second) << "duplicate link " << id;
        // Both ends are confirmed to exist before at() looks them up, which would otherwise throw
        // without saying which link is at fault.
        ASSERT_TRUE(nodes.count(link[1].get<long long>())) << "link " << id << " from a missing node";
        ASSERT_TRUE(nodes.count(link[3].get<long long>())) << "link " << id << " to a missing node";
        const ordered_json &out = (*nodes.at(link[1].get<long long>()))["outputs"][link[2].get<size_t>()];
        const ordered_json &in = (*nodes.at(link[3].get<long long>()))["inputs"][link[4].get<size_t>()];
        EXPECT_NE(std::find(out["links"].begin(), out["links"].end(), link[0]), out["links"].end()) << id;
        EXPECT_EQ(in["link"], link[0]);
        EXPECT_EQ(out["type"], link[5]);
        // An input typed "*" takes any type, so the type comparison does not apply to it.
        if (in["type"] != "*") {
            EXPECT_EQ(in["type"], link[5]) << id;
        }
    }
    // The opposite direction: the first loop started from the links, this one starts from the
    // ports and catches references to links that are not in the list. It needs link_ids complete,
    // so it cannot be merged into the loop above.
    for (const auto &[id, node] : nodes) {
        for (const auto &port : (*node)["inputs"]) {
            if (!port["link"].is_null()) {
                EXPECT_TRUE(link_ids.count(port["link"].get<long long>())) << "node " << id;
            }
        }
        for (const auto &port : (*node)["outputs"]) {
            // An unconnected output may hold null instead of an empty list.
            if (!port["links"].is_array())
                continue;
            for (const auto &l : port["links"]) {
                EXPECT_TRUE(link_ids.count(l.get<long long>())) << "node " << id;
            }
        }
    }
}

QStringList names_of(const std::vector<WorkflowInfo> &infos)
{
    QStringList out;
    for (const auto &i : infos)
        out.append(i.name);
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// The bundled template

TEST(WorkflowTemplate, IsAConsistentEditorGraphOnTheDefaultModel)
{
    const ordered_json doc = load(TEMPLATE_PATH);
    EXPECT_EQ(doc["version"], 0.4);
    EXPECT_TRUE(doc["extra"]["frontendVersion"].is_string());
    expect_consistent_graph(doc);

    const auto nodes = nodes_by_id(doc);
    // The map is sorted by id, so its last key is the highest one in use.
    EXPECT_EQ(doc["last_node_id"].get<long long>(), nodes.rbegin()->first);
    long long max_link = 0;
    for (const auto &l : doc["links"])
        max_link = std::max(max_link, l[0].get<long long>());
    EXPECT_EQ(doc["last_link_id"].get<long long>(), max_link);
    // Execution order: a permutation of 0..n-1 in which every link goes forward.
    std::set<long long> orders;
    for (const auto &n : doc["nodes"])
        orders.insert(n["order"].get<long long>());
    // n distinct values with a maximum of n - 1 are the numbers 0 to n - 1. With 3 nodes, the
    // orders 0, 1, 1 would fail the size check and 0, 1, 3 the maximum.
    EXPECT_EQ(orders.size(), nodes.size());
    EXPECT_EQ(*orders.rbegin(), static_cast<long long>(nodes.size()) - 1);
    for (const auto &l : doc["links"])
        EXPECT_LT((*nodes.at(l[1].get<long long>()))["order"], (*nodes.at(l[3].get<long long>()))["order"]);

    // The files are those of the registry's default model.
    const Wan22Registry registry = load_registry(QString(u"/nonexistent/registry.json"_s));
    const ModelProfile *model = registry.models.find(QString::fromLatin1(DEFAULT_WAN22_MODEL_ID));
    ASSERT_TRUE(model);
    // Looks through the model's own files first and then its dependencies, because the ids used
    // below may sit in either list. An unknown id throws instead of yielding an empty requirement
    // to match against.
    const auto requirement = [&](const char *id) {
        for (const auto &r : model->model_requirements)
            if (r.id == QString::fromLatin1(id))
                return r;
        for (const auto &r : model->dependencies)
            if (r.id == QString::fromLatin1(id))
                return r;
        throw std::runtime_error(id);
    };
    const auto widget0 = [](const ordered_json &n) { return qs(n["widgets_values"][0].get<std::string>()); };

    // Which sampler is which rests on the order of the nodes array; the noise checks that follow
    // confirm the assumption.
    const ordered_json &sampler_high = *nodes_of_type(doc, "KSamplerAdvanced").at(0);
    const ordered_json &sampler_low = *nodes_of_type(doc, "KSamplerAdvanced").at(1);
    EXPECT_EQ(sampler_high["widgets_values"][0], "enable"); // adds the noise
    EXPECT_EQ(sampler_low["widgets_values"][0], "disable");
    // In KSamplerAdvanced widget 7 is the start step and widget 8 the end step. The low sampler
    // has to begin exactly where the high one stops, or steps would be skipped or done twice.
    EXPECT_EQ(sampler_high["widgets_values"][8], sampler_low["widgets_values"][7]); // hands over mid-way
    EXPECT_EQ(source_of(doc, sampler_low, "latent_image"), &sampler_high);

    // high sampler <- ModelSamplingSD3 <- LoRA (light_high_noise) <- GGUF high-noise model; same for low.
    for (const auto &[sampler, lora_marker, req] :
         {std::tuple{&sampler_high, "light_high_noise", "high"}, std::tuple{&sampler_low, "light_low_noise", "low"}}) {
        // Walks upstream one link at a time. Each step is asserted because the next one
        // dereferences its result.
        const ordered_json *shift = source_of(doc, *sampler, "model");
        ASSERT_TRUE(shift);
        const ordered_json *lora = source_of(doc, *shift, "model");
        ASSERT_TRUE(lora);
        EXPECT_EQ((*lora)["type"], "LoraLoaderModelOnly");
        EXPECT_TRUE(widget0(*lora).contains(QString::fromLatin1(lora_marker)));
        // A requirement made up on the spot, so that the LoRA patterns go through the same file
        // name matching as the model files.
        ResourceRequirement lora_patterns;
        lora_patterns.filenames = model->compatible_lora_patterns;
        EXPECT_TRUE(filename_matches(lora_patterns, widget0(*lora)));
        const ordered_json *unet = source_of(doc, *lora, "model");
        ASSERT_TRUE(unet);
        EXPECT_EQ((*unet)["type"], "UnetLoaderGGUF");
        EXPECT_TRUE(filename_matches(requirement(req), widget0(*unet))) << widget0(*unet).toStdString();
    }
    EXPECT_TRUE(filename_matches(requirement("vae"), widget0(single(doc, "VAELoader"))));
    EXPECT_TRUE(filename_matches(requirement("text_encoder"), widget0(single(doc, "CLIPLoader"))));

    // Prompts: Dynamic Prompts feeds the positive encoder; the negative encoder is titled as such.
    const ordered_json &wan = single(doc, "WanImageToVideo");
    const ordered_json *positive = source_of(doc, wan, "positive");
    const ordered_json *negative = source_of(doc, wan, "negative");
    ASSERT_TRUE(positive && negative);
    EXPECT_EQ(source_of(doc, *positive, "text"), &single(doc, "DPRandomGenerator"));
    EXPECT_TRUE(qs((*negative)["title"].get<std::string>()).toLower().contains(u"negative"_s));
    EXPECT_EQ(source_of(doc, wan, "start_image"), &single(doc, "LoadImage"));
    // The four values are width, height, length and batch size. Patching replaces the first three
    // and leaves the last.
    EXPECT_EQ(wan["widgets_values"], parse("[1080, 768, 121, 1]"));

    // Output: decode -> CreateVideo (18 fps) -> SaveVideo, with a sound node hanging off the decode.
    const ordered_json &create = single(doc, "CreateVideo");
    EXPECT_EQ(create["widgets_values"][0], DEFAULT_FPS);
    EXPECT_EQ(source_of(doc, single(doc, "SaveVideo"), "video"), &create);
    const ordered_json &sound = single(doc, "PlaySound|pysssss");
    // The sound node and CreateVideo hang off the same output. Removing the sound node must
    // therefore take one link from that output and keep the other, which the patching tests check.
    EXPECT_EQ(source_of(doc, sound, "any"), source_of(doc, create, "images"));
}

TEST(WorkflowTemplate, InspectsAsCompatibleWithItsOwnPromptsAndSize)
{
    QTemporaryDir dir;
    const QString path = copy_file(TEMPLATE_PATH, dir.filePath(u"qrn w22 i2v.json"_s));
    const auto info = inspect_workflow(path);
    ASSERT_TRUE(info);
    const ordered_json doc = load(path);
    EXPECT_EQ(info->path, path);
    EXPECT_EQ(info->name, u"qrn w22 i2v"_s);
    // Expected texts are read from the nodes themselves, so rewording the template's prompts does
    // not break this test, while a mix-up of the two sides does.
    EXPECT_EQ(info->positive_prompt, qs(single(doc, "DPRandomGenerator")["widgets_values"][0].get<std::string>()));
    EXPECT_EQ(info->negative_prompt,
              qs(nodes_of_type(doc, "CLIPTextEncode").at(1)->at("widgets_values")[0].get<std::string>()));
    EXPECT_GT(info->positive_prompt.size(), 80);
    EXPECT_EQ(info->width, 1080);
    EXPECT_EQ(info->height, 768);
    EXPECT_TRUE(info->warnings.isEmpty()) << info->warnings.join(u' ').toStdString();
}

// ---------------------------------------------------------------------------------------------------
// Compatibility and extraction

TEST(WorkflowInspection, CompatibilityTest)
{
    const ordered_json base = load(TEMPLATE_PATH);
    // Works on a copy and leaves dangling links behind. That does no harm here, since the check
    // looks for identifiers and not for a connected graph.
    const auto without_types = [&](std::initializer_list<std::string> types) {
        ordered_json d = base;
        auto &nodes = d["nodes"];
        for (auto it = nodes.begin(); it != nodes.end();) {
            const std::string type = it->value("type", "");
            // erase returns the element after the removed one, which is why the loop header has no
            // increment; advancing there as well would skip a node.
            it = std::find(types.begin(), types.end(), type) != types.end() ? nodes.erase(it) : it + 1;
        }
        return d;
    };
    // Replaces in the serialized text, so values and member names are both reached. The search
    // resumes after the inserted text and therefore ends even when the new text contains the old
    // one.
    const auto replace_text = [&](const ordered_json &doc, const std::string &from, const std::string &to) {
        std::string text = doc.dump();
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return ordered_json::parse(text);
    };
    const auto upper = [&](const ordered_json &doc, const std::string &file) {
        std::string up = file;
        for (char &c : up)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        return replace_text(doc, file, up);
    };

    struct Row {
        const char *what;
        ordered_json doc;
        bool compatible;
    };
    // Either of the two video output nodes is enough, but without both the workflow is refused.
    // Each of the other node types, the low-noise LoRA's name and the wan2.2-i2v marker is
    // required on its own, and model file names match in any case.
    const std::vector<Row> rows = {
        {"template", base, true},
        {"SaveVideo only", without_types({"CreateVideo"}), true},
        {"CreateVideo only", without_types({"SaveVideo"}), true},
        {"no video output", without_types({"CreateVideo", "SaveVideo"}), false},
        {"no KSamplerAdvanced", without_types({"KSamplerAdvanced"}), false},
        {"no LoadImage", without_types({"LoadImage"}), false},
        {"no WanImageToVideo", without_types({"WanImageToVideo"}), false},
        {"no GGUF loader", replace_text(base, "\"UnetLoaderGGUF\"", "\"UNETLoader\""), false},
        {"low LoRA renamed", replace_text(base, "wan22_light_low_noise_v1", "wan22_lightning_low_v1"), false},
        {"model files in upper case",
         upper(upper(base, "Wan2.2-I2V-A14B-HighNoise-Q3_K_S-005.gguf"), "Wan2.2-I2V-A14B-LowNoise-Q3_K_S-006.gguf"),
         true},
        {"no wan2.2-i2v marker", replace_text(base, "Wan2.2-I2V-", "Wan22-"), false},
        {"marker only as a member name",
         [&] {
             // Takes the marker out of the file names and puts it back as a key in capitals: it
             // counts wherever it stands in the document, member names included.
             ordered_json d = replace_text(base, "Wan2.2-I2V-", "Wan22-");
             d["extra"]["WAN2.2-I2V"] = 1;
             return d;
         }(),
         true},
        {"nodes not an array", parse(R"({"nodes": {"1": {"type": "UnetLoaderGGUF"}}})"), false},
        {"not an object", parse("[1, 2]"), false},
    };
    for (const Row &row : rows)
        EXPECT_EQ(workflow_contains_required_identifiers(row.doc), row.compatible) << row.what;

    // The API form (node ids as top-level keys) carries the same types and names but no "nodes".
    ordered_json api = ordered_json::object();
    int id = 1;
    for (const auto &node : base["nodes"]) {
        ordered_json inputs = ordered_json::object();
        inputs["values"] = node["widgets_values"];
        api[std::to_string(id++)] = {{"class_type", node["type"]}, {"inputs", inputs}};
    }
    // All identifiers are present in this document, so the missing "nodes" array alone must make
    // the answer no.
    EXPECT_FALSE(workflow_contains_required_identifiers(api));
}

TEST(WorkflowInspection, PromptExtraction)
{
    const std::string x85(85, 'x');
    struct Row {
        const char *what;
        ordered_json doc;
        const char *positive;
        const char *negative;
    };
    // Candidates are strings held directly by an object member, never array elements. Marked text
    // goes to its own side, by path or by content; "prompt" and "text" are generic and need more
    // than 8 characters after trimming, so "exactly8" is dropped and "ninechars" counts. Generic
    // text fills a side that no marked text has taken. Within a side the longest wins and the
    // earlier on a tie: "bbbbbb" beats "aaaa" and also the later "cccccc".
    const std::vector<Row> rows = {
        {"prompt only in widget values",
         parse(R"({"nodes": [{"type": "CLIPTextEncode", "widgets_values": ["a long positive prompt in an array"]}]})"),
         "", ""},
        {"equal generic candidates: earlier is positive, other negative",
         parse(R"({"a": {"prompt": "sunny beach walk"}, "b": {"text": "rainy city night"}})"), "sunny beach walk",
         "rainy city night"},
        {"generic needs more than 8 characters", parse(R"({"text": "exactly8", "prompt": "  ninechars "})"),
         "ninechars", ""},
        {"negative by path", parse(R"({"negative": {"x": "ugly"}})"), "", "ugly"},
        {"negative by text", parse(R"j({"title": "CLIP Text Encode (Negative Prompt)"})j"), "",
         "CLIP Text Encode (Negative Prompt)"},
        {"positive by path beats generic", parse(R"({"positive_prompt": " p ", "prompt": "a much longer prompt"})"),
         "p", "a much longer prompt"},
        {"longest wins, earliest on ties",
         parse(R"({"positive": "aaaa", "n": {"positive": "bbbbbb"}, "m": {"positive": "cccccc"}})"), "bbbbbb", ""},
        {"blank strings ignored", parse(R"({"positive": "   ", "negative": "\t"})"), "", ""},
        {"strings in arrays are not candidates", parse(R"({"positive": ["first", "second"]})"), "", ""},
        {"non-ASCII length counts characters",
         parse(R"({"positive": "\u00e9\u00e9\u00e9\u00e9\u00e9", "q": {"positive": "abcd"}})"),
         "\u00e9\u00e9\u00e9\u00e9\u00e9", ""},
    };
    for (const Row &row : rows) {
        const auto [positive, negative] = extract_prompts(row.doc);
        EXPECT_EQ(positive, QString::fromUtf8(row.positive)) << row.what;
        EXPECT_EQ(negative, QString::fromUtf8(row.negative)) << row.what;
    }

    // "negative" only counts within the first 80 characters of the text.
    ordered_json late = {{"prompt", x85 + " negative"}};
    // The word begins at index 86, after 85 letters and a space, so it lies outside the inspected
    // part and the text is treated as an ordinary prompt.
    EXPECT_EQ(extract_prompts(late).first, qs(x85 + " negative"));
    EXPECT_EQ(extract_prompts(late).second, QString());
    // Here the word begins at index 0, which sends the whole text to the negative side.
    ordered_json early = {{"prompt", "negative " + x85}};
    EXPECT_EQ(extract_prompts(early).second, qs("negative " + x85));
}

TEST(WorkflowInspection, DimensionExtraction)
{
    // The first usable value in document order wins, nested objects included: "h": 512 comes
    // before "height": 720. Row two shows a range, as 32 is too small and 9000 too large, so 1024
    // is taken. Names match in any case and with a prefix, "my_width" but not "widths". Numeric
    // strings count, 1024.7 is cut to 1024, and true, "auto" and bare array numbers do not count.
    const std::pair<const char *, std::pair<int, int>> rows[] = {
        {R"({"width": "832", "height": 480})", {832, 480}},
        {R"({"width": 32, "w": 9000, "image_width": 1024})", {1024, 0}},
        {R"({"a": {"h": 512}, "height": 720})", {0, 512}},
        {R"({"widths": 640, "my_width": 704})", {704, 0}},
        {R"({"size": [{"Width": 640, "HEIGHT": "360"}]})", {640, 360}},
        {R"({"widgets_values": [832, 480]})", {0, 0}},
        {R"({"width": true, "height": "auto"})", {0, 0}},
        {R"({"width": 1024.7})", {1024, 0}},
    };
    // Zero means "not found", and the two sides are independent: a width may be reported without a
    // height.
    for (const auto &[text, expected] : rows)
        EXPECT_EQ(extract_dimensions(parse(text)), expected) << text;
}

// These use related nodes and models but lack part of what the runner needs, so they guard against
// a check that has become too lenient.
TEST(WorkflowInspection, RealPublicWorkflowsAreNotCompatible)
{
    QTemporaryDir dir;
    for (const QString &name : FIXTURE_FILES) {
        const QString path = copy_file(FIXTURES + u'/' + name, dir.filePath(name));
        EXPECT_FALSE(workflow_contains_required_identifiers(load(path))) << name.toStdString();
        EXPECT_FALSE(inspect_workflow(path)) << name.toStdString();
    }
    // A missing file and a folder give an empty result instead of an exception, so one bad path
    // cannot stop a search.
    EXPECT_FALSE(inspect_workflow(dir.filePath(u"missing.json"_s)));
    EXPECT_FALSE(inspect_workflow(dir.path()));
}

// ---------------------------------------------------------------------------------------------------
// Discovery

TEST(WorkflowDiscovery, WalksTheTreeOnceInOrder)
{
    QTemporaryDir dir;
    const QString root = dir.filePath(u"root"_s);
    // Compatible files all get the same bytes, so a file's place and name alone decide whether it
    // is listed.
    const QByteArray template_bytes = test::read_file(TEMPLATE_PATH);
    const auto compatible = [&](const QString &path) { test::write_file(path, template_bytes); };

    compatible(root + u"/Zeta.json"_s);
    compatible(root + u"/alpha.json"_s);
    compatible(root + u"/qrn w22 i2v.json"_s);
    compatible(root + u"/wrong extension.txt"_s);
    // A leading byte order mark keeps the file out of the expected list, just like the truncated
    // one on the next line.
    test::write_file(root + u"/bom.json"_s, "\xEF\xBB\xBF" + template_bytes);
    test::write_file(root + u"/broken.json"_s, template_bytes.left(template_bytes.size() / 2));
    for (const QString &name : FIXTURE_FILES)
        copy_file(FIXTURES + u'/' + name, root + u"/public/"_s + name);
    // The same graph in the API form (the editor's "export (API)").
    ordered_json api = ordered_json::object();
    int id = 1;
    const ordered_json editor_form = load(TEMPLATE_PATH); // kept: the loop walks one of its members
    for (const auto &node : editor_form["nodes"])
        api[std::to_string(id++)] = {{"class_type", node["type"]}, {"inputs", {{"values", node["widgets_values"]}}}};
    write_doc(root + u"/api form.json"_s, api);

    compatible(root + u"/sub/deep.json"_s);
    compatible(root + u"/sub/UPPER.JSON"_s);
    // This folder and the next three are excluded by name at any depth. Their odd spelling shows
    // that case is ignored.
    compatible(root + u"/sub/Output/not entered.json"_s);
    compatible(root + u"/.GIT/not entered.json"_s);
    compatible(root + u"/Node_Modules/pkg/not entered.json"_s);
    compatible(root + u"/sub/deeper/MODELS/not entered.json"_s);
    compatible(root + u"/sub/deeper/last.json"_s);
    compatible(dir.filePath(u"elsewhere/linked folder.json"_s));
    // The target holds a compatible workflow, yet "linked folder" is missing from the expected
    // names: links to folders are not followed, which also keeps a link cycle from trapping the
    // walk.
    ASSERT_TRUE(QFile::link(dir.filePath(u"elsewhere"_s), root + u"/link to folder"_s));

    // A second search folder that reaches the same files again: a link to one, and a sub-folder.
    const QString other = dir.filePath(u"other"_s);
    QDir().mkpath(other);
    // This link leads to a file that the first root has already supplied, so it must not show up a
    // second time under its other name.
    ASSERT_TRUE(QFile::link(root + u"/alpha.json"_s, other + u"/alpha again.json"_s));
    compatible(other + u"/own.json"_s);

    // Besides the two real roots the list has a missing folder, a sub-folder of the first root and
    // the first root again spelled with "/.". None of these may add a result or cause a failure.
    const auto found =
        discover_compatible_workflows({root, dir.filePath(u"missing"_s), other, root + u"/sub"_s, root + u"/."_s});
    // Within a folder files come before sub-folders and sort without regard to case: alpha, qrn
    // w22 i2v, Zeta, then sub with deep and UPPER, then sub/deeper with last. The second search
    // folder follows with own. The extension also matches in capitals, as UPPER.JSON shows.
    EXPECT_EQ(names_of(found),
              (QStringList{u"alpha"_s, u"qrn w22 i2v"_s, u"Zeta"_s, u"deep"_s, u"UPPER"_s, u"last"_s, u"own"_s}));
    // A file reachable by several routes keeps the path by which it was first found.
    EXPECT_EQ(found.front().path, root + u"/alpha.json"_s);
    for (const auto &info : found) {
        EXPECT_EQ(info.width, 1080);
        EXPECT_TRUE(info.warnings.isEmpty());
    }
    EXPECT_TRUE(discover_compatible_workflows({}).empty());
    // A file passed in place of a folder yields nothing, even though it is itself a compatible
    // workflow.
    EXPECT_TRUE(discover_compatible_workflows({dir.filePath(u"missing"_s), root + u"/alpha.json"_s}).empty());
}

TEST(WorkflowDiscovery, SearchFoldersFromSettings)
{
    test::TempInstall install;
    SettingsStore store;
    const QString own = ResourceLocator().comfyui_workflows_dir();
    const QString r = install.path(u"ComfyUI"_s);
    // Created out of order, so the pkg-a before pkg-b expected below must come from sorting.
    for (const char *package : {"pkg-b", "pkg-a", "pkg-c"})
        QDir().mkpath(r + u"/custom_nodes/"_s + QString::fromUtf8(package));
    QDir().mkpath(r + u"/custom_nodes/pkg-b/workflows"_s);
    QDir().mkpath(r + u"/custom_nodes/pkg-a/workflows"_s);
    test::write_file(r + u"/custom_nodes/pkg-c/workflows"_s, "a file, not a folder");

    // The second entry differs from the first in case and a trailing slash, which makes it the
    // same folder, and the first spelling is kept. The empty string and the number are dropped.
    store.set("scenarios", "workflow_folders", parse(R"(["/data/Flows", "/data/flows/", "", 5, "/data/other"])"),
              false);
    EXPECT_EQ(workflow_folders(store), (QStringList{u"/data/Flows"_s, u"/data/other"_s}));

    // The install's own workflow folder was left out of the list above because it did not exist
    // yet; creating it is what makes it appear below.
    QDir().mkpath(own);
    store.set("settings", "comfyui_root", u8(r), false);
    // A configured folder that is also one of the root's own is listed once, where it first appears.
    store.set("scenarios", "workflow_folders", ordered_json::array({u8(r + u"/workflows/"_s), "/data/Flows"}), false);
    // Configured folders come first with their spelling intact, then the install's own, then those
    // under the ComfyUI root. The two user folders are listed although this test never creates
    // them, whereas a package counts only if its "workflows" is a directory, which rules out
    // pkg-c.
    EXPECT_EQ(workflow_folders(store),
              (QStringList{r + u"/workflows/"_s, u"/data/Flows"_s, own, r + u"/user/default/workflows"_s,
                           r + u"/user/workflows"_s, r + u"/custom_nodes/pkg-a/workflows"_s,
                           r + u"/custom_nodes/pkg-b/workflows"_s}));

    // Takes away all three sources, the install's folder, the root and the configured list, so
    // that nothing may remain.
    QDir(own).removeRecursively();
    store.set("settings", "comfyui_root", "", false);
    store.set("scenarios", "workflow_folders", ordered_json::array(), false);
    EXPECT_TRUE(workflow_folders(store).isEmpty());
}

// ---------------------------------------------------------------------------------------------------
// Patching

TEST(WorkflowPatching, TemplateIsPatchedForOneRenderAndLeftUntouchedOnDisk)
{
    QTemporaryDir dir;
    const QString path = copy_file(TEMPLATE_PATH, dir.filePath(u"qrn w22 i2v.json"_s));
    const QByteArray before = test::read_file(path);
    const ordered_json original = load(path);

    ScenarioProject project;
    project.width = 832;
    project.height = 480;
    project.frame_count = 81;
    project.fps = 24;
    ScenarioEvent event;
    event.workflow_path = path;
    // The padding has to be trimmed before the text is written, and the snowflake shows that
    // non-ASCII text arrives whole.
    event.positive_prompt = u"  a fox runs through snow \u2744  "_s;
    event.negative_prompt = u"\tblurry\n"_s;

    const ordered_json doc = load_and_patch_workflow(project, event, u"upload_01.png"_s);
    EXPECT_EQ(test::read_file(path), before);

    // The sound node and its link are gone; the decoder's output no longer names the link.
    EXPECT_TRUE(nodes_of_type(doc, "PlaySound|pysssss").empty());
    // Taken from the original, because the sound node that holds the link id no longer exists in
    // the patched document.
    const long long sound_link = single(original, "PlaySound|pysssss")["inputs"][0]["link"].get<long long>();
    EXPECT_EQ(doc["links"].size(), original["links"].size() - 1);
    for (const auto &link : doc["links"])
        EXPECT_NE(link[0].get<long long>(), sound_link);
    const ordered_json &decode = single(doc, "VAEDecode");
    // The decoder fed two nodes; the link to CreateVideo must remain.
    EXPECT_EQ(decode["outputs"][0]["links"].size(), 1u);
    // Removing a node means clearing its links at both ends and in the list. Running the graph
    // check again finds any reference that was left over.
    expect_consistent_graph(doc);
    EXPECT_EQ(doc["nodes"].size(), original["nodes"].size() - 1);

    EXPECT_EQ(single(doc, "LoadImage")["widgets_values"], parse(R"(["upload_01.png", "image"])"));
    EXPECT_EQ(single(doc, "DPRandomGenerator")["widgets_values"][0], "a fox runs through snow \u2744");
    const auto encoders = nodes_of_type(doc, "CLIPTextEncode");
    // The positive encoder gets its text through a link, so its own widget stays empty and the
    // prompt goes to DPRandomGenerator instead.
    EXPECT_EQ((*encoders.at(0))["widgets_values"], parse(R"([""])")); // fed by Dynamic Prompts
    EXPECT_EQ((*encoders.at(1))["widgets_values"], parse(R"(["blurry"])"));
    EXPECT_EQ(single(doc, "WanImageToVideo")["widgets_values"], parse("[832, 480, 81, 1]"));
    EXPECT_EQ(single(doc, "CreateVideo")["widgets_values"], parse("[24]"));
    // The plain defaults follow through the generic edits.
    EXPECT_EQ(doc["extra"]["qrn_defaults"]["positive_prompt"], "a fox runs through snow \u2744");
    EXPECT_EQ(doc["extra"]["qrn_defaults"]["negative_prompt"], "blurry");
    EXPECT_EQ(doc["extra"]["qrn_defaults"]["width"], 832);
    EXPECT_EQ(doc["extra"]["qrn_defaults"]["height"], 480);

    // Nothing else differs: undo the expected edits and compare with the file.
    ordered_json undone = doc;
    ordered_json expected = original;
    // Blanks the same three parts on both sides. The defaults were checked above, nodes are
    // compared one by one below, and links were covered by count and by the graph check.
    for (auto *d : {&undone, &expected}) {
        (*d)["nodes"] = ordered_json::array();
        (*d)["links"] = ordered_json::array();
        (*d)["extra"].erase("qrn_defaults");
    }
    EXPECT_EQ(undone, expected);
    const auto patched_nodes = nodes_by_id(doc);
    for (const auto &node : original["nodes"]) {
        const std::string type = node["type"];
        if (type == "PlaySound|pysssss")
            continue;
        const ordered_json &patched = *patched_nodes.at(node["id"].get<long long>());
        // Copies, so members can be erased for the comparison while the original nodes stay
        // available for the widget check.
        ordered_json a = patched;
        ordered_json b = node;
        a.erase("widgets_values");
        b.erase("widgets_values");
        // The decoder is the one remaining node whose ports may differ, since it lost the link to
        // the sound node.
        if (type == "VAEDecode") {
            a["outputs"][0].erase("links");
            b["outputs"][0].erase("links");
        }
        EXPECT_EQ(a, b) << type;
        // These five types are the ones patching may write to; the widgets of all others must be
        // identical. A newly patched type has to be added here.
        if (type != "LoadImage" && type != "DPRandomGenerator" && type != "CLIPTextEncode" &&
            type != "WanImageToVideo" && type != "CreateVideo") {
            EXPECT_EQ(patched["widgets_values"], node["widgets_values"]) << type;
        }
    }
}

TEST(WorkflowPatching, EmptyOverridesKeepTheWorkflowsPrompts)
{
    QTemporaryDir dir;
    const QString path = copy_file(TEMPLATE_PATH, dir.filePath(u"t.json"_s));
    const ordered_json original = load(path);
    ScenarioProject project;
    ScenarioEvent event;
    event.workflow_path = path;
    // Spaces alone count as empty, the same as the negative prompt, which is left unset.
    event.positive_prompt = u"   "_s;
    const ordered_json doc = load_and_patch_workflow(project, event, u"in.png"_s);
    // Compares what a reader of the workflow would extract, which covers the stored defaults in
    // addition to the widgets checked next.
    EXPECT_EQ(extract_prompts(doc), extract_prompts(original));
    EXPECT_EQ(single(doc, "DPRandomGenerator")["widgets_values"],
              single(original, "DPRandomGenerator")["widgets_values"]);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(nodes_of_type(doc, "CLIPTextEncode")[i]->at("widgets_values"),
                  nodes_of_type(original, "CLIPTextEncode")[i]->at("widgets_values"));
    // A scenario without a valid size leaves size members alone (the editor widgets take the raw values).
    EXPECT_EQ(doc["extra"]["qrn_defaults"]["width"], 1080);
}

TEST(WorkflowPatching, RealPublicWorkflows)
{
    QTemporaryDir dir;
    ScenarioProject project;
    project.width = 1080;
    project.height = 768;
    project.frame_count = 121;
    project.fps = 18;
    // One event is reused for all fixtures; only its workflow path changes from round to round.
    ScenarioEvent event;
    event.positive_prompt = u"pos"_s;
    event.negative_prompt = u"neg"_s;
    for (const QString &name : FIXTURE_FILES) {
        SCOPED_TRACE(name.toStdString());
        const QString path = copy_file(FIXTURES + u'/' + name, dir.filePath(name));
        const QByteArray before = test::read_file(path);
        const ordered_json original = load(path);
        event.workflow_path = path;
        const ordered_json doc = load_and_patch_workflow(project, event, u"shot.png"_s);
        EXPECT_EQ(test::read_file(path), before);

        // No sound nodes in these: the graph keeps every node and link.
        EXPECT_EQ(doc["nodes"].size(), original["nodes"].size());
        // Patching may change widget values here but not the wiring, so the links are compared as
        // a whole.
        EXPECT_EQ(doc["links"], original["links"]);
        for (const auto *node : nodes_of_type(doc, "LoadImage"))
            EXPECT_EQ((*node)["widgets_values"][0], "shot.png");
        for (const auto *node : nodes_of_type(doc, "WanImageToVideo")) {
            EXPECT_EQ((*node)["widgets_values"][0], 1080);
            EXPECT_EQ((*node)["widgets_values"][1], 768);
            EXPECT_EQ((*node)["widgets_values"][2], 121);
        }
        for (const auto *node : nodes_of_type(doc, "CreateVideo"))
            EXPECT_EQ((*node)["widgets_values"][0], 18);
        for (const auto *node : nodes_of_type(doc, "CLIPTextEncode")) {
            const std::string title = node->value("title", "");
            // The title is the deciding mark for an encoder. One that does not say "negative" must
            // not receive the negative prompt, whatever it is connected to.
            const bool negative = qs(title).toLower().contains(u"negative"_s);
            if (negative) {
                EXPECT_EQ((*node)["widgets_values"][0], "neg") << title;
            } else {
                EXPECT_NE((*node)["widgets_values"][0], "neg") << title;
            }
        }
        // The editor's video combiner keeps its widget object untouched by the widget table.
        const auto combiners = nodes_of_type(doc, "VHS_VideoCombine");
        const auto original_combiners = nodes_of_type(original, "VHS_VideoCombine");
        // Pairing by index works because patching keeps the nodes in their order.
        for (size_t i = 0; i < combiners.size(); ++i)
            EXPECT_EQ((*combiners[i])["widgets_values"]["frame_rate"],
                      (*original_combiners[i])["widgets_values"]["frame_rate"]);
    }
    // The official template has a positive and a negative encoder; only the negative one changes.
    const ordered_json official = load(dir.filePath(FIXTURE_FILES[0]));
    ordered_json doc = official;
    // Called directly, without the generic edits that load_and_patch_workflow adds, so the count
    // below reflects the editor widget table alone. The rate is omitted and takes the parameter's
    // default.
    patch_wan22_i2v_frontend_workflow(doc, u"i.png"_s, u"pos"_s, u"neg"_s, 640, 640, 81);
    int negatives = 0;
    // The comparison gives 0 or 1, so the sum counts the encoders that hold the negative text.
    for (const auto *node : nodes_of_type(doc, "CLIPTextEncode"))
        negatives += (*node)["widgets_values"][0] == "neg";
    EXPECT_EQ(negatives, 2); // the active and the bypassed group each have one
}

TEST(WorkflowPatching, SoundNodesAndTheirLinksAreRemoved)
{
    // Node 5 goes, and with it link 7 into it and link 9 out of it. Output 0 of node 3 is left
    // with [8], and input "x" of node 4 becomes null. Entries of another shape, such as the
    // three-part link 10, "odd" and "not a node", have to pass through unchanged.
    ordered_json doc = parse(R"({
      "nodes": [
        {"id": 3, "type": "VAEDecode", "inputs": [], "outputs": [{"name": "IMAGE", "links": [7, 8]}]},
        "not a node",
        {"id": 5, "type": "PlaySoundPlus", "inputs": [{"name": "any", "link": 7}],
         "outputs": [{"name": "*", "links": [9]}]},
        {"id": 4, "type": "Preview", "inputs": [{"name": "images", "link": 8}, {"name": "x", "link": 9}],
         "outputs": [{"links": null}]}
      ],
      "links": [[7, 3, 0, 5, 0, "IMAGE"], [8, 3, 0, 4, 0, "IMAGE"], [9, 5, 0, 4, 1, "*"], [10, 5, 0], "odd"],
      "extra": {"keep": true}
    })");
    EXPECT_TRUE(disable_workflow_queue_sounds(doc));
    EXPECT_EQ(doc, parse(R"({
      "nodes": [
        {"id": 3, "type": "VAEDecode", "inputs": [], "outputs": [{"name": "IMAGE", "links": [8]}]},
        "not a node",
        {"id": 4, "type": "Preview", "inputs": [{"name": "images", "link": 8}, {"name": "x", "link": null}],
         "outputs": [{"links": null}]}
      ],
      "links": [[8, 3, 0, 4, 0, "IMAGE"], [10, 5, 0], "odd"],
      "extra": {"keep": true}
    })"));

    // "SoundPlay" does not contain "PlaySound" as written, so nothing is removed. The return value
    // reports whether the document changed, and the comparison confirms that it did not.
    ordered_json quiet = parse(R"({"nodes": [{"id": 1, "type": "SoundPlay"}], "links": []})");
    const ordered_json quiet_before = quiet;
    EXPECT_FALSE(disable_workflow_queue_sounds(quiet));
    EXPECT_EQ(quiet, quiet_before);
    // The API form has no nodes array and is left alone even though it names a sound node.
    ordered_json api = parse(R"({"1": {"class_type": "PlaySound|pysssss"}})");
    EXPECT_FALSE(disable_workflow_queue_sounds(api));
    // Neither a missing links array nor a node without a type may get in the way of the removal.
    ordered_json no_links = parse(R"({"nodes": [{"id": 1, "type": "PlaySound|pysssss"}, {"id": 2}]})");
    EXPECT_TRUE(disable_workflow_queue_sounds(no_links));
    EXPECT_EQ(no_links, parse(R"({"nodes": [{"id": 2}]})"));
}

TEST(WorkflowPatching, EditorWidgetTable)
{
    struct Row {
        const char *what;
        const char *node;
        const char *positive;
        const char *negative;
        const char *expected_widgets;
    };
    // Size is written only when at least three widgets exist, so a short array is never half
    // patched. An encoder is written only if its title says "negative", since DPRandomGenerator
    // takes the positive text. An empty prompt keeps the old value. The rate reaches CreateVideo
    // and VideoCombine but not VHS_VideoCombine, whose clips keep the workflow's own rate.
    const Row rows[] = {
        {"image", R"({"type": "LoadImage", "widgets_values": ["old.png", "image"]})", "p", "n",
         R"(["up.png", "image"])"},
        {"image, empty widgets", R"({"type": "LoadImage", "widgets_values": []})", "p", "n", "[]"},
        {"positive", R"({"type": "DPRandomGenerator", "widgets_values": ["old", 5, "fixed", "No"]})", "p", "n",
         R"(["p", 5, "fixed", "No"])"},
        {"positive empty", R"({"type": "DPRandomGenerator", "widgets_values": ["old"]})", "", "n", R"(["old"])"},
        {"negative title", R"j({"type": "CLIPTextEncode", "title": "CLIP Text Encode (Negative Prompt)",
          "widgets_values": ["old"]})j",
         "p", "n", R"(["n"])"},
        {"negative title, empty override", R"({"type": "CLIPTextEncode", "title": "NEGATIVE",
          "widgets_values": ["old"]})",
         "p", "", R"(["old"])"},
        {"positive title", R"({"type": "CLIPTextEncode", "title": "Positive", "widgets_values": ["old"]})", "p", "n",
         R"(["old"])"},
        {"no title", R"({"type": "CLIPTextEncode", "widgets_values": ["old"]})", "p", "n", R"(["old"])"},
        {"size and length", R"({"type": "WanImageToVideo", "widgets_values": [1, 2, 3, 4]})", "p", "n",
         "[640, 368, 49, 4]"},
        {"two size widgets only", R"({"type": "WanImageToVideo", "widgets_values": [1, 2]})", "p", "n", "[1, 2]"},
        {"fps", R"({"type": "CreateVideo", "widgets_values": [16]})", "p", "n", "[12]"},
        {"fps combine", R"({"type": "VideoCombine", "widgets_values": [16, "x"]})", "p", "n", R"([12, "x"])"},
        {"other combiner", R"({"type": "VHS_VideoCombine", "widgets_values": [16]})", "p", "n", "[16]"},
    };
    for (const Row &row : rows) {
        ordered_json doc = {{"nodes", ordered_json::array({parse(row.node)})}};
        const ordered_json expected = parse(row.expected_widgets);
        const bool changed = patch_wan22_i2v_frontend_workflow(doc, u"up.png"_s, QString::fromUtf8(row.positive),
                                                               QString::fromUtf8(row.negative), 640, 368, 49, 12);
        EXPECT_EQ(doc["nodes"][0]["widgets_values"], expected) << row.what;
        // The function must return true exactly when a widget changed, so the expected flag is
        // derived from the row instead of being listed. The empty LoadImage array, for instance,
        // has to report false.
        EXPECT_EQ(changed, expected != parse(row.node)["widgets_values"]) << row.what;
    }
    // Every matching node is written, in array order.
    ordered_json two = parse(R"({"nodes": [{"type": "LoadImage", "widgets_values": ["a"]},
                                           {"type": "LoadImage", "widgets_values": {"image": "b"}},
                                           {"type": "LoadImage", "widgets_values": ["c"]}]})");
    patch_wan22_i2v_frontend_workflow(two, u"up.png"_s, {}, {}, 64, 64, 1);
    EXPECT_EQ(two["nodes"][0]["widgets_values"][0], "up.png");
    // Widgets stored as an object have no positions to write to, so this node is passed over while
    // its neighbours on either side are patched.
    EXPECT_EQ(two["nodes"][1]["widgets_values"]["image"], "b");
    EXPECT_EQ(two["nodes"][2]["widgets_values"][0], "up.png");
}

TEST(WorkflowPatching, GenericEdits)
{
    ordered_json doc = parse(R"({
      "width": "auto",
      "tile_width": 512,
      "Width": "640",
      "size": {"width": {"width": 5}, "image_height": true, "height": 100},
      "widths": 7,
      "list": [{"height": 9}, 480],
      "Positive_Text": "old",
      "positive": {"text": "keep", "positive_inner": "old"},
      "negative": "",
      "prompts": ["positive kept in array"],
      "preview": "thumb.JPG",
      "gallery": ["thumb.JPG"],
      "path": "C:\\renders.png\\clip",
      "image": 5,
      "filename": "clip.mp4",
      "note": "see image.gif"
    })");
    // A name matches whole or after a prefix: "tile_width" changes, "widths" does not. Numbers,
    // numeric strings and even true are replaced, "auto" is not. An object stored under a matching
    // name is not entered, so the inner "width": 5 stays.
    EXPECT_TRUE(patch_dimension(doc, u"width"_s, 1080));
    EXPECT_TRUE(patch_dimension(doc, u"height"_s, 768));
    // The member's own name has to contain the word: "positive_inner" changes, while "text" inside
    // "positive" keeps its value. Array elements are not touched.
    EXPECT_TRUE(patch_workflow_value(doc, u"positive"_s, u"new"_s));
    // An empty value in the workflow is not filled in, and in the next line an empty replacement
    // writes nothing. Both report false.
    EXPECT_FALSE(patch_workflow_value(doc, u"negative"_s, u"neg"_s));
    EXPECT_FALSE(patch_workflow_value(doc, u"positive"_s, QString()));
    // Replaces string members that end in an image extension in any case, such as "thumb.JPG" and
    // "see image.gif". ".png" in the middle of a path does not count, nor do array elements or the
    // number under "image". "filename" is replaced too, although "clip.mp4" has no image
    // extension.
    EXPECT_TRUE(patch_image(doc, u"up.png"_s));
    EXPECT_EQ(doc, parse(R"({
      "width": "auto",
      "tile_width": 1080,
      "Width": 1080,
      "size": {"width": {"width": 5}, "image_height": 768, "height": 768},
      "widths": 7,
      "list": [{"height": 768}, 480],
      "Positive_Text": "new",
      "positive": {"text": "keep", "positive_inner": "new"},
      "negative": "",
      "prompts": ["positive kept in array"],
      "preview": "up.png",
      "gallery": ["thumb.JPG"],
      "path": "C:\\renders.png\\clip",
      "image": 5,
      "filename": "up.png",
      "note": "up.png"
    })"));
}

TEST(WorkflowPatching, LoadingFailuresNameTheFile)
{
    QTemporaryDir dir;
    ScenarioProject project;
    ScenarioEvent event;
    event.workflow_path = dir.filePath(u"gone.json"_s);
    try {
        load_and_patch_workflow(project, event, u"x.png"_s);
        // Reached only when the call above did not throw; without it the test would pass silently.
        FAIL() << "no failure";
    } catch (const Error &e) {
        EXPECT_EQ(std::string(e.what()), "Workflow file not found: " + event.workflow_path.toStdString());
    }
    event.workflow_path = dir.filePath(u"bad.json"_s);
    // The bracket closes in the wrong place, so the file exists but does not parse. The parser's
    // failure must arrive as the engine's Error type, which callers catch.
    test::write_file(event.workflow_path, "{\"nodes\": [}");
    EXPECT_THROW(load_and_patch_workflow(project, event, u"x.png"_s), Error);
}

// Every save node of both forms gets the render's own prefix; other nodes and other values stay.
TEST(ScenarioWorkflows, OutputPrefixReachesEverySaveNode)
{
    // Each character outside the plain set turns into its own underscore: in "event 1/ä" the
    // space, the slash and the ä give event_1__. The run id forms a folder level, which keeps the
    // outputs of different runs apart, and an empty event id falls back to "event".
    const QString prefix = event_output_prefix(u"20250301_143005"_s, u"event 1/ä"_s);
    EXPECT_EQ(prefix, u"quorrin/20250301_143005/event_1__"_s);
    EXPECT_EQ(event_output_prefix(u"r"_s, u""_s), u"quorrin/r/event"_s);

    // The prefix sits at a different place per node: position 0 for SaveVideo and SaveImage,
    // position 2 in the array form of VHS_VideoCombine, and a named member in its object form.
    // Node 4 holds the same text as node 1 but is no save node, so it must stay. Node 9 can be
    // reached only through the subgraph definitions.
    ordered_json editor = ordered_json::parse(R"({"nodes": [
        {"id": 1, "type": "SaveVideo", "widgets_values": ["video/ComfyUI", "auto", "auto"]},
        {"id": 2, "type": "VHS_VideoCombine", "widgets_values": [16, 0, "AnimateDiff", "video/h264-mp4"]},
        {"id": 3, "type": "VHS_VideoCombine", "widgets_values": {"frame_rate": 16, "filename_prefix": "wan"}},
        {"id": 4, "type": "CLIPTextEncode", "widgets_values": ["video/ComfyUI"]},
        {"id": 5, "type": "sg"}],
      "definitions": {"subgraphs": [{"id": "sg", "nodes": [
        {"id": 9, "type": "SaveImage", "widgets_values": ["still"]}]}]}})");
    EXPECT_TRUE(patch_output_prefix(editor, prefix));
    const std::string p = u8(prefix);
    EXPECT_EQ(editor["nodes"][0]["widgets_values"], ordered_json::array({p, "auto", "auto"}));
    EXPECT_EQ(editor["nodes"][1]["widgets_values"][2], p);
    EXPECT_EQ(editor["nodes"][1]["widgets_values"][0], 16);
    EXPECT_EQ(editor["nodes"][2]["widgets_values"]["filename_prefix"], p);
    EXPECT_EQ(editor["nodes"][3]["widgets_values"][0], "video/ComfyUI");
    EXPECT_EQ(editor["definitions"]["subgraphs"][0]["nodes"][0]["widgets_values"][0], p);

    ordered_json api = test::api_workflow(u"in.png"_s, 64, 48, 9, 18);
    // In the API form a value of the shape [node id, output index] is a link. Writing a plain
    // string over it cuts the connection, so the upstream node can no longer decide where the file
    // goes.
    api["70"] = ordered_json::parse(R"({"class_type": "VHS_VideoCombine", "inputs": {"filename_prefix": ["71", 0]}})");
    EXPECT_TRUE(patch_output_prefix(api, prefix));
    EXPECT_EQ(api["58"]["inputs"]["filename_prefix"], p);
    EXPECT_EQ(api["70"]["inputs"]["filename_prefix"], p); // a linked prefix is replaced too
    EXPECT_EQ(api["52"]["inputs"]["image"], "in.png");
}
