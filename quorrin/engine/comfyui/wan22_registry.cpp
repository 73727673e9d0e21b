/*
 * Builds the table of WAN 2.2 models and the ComfyUI resources they need, from data compiled into
 * the program plus an optional JSON file laid over it. load_registry merges the two as JSON first
 * and converts the merged entries to typed records afterwards, so built-in and hand-edited entries
 * pass through the same tolerant readers. A field of the wrong kind thus costs that field, not the
 * whole load. No state is kept between calls: a load builds its data anew. filename_matches and
 * model_choice_text work on finished records.
 */
#include "quorrin/engine/comfyui/wan22_registry.h"

#include "quorrin/engine/core/numbers.h"

#include "quorrin/engine/core/resources.h"
#include "quorrin/engine/core/text.h"

#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// U+2014 between blanks, spelled as UTF-8 bytes so the source compiles the same under any code page.
#define QRN_EM_DASH " \xE2\x80\x94 "

// Writes a requirement under the same keys that requirements_of reads back; a key renamed here
// must be renamed there too, or the reader silently uses its default.
ordered_json requirement(const char *id, const char *category, std::initializer_list<const char *> filenames)
{
    // Starting from an explicit array keeps the value an array for zero or one name as well;
    // texts_of drops anything that is not an array.
    ordered_json names = ordered_json::array();
    for (const char *name : filenames)
        names.push_back(name);
    // Each inner pair begins with a string, which is what makes the JSON library build an object
    // here instead of an array of arrays.
    return ordered_json{{"id", id},
                        {"category", category},
                        {"filenames", names},
                        {"required", true},
                        {"size_min_bytes", 0},
                        {"sha256", ""},
                        {"alternative_categories", ordered_json::array()}};
}

// The node names for width and frame rate are fixed here, so a built-in profile whose workflow
// sets them on other nodes needs new parameters.
ordered_json profile(const char *id, const char *display_name, std::initializer_list<const char *> nodes)
{
    ordered_json required = ordered_json::array();
    for (const char *node : nodes)
        required.push_back(node);
    return ordered_json{{"id", id},
                        {"display_name", display_name},
                        {"required_nodes", required},
                        {"width_node", "WanImageToVideo"},
                        {"fps_node", "CreateVideo"},
                        {"supports_i2v", true}};
}

// The scalar fields of a built-in model, kept apart from its lists. The pointers are not owned;
// the rows below point at string literals, which live as long as the program.
struct ModelRow {
    const char *id;
    const char *display_name;
    const char *task;
    const char *precision;
    const char *quantization;
    const char *workflow_profile_id;
    int recommended_vram_gb;
    const char *notes;
};

// The lists are taken by value so that the temporaries built by the caller can be moved into the
// result. They must already be JSON arrays, since the readers treat any other kind as an empty
// list.
ordered_json model(const ModelRow &row, ordered_json model_requirements, ordered_json dependencies,
                   ordered_json lora_patterns = ordered_json::array())
{
    return ordered_json{{"id", row.id},
                        {"display_name", row.display_name},
                        {"family", "wan2.2"},
                        {"task", row.task},
                        {"precision", row.precision},
                        {"quantization", row.quantization},
                        {"model_requirements", std::move(model_requirements)},
                        {"dependencies", std::move(dependencies)},
                        {"compatible_lora_patterns", std::move(lora_patterns)},
                        {"workflow_profile_id", row.workflow_profile_id},
                        {"recommended_vram_gb", row.recommended_vram_gb},
                        {"notes", row.notes}};
}

// ---- Tolerant readers: a field of the wrong kind falls back to its default.

bool flag_of(const ordered_json &object, const char *key, bool def)
{
    // A missing key and an explicit null both mean "not stated" and give def; every other value
    // decides the flag itself, even an empty text, which reads as false.
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return def;
    const ordered_json &v = *it;
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0.0;
    if (v.is_string()) {
        // A hand-edited file may spell a flag as text; "false" must not read as true.
        const QString t = qs(v.get_ref<const std::string &>()).trimmed().toLower();
        return !(t.isEmpty() || t == u"false"_s || t == u"0"_s || t == u"no"_s || t == u"off"_s);
    }
    // Only arrays and objects normally get this far: an empty one is false, a filled one true.
    return !v.empty();
}

// No range check is made on the result, so a caller that narrows it or needs a positive count has
// to test it, as model_profile_from does.
qint64 count_of(const ordered_json &object, const char *key)
{
    // Counts in a hand-edited registry may be fractions, texts or flags; anything else counts as 0.
    constexpr NumberTolerance tolerance{
        .text = true, .booleans = true, .fractions = NumberTolerance::Fractions::Truncate};
    auto it = object.find(key);
    return it == object.end() ? 0 : json_whole_number(*it, tolerance).value_or(0);
}

// A lone text instead of a list gives an empty result; it is not taken as a list of one.
QStringList texts_of(const ordered_json &object, const char *key)
{
    QStringList out;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array())
        return out;
    for (const ordered_json &item : *it) {
        if (item.is_null())
            continue;
        // An item that is not text is kept as its JSON spelling, so the number 22 becomes the text
        // "22".
        const QString text = item.is_string() ? qs(item.get_ref<const std::string &>()) : qs(item.dump());
        if (!text.isEmpty())
            out << text;
    }
    return out;
}

// The empty result doubles as the sign for "not a usable entry": merging and loading both skip on
// it, so they need no separate test for non-objects.
QString entry_id(const ordered_json &entry)
{
    return entry.is_object() ? json_text_field(entry, "id") : QString();
}

// Keeps the order of the list. Items that are not objects are dropped, but an object without an id
// stays, unlike a model or profile entry.
std::vector<ResourceRequirement> requirements_of(const ordered_json &object, const char *key)
{
    std::vector<ResourceRequirement> out;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array())
        return out;
    for (const ordered_json &item : *it) {
        if (!item.is_object())
            continue;
        ResourceRequirement r;
        r.id = json_text_field(item, "id");
        r.category = json_text_field(item, "category");
        r.filenames = texts_of(item, "filenames");
        r.required = flag_of(item, "required", true);
        r.size_min_bytes = count_of(item, "size_min_bytes");
        // The built-in requirements do not write this key, so they read as 0, size not known; only
        // a registry file can supply it.
        r.size_bytes = count_of(item, "size_bytes");
        r.sha256 = json_text_field(item, "sha256");
        r.alternative_categories = texts_of(item, "alternative_categories");
        out.push_back(std::move(r));
    }
    return out;
}

// Expects an entry whose id was already found non-empty; the id also serves as the display name
// when none is given.
WorkflowProfile workflow_profile_from(const ordered_json &entry)
{
    WorkflowProfile p;
    p.id = entry_id(entry);
    p.display_name = json_text_field(entry, "display_name", p.id);
    p.required_nodes = texts_of(entry, "required_nodes");
    p.width_node = json_text_field(entry, "width_node");
    p.fps_node = json_text_field(entry, "fps_node");
    p.supports_i2v = flag_of(entry, "supports_i2v", true);
    return p;
}

ModelProfile model_profile_from(const ordered_json &entry)
{
    ModelProfile m;
    m.id = entry_id(entry);
    m.display_name = json_text_field(entry, "display_name", m.id);
    m.family = json_text_field(entry, "family", u"wan2.2"_s);
    m.task = json_text_field(entry, "task");
    m.precision = json_text_field(entry, "precision");
    m.quantization = json_text_field(entry, "quantization");
    m.model_requirements = requirements_of(entry, "model_requirements");
    m.dependencies = requirements_of(entry, "dependencies");
    m.compatible_lora_patterns = texts_of(entry, "compatible_lora_patterns");
    m.workflow_profile_id = json_text_field(entry, "workflow_profile_id");
    // The range test comes before the cast, so a huge count cannot be cut down to a wrong int.
    // 99999 is kept, while 100000 and negative counts become 0.
    const qint64 vram = count_of(entry, "recommended_vram_gb");
    m.recommended_vram_gb = (vram > 0 && vram < 100000) ? int(vram) : 0;
    m.notes = json_text_field(entry, "notes");
    return m;
}

// Merges the file's array into the built-in one: same id replaces whole, in place; new ids are appended.
void merge_entries(ordered_json &built_in, const ordered_json &from_file)
{
    // A section of the wrong kind leaves the built-in entries untouched.
    if (!from_file.is_array())
        return;
    for (const ordered_json &entry : from_file) {
        const QString id = entry_id(entry);
        if (id.isEmpty())
            continue;
        bool replaced = false;
        for (ordered_json &existing : built_in) {
            // The whole entry is replaced, not field by field. A file entry that repeats a
            // built-in id with just a new display name therefore loses the built-in
            // model_requirements, which then read as empty.
            if (entry_id(existing) == id) {
                existing = entry;
                replaced = true;
                break;
            }
        }
        // Since appended entries join the array being searched, a second file entry with the same
        // new id replaces the first, and ids stay unique.
        if (!replaced)
            built_in.push_back(entry);
    }
}

// Pattern match where only '*' is special; both texts are already case-folded.
bool wildcard_match(const QString &pattern, const QString &name)
{
    // Greedy matching with one point of return: star is the latest '*' and resume the place in
    // name where the text after it was last tried. For "a*bc" against "abbc", "bc" is tried at 1,
    // fails at the second b, is tried again at 2 and matches.
    qsizetype p = 0, n = 0;
    qsizetype star = -1, resume = 0;
    while (n < name.size()) {
        // The '*' test has to precede the plain comparison, or a name that itself contains '*'
        // would use up the wildcard as an ordinary character.
        if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star >= 0) {
            // Lets the latest '*' swallow one more character and tries again. Going back to
            // earlier stars is not needed, because the latest one can absorb whatever they could.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // The name is used up, so whatever is left of the pattern may only be stars, which match
    // nothing at all.
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

} // namespace

QString registry_path()
{
    // The path is put together without checking that the file exists; load_registry does that.
    return ResourceLocator().comfyui_assets_dir() + u"/registry/wan22-model-registry.json"_s;
}

ordered_json default_registry_data()
{
    // The id repeats the text of DEFAULT_WAN22_MODEL_ID as a separate literal, so the two must be
    // changed together.
    const ModelRow preferred{
        "qrn-wan22-i2v-a14b-q3ks",
        "QRN preferred WAN 2.2 I2V A14B Q3_K_S",
        "i2v",
        "GGUF",
        "Q3_K_S",
        "qrn-a14b-gguf-i2v",
        16,
        "The current QRN reference profile. It requires the ComfyUI-GGUF, Dynamic Prompts, and Custom Scripts node "
        "packages used by the bundled workflow. Long 1080x768 runs require offload/block swapping and adequate "
        "system RAM."};
    // This model is a single diffusion file, so its requirement list below has one entry where the
    // A14B models have a high and a low one.
    const ModelRow ti2v{"wan22-ti2v-5b-fp16",
                        "WAN 2.2 TI2V 5B FP16",
                        "ti2v",
                        "FP16",
                        "",
                        "comfy-native-wan22-i2v",
                        16,
                        "Official unified text/image-to-video model. Avoid treating an A14B LoRA as automatically "
                        "compatible."};
    const ModelRow fp8{"wan22-i2v-a14b-fp8",
                       "WAN 2.2 I2V A14B FP8",
                       "i2v",
                       "FP8 scaled",
                       "",
                       "comfy-native-wan22-i2v",
                       24,
                       "Official two-expert I2V model. Lower VRAM configurations require verified offload/quantized "
                       "workflows."};

    // A model names its profile by id, and load_registry does not check that the profile exists,
    // so these ids must agree with the workflow_profile_id of the rows above.
    ordered_json profiles = ordered_json::array();
    profiles.push_back(profile("qrn-a14b-gguf-i2v", "QRN WAN 2.2 A14B GGUF Image-to-Video",
                               {"WanImageToVideo", "UnetLoaderGGUF", "KSamplerAdvanced", "CreateVideo"}));
    profiles.push_back(profile("comfy-native-wan22-i2v", "ComfyUI native WAN 2.2 Image-to-Video",
                               {"WanImageToVideo", "LoadDiffusionModel", "CreateVideo"}));

    // Every list is built with ordered_json::array: a braced list of one element passed as a JSON
    // value is that element for some compilers and a one-element array for others.
    ordered_json models = ordered_json::array();
    // First in the array means first when the registry is iterated, and a file entry with this id
    // keeps the place. The dash is a macro because it must join the neighbouring literals at
    // compile time.
    models.push_back(model(
        preferred,
        ordered_json::array({requirement("high", "diffusion_models", {"Wan2.2-I2V-A14B-HighNoise-Q3_K_S-005.gguf"}),
                             requirement("low", "diffusion_models", {"Wan2.2-I2V-A14B-LowNoise-Q3_K_S-006.gguf"})}),
        ordered_json::array({requirement("vae", "vae", {"wan_2.1_vae.safetensors"}),
                             requirement("text_encoder", "text_encoders", {"umt5_xxl_fp8_e4m3fn_scaled.safetensors"}),
                             requirement("UnetLoaderGGUF" QRN_EM_DASH "ComfyUI-GGUF", "custom_nodes", {"ComfyUI-GGUF"}),
                             requirement("DPRandomGenerator" QRN_EM_DASH "ComfyUI-DynamicPrompts", "custom_nodes",
                                         {"ComfyUI-DynamicPrompts", "comfyui-dynamicprompts"}),
                             requirement("PlaySound" QRN_EM_DASH "ComfyUI-Custom-Scripts", "custom_nodes",
                                         {"ComfyUI-Custom-Scripts", "comfyui-custom-scripts"})}),
        ordered_json::array({"*wan*22*", "*light*noise*"})));
    // The VAE differs from the one the two A14B models use; the text encoder is the same for all
    // three.
    models.push_back(model(
        ti2v, ordered_json::array({requirement("model", "diffusion_models", {"wan2.2_ti2v_5B_fp16.safetensors"})}),
        ordered_json::array(
            {requirement("vae", "vae", {"wan2.2_vae.safetensors"}),
             requirement("text_encoder", "text_encoders", {"umt5_xxl_fp8_e4m3fn_scaled.safetensors"})})));
    models.push_back(
        model(fp8,
              ordered_json::array(
                  {requirement("high", "diffusion_models", {"wan2.2_i2v_high_noise_14B_fp8_scaled.safetensors"}),
                   requirement("low", "diffusion_models", {"wan2.2_i2v_low_noise_14B_fp8_scaled.safetensors"})}),
              ordered_json::array(
                  {requirement("vae", "vae", {"wan_2.1_vae.safetensors"}),
                   requirement("text_encoder", "text_encoders", {"umt5_xxl_fp8_e4m3fn_scaled.safetensors"})})));

    // Written from the same constant load_registry compares a file against, so data saved from
    // here is accepted by the same build.
    return ordered_json{{"schema_version", REGISTRY_VERSION}, {"workflow_profiles", profiles}, {"models", models}};
}

#undef QRN_EM_DASH

Wan22Registry load_registry(const std::optional<QString> &path)
{
    ordered_json data = default_registry_data();
    // A path passed in is used alone: when it names no file, the default location is not tried and
    // the built-in data stands.
    const QString file = path ? *path : registry_path();
    if (QFileInfo(file).isFile()) {
        const std::optional<ordered_json> doc = read_json_file(file);
        if (doc && doc->is_object()) {
            auto version = doc->find("schema_version");
            // Compared as double so that 1.0 passes while 1.5 is refused; a conversion to int
            // would turn 1.5 into 1. A version written as text is refused.
            if (version != doc->end() && version->is_number() && version->get<double>() == double(REGISTRY_VERSION)) {
                // The two sections are independent, so a file may hold either one and leave the
                // other as built in.
                if (auto it = doc->find("workflow_profiles"); it != doc->end())
                    merge_entries(data["workflow_profiles"], *it);
                if (auto it = doc->find("models"); it != doc->end())
                    merge_entries(data["models"], *it);
            }
        }
    }

    Wan22Registry registry;
    // Profiles and models are converted only now, after merging, so a replaced built-in entry
    // never becomes a record.
    for (const ordered_json &entry : data["workflow_profiles"]) {
        if (!entry_id(entry).isEmpty())
            registry.workflow_profiles.insert(workflow_profile_from(entry));
    }
    for (const ordered_json &entry : data["models"]) {
        if (!entry_id(entry).isEmpty())
            registry.models.insert(model_profile_from(entry));
    }
    return registry;
}

bool filename_matches(const ResourceRequirement &requirement, const QString &filename)
{
    // Case folding has to be applied to both sides, because wildcard_match compares characters
    // exactly. With no patterns the answer is false.
    const QString name = filename.toCaseFolded();
    for (const QString &pattern : requirement.filenames) {
        const QString folded = pattern.toCaseFolded();
        // The pattern must cover the whole name: "wan*.gguf" accepts "WAN-high.gguf" but not
        // "my-wan.gguf".
        if (folded == name || wildcard_match(folded, name))
            return true;
    }
    return false;
}

QString model_choice_text(const ModelProfile &model)
{
    // For the preferred built-in model this gives "QRN preferred WAN 2.2 I2V A14B Q3_K_S · GGUF ·
    // Q3_K_S · 16 GB".
    const QString dot = u" \u00b7 "_s;
    QString text = model.display_name + dot + model.precision;
    if (!model.quantization.isEmpty())
        text += dot + model.quantization;
    return text + dot + QString::number(model.recommended_vram_gb) + u" GB"_s;
}

} // namespace quorrin
