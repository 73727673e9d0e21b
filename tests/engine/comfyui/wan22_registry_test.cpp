/*
 * Checks the WAN 2.2 model registry: its built-in entries, the JSON document that can replace or
 * extend them, the default location of that document and the filename patterns of a requirement.
 * Tests that need a document build it as text or JSON, and the helpers write it to a temporary
 * file and read it back through load_registry, so parsing and merging are exercised together. A
 * path that does not exist yields the built-in data alone, which serves as the baseline for the
 * merge and rejection tests.
 */
#include "quorrin/engine/comfyui/wan22_registry.h"

#include "quorrin/engine/core/resources.h"
#include "support/temp_install.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quorrin;
using namespace Qt::StringLiterals;

namespace {

// Written as UTF-8 bytes so that the value does not depend on the encoding the source is read in.
// It has to be decoded with fromUtf8, since Latin-1 would turn it into three characters.
const char *const EM = "\xE2\x80\x94";

// Joins the two names with a space, the dash and a space, the form in which node dependencies are
// identified in the built-in data.
QString em_id(const char *left, const char *right)
{
    return QString::fromUtf8(left) + u' ' + QString::fromUtf8(EM) + u' ' + QString::fromUtf8(right);
}

// Writes a registry document (text, so that broken JSON can be written too) and loads it.
Wan22Registry load_text(const QByteArray &text)
{
    // The directory is deleted when this function returns, so the registry handed back is used
    // after its file is gone.
    QTemporaryDir dir;
    const QString path = dir.filePath(u"wan22-model-registry.json"_s);
    test::write_file(path, text);
    return load_registry(path);
}

// Takes the same route through a file as hand-written text, so a document built in memory also has
// to survive being dumped and parsed.
Wan22Registry load_doc(const ordered_json &doc)
{
    return load_text(QByteArray::fromStdString(doc.dump()));
}

// Keeps the order of the list, so a comparison with a QStringList checks both the ids and their
// sequence.
QStringList requirement_ids(const std::vector<ResourceRequirement> &list)
{
    QStringList out;
    for (const ResourceRequirement &r : list)
        out << r.id;
    return out;
}

} // namespace

TEST(Wan22Registry, BuiltInModelsAndProfilesInOrder)
{
    // A missing file is not an error here: the load succeeds and returns the built-in entries.
    const Wan22Registry reg = load_registry(u"/nonexistent/registry.json"_s);
    EXPECT_EQ(reg.workflow_profiles.ids(), (QStringList{u"qrn-a14b-gguf-i2v"_s, u"comfy-native-wan22-i2v"_s}));
    EXPECT_EQ(reg.models.ids(),
              (QStringList{u"qrn-wan22-i2v-a14b-q3ks"_s, u"wan22-ti2v-5b-fp16"_s, u"wan22-i2v-a14b-fp8"_s}));

    // One row for each built-in model. The last two numbers are the sizes of its requirement
    // lists; the 5 dependencies of the first row are named one by one further down.
    struct Row {
        const char *id, *display_name, *task, *precision, *quantization, *profile;
        int vram;
        int model_reqs, deps;
    };
    const Row rows[] = {
        {"qrn-wan22-i2v-a14b-q3ks", "QRN preferred WAN 2.2 I2V A14B Q3_K_S", "i2v", "GGUF", "Q3_K_S",
         "qrn-a14b-gguf-i2v", 16, 2, 5},
        {"wan22-ti2v-5b-fp16", "WAN 2.2 TI2V 5B FP16", "ti2v", "FP16", "", "comfy-native-wan22-i2v", 16, 1, 2},
        {"wan22-i2v-a14b-fp8", "WAN 2.2 I2V A14B FP8", "i2v", "FP8 scaled", "", "comfy-native-wan22-i2v", 24, 2, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.id);
        const ModelProfile *m = reg.models.find(QString::fromUtf8(row.id));
        // The test stops here if the id is unknown, because the following checks dereference the
        // pointer.
        ASSERT_TRUE(m);
        EXPECT_EQ(m->display_name, QString::fromUtf8(row.display_name));
        EXPECT_EQ(m->family, u"wan2.2"_s);
        EXPECT_EQ(m->task, QString::fromUtf8(row.task));
        EXPECT_EQ(m->precision, QString::fromUtf8(row.precision));
        EXPECT_EQ(m->quantization, QString::fromUtf8(row.quantization));
        EXPECT_EQ(m->workflow_profile_id, QString::fromUtf8(row.profile));
        EXPECT_EQ(m->recommended_vram_gb, row.vram);
        EXPECT_EQ(int(m->model_requirements.size()), row.model_reqs);
        EXPECT_EQ(int(m->dependencies.size()), row.deps);
        EXPECT_FALSE(m->notes.isEmpty());
        // Both lists are visited by pointer, which avoids copying the vectors. Built-in
        // requirements are all mandatory and state neither a minimum size nor a checksum, so
        // adding either to the built-in data means changing these expectations.
        for (const auto *list : {&m->model_requirements, &m->dependencies}) {
            for (const ResourceRequirement &r : *list) {
                EXPECT_TRUE(r.required);
                EXPECT_EQ(r.size_min_bytes, 0);
                EXPECT_TRUE(r.sha256.isEmpty());
            }
        }
    }

    // The default model id must name a built-in entry, otherwise the lookup gives null.
    const ModelProfile *preferred = reg.models.find(QString::fromLatin1(DEFAULT_WAN22_MODEL_ID));
    ASSERT_TRUE(preferred);
    // The order counts, because the checks below reach DPRandomGenerator by index 3 and PlaySound
    // by index 4.
    EXPECT_EQ(requirement_ids(preferred->dependencies),
              (QStringList{u"vae"_s, u"text_encoder"_s, em_id("UnetLoaderGGUF", "ComfyUI-GGUF"),
                           em_id("DPRandomGenerator", "ComfyUI-DynamicPrompts"),
                           em_id("PlaySound", "ComfyUI-Custom-Scripts")}));
    EXPECT_EQ(preferred->dependencies[3].filenames,
              (QStringList{u"ComfyUI-DynamicPrompts"_s, u"comfyui-dynamicprompts"_s}));
    EXPECT_EQ(preferred->dependencies[4].category, u"custom_nodes"_s);
    EXPECT_EQ(preferred->compatible_lora_patterns, (QStringList{u"*wan*22*"_s, u"*light*noise*"_s}));
    EXPECT_TRUE(reg.models.find(u"wan22-ti2v-5b-fp16"_s)->compatible_lora_patterns.isEmpty());
    // Compares the first 40 characters, a cut that falls inside a word, so the later text of the
    // note can change without breaking the test.
    EXPECT_EQ(preferred->notes.left(40), u"The current QRN reference profile. It re"_s);

    const WorkflowProfile *gguf = reg.workflow_profiles.find(u"qrn-a14b-gguf-i2v"_s);
    ASSERT_TRUE(gguf);
    EXPECT_EQ(gguf->required_nodes,
              (QStringList{u"WanImageToVideo"_s, u"UnetLoaderGGUF"_s, u"KSamplerAdvanced"_s, u"CreateVideo"_s}));
    // The nodes named for the width and the frame rate both appear in the required list above.
    EXPECT_EQ(gguf->width_node, u"WanImageToVideo"_s);
    EXPECT_EQ(gguf->fps_node, u"CreateVideo"_s);
    EXPECT_TRUE(gguf->supports_i2v);
}

TEST(Wan22Registry, DefaultDataIsAFreshVersionOneDocument)
{
    ordered_json data = default_registry_data();
    EXPECT_EQ(data["schema_version"], 1);
    std::vector<std::string> keys;
    // The keys come out in insertion order because the document is an ordered_json. A sorting JSON
    // type would put "models" first.
    for (const auto &item : data.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "workflow_profiles", "models"}));
    // Empties this copy only. If the function handed out shared data, the next call would report 0
    // models instead of 3.
    data["models"].clear();
    EXPECT_EQ(default_registry_data()["models"].size(), 3u);

    // The built-in document read back as a file gives the same registry, em dashes included.
    const Wan22Registry reg = load_doc(default_registry_data());
    // Each id in the file already exists, so the merge replaces three entries in place and the
    // list stays at three, not six.
    EXPECT_EQ(reg.models.ids(), load_registry(u"/nonexistent"_s).models.ids());
    EXPECT_EQ(reg.models.at(0).dependencies.at(2).id, em_id("UnetLoaderGGUF", "ComfyUI-GGUF"));
}

TEST(Wan22Registry, FileEntriesReplaceInPlaceAndAppendNewIds)
{
    // The array mixes a known id, new ids, a repeated id and elements to be skipped: a plain
    // string, an object without an id and one with an empty id. Skipping them does not stop the
    // elements after them from being read.
    const Wan22Registry reg = load_doc(ordered_json::parse(R"({
      "schema_version": 1,
      "models": [
        {"id": "custom-one", "display_name": "First try"},
        {"id": "wan22-i2v-a14b-fp8", "display_name": "Replaced FP8"},
        "not an object",
        {"display_name": "no id"},
        {"id": ""},
        {"id": "custom-two"},
        {"id": "custom-one", "display_name": "Custom one", "task": "i2v", "recommended_vram_gb": 12,
         "model_requirements": [
           {"id": "m", "category": "diffusion_models", "filenames": ["a.gguf", "", null, 7],
            "required": false, "size_min_bytes": 1024, "sha256": "ab"},
           "skip me",
           {"filenames": "not a list", "size_min_bytes": null, "required": null}
         ]}
      ],
      "workflow_profiles": [{"id": "qrn-a14b-gguf-i2v"}, {"id": "extra", "supports_i2v": false}]
    })"));

    // Three built-in places come first, then new ids in the order they are first seen.
    // "custom-one" therefore precedes "custom-two", although the element that supplies its final
    // values is the last one in the array.
    EXPECT_EQ(reg.models.ids(), (QStringList{u"qrn-wan22-i2v-a14b-q3ks"_s, u"wan22-ti2v-5b-fp16"_s,
                                             u"wan22-i2v-a14b-fp8"_s, u"custom-one"_s, u"custom-two"_s}));

    // Whole-entry replacement: nothing of the built-in FP8 entry survives but its place.
    const ModelProfile *fp8 = reg.models.find(u"wan22-i2v-a14b-fp8"_s);
    EXPECT_EQ(fp8->display_name, u"Replaced FP8"_s);
    // The file gives no family, so this is the parser's default for a missing value; the other
    // missing fields come out as zero or empty.
    EXPECT_EQ(fp8->family, u"wan2.2"_s);
    EXPECT_TRUE(fp8->model_requirements.empty());
    EXPECT_TRUE(fp8->dependencies.empty());
    EXPECT_EQ(fp8->recommended_vram_gb, 0);
    EXPECT_TRUE(fp8->task.isEmpty());
    EXPECT_TRUE(fp8->precision.isEmpty());

    // The later element with the same new id wins, in the earlier one's place.
    const ModelProfile *one = reg.models.find(u"custom-one"_s);
    EXPECT_EQ(one->display_name, u"Custom one"_s);
    EXPECT_EQ(one->recommended_vram_gb, 12);
    // Two of the three elements remain, since the plain string is dropped. The check is fatal
    // because both entries are indexed next.
    ASSERT_EQ(one->model_requirements.size(), 2u);
    const ResourceRequirement &m = one->model_requirements[0];
    // Of the four listed names, the empty one and the null are dropped and the number 7 is turned
    // into text.
    EXPECT_EQ(m.filenames, (QStringList{u"a.gguf"_s, u"7"_s}));
    EXPECT_FALSE(m.required);
    EXPECT_EQ(m.size_min_bytes, 1024);
    EXPECT_EQ(m.sha256, u"ab"_s);
    // Values of the wrong type and nulls act like missing ones: the text given for "filenames"
    // yields an empty list, the null size becomes 0 and the null "required" becomes true.
    const ResourceRequirement &bare = one->model_requirements[1];
    EXPECT_TRUE(bare.id.isEmpty());
    EXPECT_TRUE(bare.filenames.isEmpty());
    EXPECT_TRUE(bare.required);
    EXPECT_EQ(bare.size_min_bytes, 0);

    const ModelProfile *two = reg.models.find(u"custom-two"_s);
    EXPECT_EQ(two->display_name, u"custom-two"_s); // display name defaults to the id

    EXPECT_EQ(reg.workflow_profiles.ids(),
              (QStringList{u"qrn-a14b-gguf-i2v"_s, u"comfy-native-wan22-i2v"_s, u"extra"_s}));
    // Profiles follow the same whole-entry rule as models: the file names only the id, so the
    // built-in node list is gone.
    EXPECT_TRUE(reg.workflow_profiles.find(u"qrn-a14b-gguf-i2v"_s)->required_nodes.isEmpty());
    EXPECT_FALSE(reg.workflow_profiles.find(u"extra"_s)->supports_i2v);
}

TEST(Wan22Registry, UnusableFilesLeaveTheBuiltInData)
{
    const QStringList built_in = load_registry(u"/nonexistent"_s).models.ids();
    // Each document carries a model id that is not built in, so accepting one would lengthen the
    // id list. The broken JSON lacks its closing bracket and brace, and the text is kept as bytes
    // so that the invalid 0xFF reaches the file unchanged.
    const std::pair<const char *, QByteArray> cases[] = {
        {"schema version 2", R"({"schema_version": 2, "models": [{"id": "wan22-i2v-a14b-fp8"}, {"id": "new"}]})"},
        {"no schema version", R"({"models": [{"id": "new"}]})"},
        {"version as text", R"({"schema_version": "1", "models": [{"id": "new"}]})"},
        {"broken JSON", R"({"schema_version": 1, "models": [{"id": "new"})"},
        {"not an object", R"([{"id": "new"}])"},
        {"invalid UTF-8", "{\"schema_version\": 1, \"models\": [{\"id\": \"n\xff\"}]}"},
        {"models not an array", R"({"schema_version": 1, "models": {"id": "new"}})"},
    };
    for (const auto &[name, text] : cases) {
        SCOPED_TRACE(name);
        const Wan22Registry reg = load_text(text);
        EXPECT_EQ(reg.models.ids(), built_in);
        // The first case also names this built-in id without requirements. Had its entry been
        // merged, the count would be 0 instead of 2.
        EXPECT_EQ(reg.models.find(u"wan22-i2v-a14b-fp8"_s)->model_requirements.size(), 2u);
    }
}

TEST(Wan22Registry, DefaultPathIsTheAssetsRegistryFile)
{
    // Stays in scope for the whole test, so that the lookups and the file written below use the
    // same installation.
    test::TempInstall install;
    const QString path = ResourceLocator().comfyui_assets_dir() + u"/registry/wan22-model-registry.json"_s;
    EXPECT_EQ(registry_path(), path);
    // No registry file has been written yet, so the default path falls back to the three built-in
    // models.
    EXPECT_EQ(load_registry().models.size(), 3u);

    test::write_file(path, R"({"schema_version": 1, "models": [{"id": "from-assets"}]})");
    // The second load sees the file just written, so the earlier result must not be cached. New
    // ids are appended, which puts this one last.
    EXPECT_EQ(load_registry().models.ids().last(), u"from-assets"_s);
}

TEST(Wan22Registry, FilenameMatching)
{
    const Wan22Registry reg = load_registry(u"/nonexistent"_s);
    // A reference into the registry, which must therefore stay alive while it is used. The id
    // check guards against a reordered list, which would turn the high-noise cases into low-noise
    // ones.
    const ResourceRequirement &high = reg.models.find(u"qrn-wan22-i2v-a14b-q3ks"_s)->model_requirements[0];
    ASSERT_EQ(high.id, u"high"_s);

    // Sets the patterns and leaves the other fields at their defaults, as matching is tested on
    // names alone.
    auto req = [](std::initializer_list<QString> patterns) {
        ResourceRequirement r;
        r.filenames = QStringList(patterns);
        return r;
    };
    struct Case {
        ResourceRequirement requirement;
        QString name;
        bool matches;
    };
    // A pattern must cover the whole name, ignoring case even for accented letters. With "a*b*c",
    // the name "aXbYbZc" fits because a star can run past an earlier "b", while "aXbYbZcd" fails
    // on the trailing "d". A star may match nothing, one fitting pattern of several is enough, and
    // an empty list matches no name.
    const Case cases[] = {
        {high, u"WAN2.2-I2V-A14B-HIGHNOISE-Q3_K_S-005.GGUF"_s, true},
        {high, u"Wan2.2-I2V-A14B-HighNoise-Q3_K_S-005.gguf.part"_s, false},
        {high, u"Wan2.2-I2V-A14B-LowNoise-Q3_K_S-006.gguf"_s, false},
        {req({u"*light*noise*"_s}), u"wan22_light_low_noise_v1.safetensors"_s, true},
        {req({u"*light*noise*"_s}), u"wan22_heavy.safetensors"_s, false},
        {req({u"*"_s}), u""_s, true},
        {req({u"a*"_s}), u"A"_s, true},
        {req({u"*.gguf"_s}), u"x.gguf.part"_s, false},
        {req({u"a*b*c"_s}), u"aXbYbZc"_s, true},
        {req({u"a*b*c"_s}), u"aXbYbZcd"_s, false},
        // Only "*" is special: "?" and brackets stand for themselves.
        {req({u"model?.bin"_s}), u"model1.bin"_s, false},
        {req({u"model?.bin"_s}), u"MODEL?.BIN"_s, true},
        {req({u"[ab].bin"_s}), u"a.bin"_s, false},
        {req({u"[ab].bin"_s}), u"[AB].bin"_s, true},
        {req({u"first.bin"_s, u"second*"_s}), u"Second-copy.bin"_s, true},
        {req({}), u"anything"_s, false},
        {req({u"\u00e9t\u00e9.bin"_s}), u"\u00c9T\u00c9.BIN"_s, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(filename_matches(c.requirement, c.name), c.matches);
    }
}
