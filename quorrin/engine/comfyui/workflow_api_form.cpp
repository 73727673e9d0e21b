#include "quorrin/engine/comfyui/workflow_api_form.h"

#include "quorrin/engine/comfyui/comfyui_client.h"
#include "quorrin/engine/core/text.h"

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// Longest chain of reroutes, bypasses and subgraph boundaries followed for one input. Real documents
// need a handful; the limit only stops a malformed document that links in a circle.
constexpr int MAX_RESOLVE_DEPTH = 256;
// Graph levels expanded for one document. A real workflow has a handful of subgraph instances; the limit
// stops a document whose subgraphs contain themselves, or multiply at every level.
constexpr size_t MAX_SCOPES = 4096;
constexpr int MAX_SUBGRAPH_DEPTH = 64;

// Ids become text so that one kind of map key serves numeric and textual ids; the comparison with
// "-10" in resolve_output relies on this.
std::string id_text(const ordered_json &value)
{
    return u8(json_text(value));
}

// Unlike id_text this does not convert: a number or null under the key gives an empty text, just
// as a missing key does.
std::string text_of(const ordered_json &obj, const char *key)
{
    if (!obj.is_object())
        return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or non-integer mode counts as 0, the editor's mode for a node that runs normally.
int mode_of(const ordered_json &node)
{
    auto it = node.find("mode");
    return it != node.end() && it->is_number_integer() ? it->get<int>() : 0;
}

template <size_t N> bool is_one_of(const std::string &type, const char *const (&names)[N])
{
    for (const char *name : names) {
        if (type == name)
            return true;
    }
    return false;
}

bool is_editor_only(const std::string &type)
{
    return is_one_of(type, EDITOR_ONLY_NODE_TYPES);
}

// Returns a reference into obj or to a shared null that outlives every caller, so the result may
// be kept as long as obj itself. Do not pass a temporary.
const ordered_json &member(const ordered_json &obj, const char *key)
{
    static const ordered_json none;
    if (!obj.is_object())
        return none;
    auto it = obj.find(key);
    return it == obj.end() ? none : *it;
}

// The empty array stands in for a missing or wrong value, so callers can loop over the result
// without a test of their own.
const ordered_json &array_member(const ordered_json &obj, const char *key)
{
    static const ordered_json empty = ordered_json::array();
    if (!obj.is_object())
        return empty;
    auto it = obj.find(key);
    return it != obj.end() && it->is_array() ? *it : empty;
}

// Callers test this before they read port["link"]: the port is const, and indexing a const object
// by a key it lacks is undefined behaviour. An unconnected port carries null here.
bool has_link(const ordered_json &port)
{
    if (!port.is_object())
        return false;
    auto it = port.find("link");
    return it != port.end() && !it->is_null();
}

// The name under which a port's value reaches the server: a widget converted to an input keeps its
// widget's name.
std::string port_input_name(const ordered_json &port)
{
    if (auto widget = port.find("widget"); widget != port.end() && widget->is_object()) {
        const std::string name = text_of(*widget, "name");
        if (!name.empty())
            return name;
    }
    return text_of(port, "name");
}

ordered_json wrapped(const ordered_json &value)
{
    // A list would be read as a link [node, slot]; ComfyUI takes literal lists wrapped.
    if (!value.is_array())
        return value;
    // [1, 2] becomes {"__value__": [1, 2]}. Real links are written by emit_node without this step,
    // so they stay plain lists.
    ordered_json out = ordered_json::object();
    out["__value__"] = value;
    return out;
}

// ---- node definitions (GET /object_info)

const ordered_json *spec_options(const ordered_json &spec)
{
    // A spec has the shape [type, {options}], such as ["INT", {"default": 20}]. The options may be
    // left out, which gives null here.
    return spec.is_array() && spec.size() > 1 && spec[1].is_object() ? &spec[1] : nullptr;
}

bool option_true(const ordered_json &spec, const char *key)
{
    const ordered_json *options = spec_options(spec);
    if (!options)
        return false;
    auto it = options->find(key);
    // Only a JSON true counts; 1 or "true" does not switch an option on.
    return it != options->end() && it->is_boolean() && it->get<bool>();
}

// Also applied to the declared input types of a subgraph. Connection types such as "MODEL" fall
// through to false, as they have no value of their own.
bool is_widget_type(const ordered_json &type)
{
    if (type.is_array())
        return true; // a combo's list of choices
    if (!type.is_string())
        return false;
    const std::string &name = type.get_ref<const std::string &>();
    return name == "INT" || name == "FLOAT" || name == "STRING" || name == "BOOLEAN" || name == "COMBO";
}

bool is_widget_spec(const ordered_json &spec)
{
    // An input with forceInput is shown as a socket only and takes no place in the widget values;
    // counting it would shift every value after it.
    return spec.is_array() && !spec.empty() && is_widget_type(spec[0]) && !option_true(spec, "forceInput");
}

// The editor adds a "control after generate" value after seed inputs, and the upload button's value after
// an image chooser; both take a place in the widget values without being inputs.
int extra_widget_values(const std::string &name, const ordered_json &spec)
{
    int extra = 0;
    // Reads spec[0] unchecked, so the spec must have passed is_widget_spec first. A seed is
    // recognised by its name even when the option is not set.
    const bool integer = spec[0].is_string() && spec[0].get_ref<const std::string &>() == "INT";
    if (integer && (option_true(spec, "control_after_generate") || name == "seed" || name == "noise_seed"))
        ++extra;
    if (option_true(spec, "image_upload"))
        ++extra;
    return extra;
}

// (name, spec) of the definition's inputs in widget order: required, then optional.
std::vector<std::pair<std::string, const ordered_json *>> ordered_inputs(const ordered_json &definition)
{
    // The result points into definition and is valid only while that lives.
    std::vector<std::pair<std::string, const ordered_json *>> out;
    const ordered_json *input =
        definition.contains("input") && definition["input"].is_object() ? &definition["input"] : nullptr;
    if (!input)
        return out;
    const auto spec_of = [&](const char *group, const std::string &name) -> const ordered_json * {
        auto g = input->find(group);
        if (g == input->end() || !g->is_object())
            return nullptr;
        auto s = g->find(name);
        return s == g->end() ? nullptr : &*s;
    };
    // This may be a temporary copy, which is fine because only names are taken from it; the spec
    // pointers come from input, inside the definition itself.
    const ordered_json &order = definition.contains("input_order") ? definition["input_order"] : ordered_json();
    // The choice is made per group: one with a listed order follows that list, and names in it
    // without a spec are passed over. A group without one uses the order in which its keys appear
    // in the JSON.
    for (const char *group : {"required", "optional"}) {
        if (order.is_object() && order.contains(group) && order[group].is_array()) {
            for (const ordered_json &name : order[group]) {
                if (!name.is_string())
                    continue;
                if (const ordered_json *spec = spec_of(group, name.get<std::string>()))
                    out.emplace_back(name.get<std::string>(), spec);
            }
        } else if (auto g = input->find(group); g != input->end() && g->is_object()) {
            for (const auto &item : g->items())
                out.emplace_back(item.key(), &item.value());
        }
    }
    return out;
}

// ---- widget values

bool is_definition_input(const ordered_json &definition, const std::string &name)
{
    const ordered_json &input = member(definition, "input");
    for (const char *group : {"required", "optional"}) {
        const ordered_json &specs = member(input, group);
        if (specs.is_object() && specs.contains(name))
            return true;
    }
    return false;
}

// The object form (saved by packs such as VideoHelperSuite) names every widget. Names the definition does
// not list are widgets the pack's editor script adds (a video format's options) and are sent too; objects
// among them are preview state the editor keeps out of what it queues.
void map_named_values(const ordered_json &values, const ordered_json &definition, ordered_json &inputs)
{
    for (const auto &[name, spec] : ordered_inputs(definition)) {
        if (!is_widget_spec(*spec))
            continue;
        if (auto it = values.find(name); it != values.end())
            inputs[name] = wrapped(*it);
    }
    for (const auto &item : values.items()) {
        if (!item.value().is_object() && !is_definition_input(definition, item.key()))
            inputs[item.key()] = wrapped(item.value());
    }
}

// The widgets of the chosen entry of a format chooser that lists them in its "formats" option
// (VideoHelperSuite's video formats: pixel format, quality, ...); the editor shows them right after it.
const ordered_json &format_widgets(const ordered_json &spec, const ordered_json &chosen)
{
    static const ordered_json none = ordered_json::array();
    const ordered_json *options = spec_options(spec);
    if (!options || !chosen.is_string())
        return none;
    const ordered_json &widgets = member(member(*options, "formats"), chosen.get_ref<const std::string &>().c_str());
    return widgets.is_array() ? widgets : none;
}

// The list form, by position: the definition's widgets in input order, each followed by the editor's extra
// values and a format chooser by its format's widgets. Returns how many values the widgets account for.
size_t map_positional_values(const ordered_json &values, const ordered_json &definition, ordered_json &inputs)
{
    size_t index = 0;
    for (const auto &[name, spec] : ordered_inputs(definition)) {
        if (!is_widget_spec(*spec))
            continue;
        if (index >= values.size())
            break;
        const ordered_json &value = values[index];
        inputs[name] = wrapped(value);
        index += 1 + size_t(extra_widget_values(name, *spec));
        for (const ordered_json &widget : format_widgets(*spec, value)) {
            if (index < values.size() && widget.is_array() && !widget.empty() && widget[0].is_string())
                inputs[widget[0].get<std::string>()] = wrapped(values[index]);
            ++index;
        }
    }
    return std::min(index, values.size());
}

// rgthree's Power Lora Loader saves [divider, header, one object per LoRA row, divider, add button]. Its
// editor script sends the header, the rows as "lora_1", "lora_2", ... in order (the node takes any input
// named lora_*) and the button's value; a row's second strength only when the node shows separate model
// and clip strengths (1 when unset).
void map_power_lora_rows(const ordered_json &node, const ordered_json &values, size_t first, ordered_json &inputs)
{
    const bool separate = text_of(member(node, "properties"), "Show Strengths") == "Separate Model & Clip";
    int row = 0;
    for (size_t i = first; i < values.size(); ++i) {
        const ordered_json &value = values[i];
        if (value.is_object() && value.contains("lora")) {
            ordered_json lora = value;
            if (!separate)
                lora.erase("strengthTwo");
            else if (!lora.contains("strengthTwo") || lora["strengthTwo"].is_null())
                lora["strengthTwo"] = 1;
            inputs["lora_" + std::to_string(++row)] = std::move(lora);
        } else if (value.is_object() && text_of(value, "type") == "PowerLoraLoaderHeaderWidget") {
            inputs["PowerLoraLoaderHeaderWidget"] = value;
        } else if (value.is_string() && i + 1 == values.size()) {
            inputs["\xe2\x9e\x95 Add Lora"] = value; // U+2795 HEAVY PLUS SIGN, as the pack names its button
        }
    }
}

// List-form values past the definition's widgets belong to widgets a node pack's editor script adds. Text
// and numbers there are what a node displays (a caption, a size readout) and the server has no use for; an
// object is a setting the pack sends under a name the document does not record, so the node cannot be
// queued as the editor would queue it.
void map_pack_widgets(const ordered_json &node, const std::string &type, const std::string &id,
                      const ordered_json &values, size_t claimed, ordered_json &inputs)
{
    if (type == POWER_LORA_LOADER_TYPE) {
        map_power_lora_rows(node, values, claimed, inputs);
        return;
    }
    for (size_t i = claimed; i < values.size(); ++i) {
        if (values[i].is_object() && !values[i].empty()) {
            throw ComfyUIError(u"Node %1 (%2) has widgets its node pack adds in the editor, whose names the "
                               u"workflow does not record; it cannot be converted."_s.arg(qs(id), qs(type)));
        }
    }
}

// ---- graph

struct LinkInfo {
    // The id as written in the same graph level, without the scope's prefix.
    std::string origin;
    int origin_slot = 0;
    std::string type;
};

// What a traced input comes down to. Link uses node and slot, Value uses value, and None means
// that nothing usable feeds the input.
struct Source {
    enum class Kind { None, Link, Value };
    Kind kind = Kind::None;
    std::string node;
    int slot = 0;
    ordered_json value;
};

// One graph level: the top-level document, or one subgraph instance's inner graph.
struct Scope {
    const Scope *parent = nullptr;
    const ordered_json *instance = nullptr;   // the instance node, in parent
    const ordered_json *definition = nullptr; // the subgraph the instance uses
    std::string prefix;                       // "" at top level, "<instance id>:" inside
    int depth = 0;                            // 0 at top level
    std::vector<const ordered_json *> nodes;  // document order
    std::map<std::string, const ordered_json *> by_id;
    std::map<std::string, LinkInfo> links; // by link id
};

[[noreturn]] void malformed_link(const std::string &id, const QString &what)
{
    throw WorkflowFormatError(u"link %1 is malformed (%2)."_s.arg(qs(id), what));
}

// The link rows of one graph level: [id, origin id, origin slot, target id, target slot, type] in the
// saved form, or objects with those fields (subgraphs, newer editors). A row the conversion would have
// to guess about is refused rather than read with defaults.
void read_links(const ordered_json &links, std::map<std::string, LinkInfo> &out)
{
    if (!links.is_array())
        return;
    for (size_t i = 0; i < links.size(); ++i) {
        const ordered_json &link = links[i];
        const std::string position = "at position " + std::to_string(i + 1);
        if (link.is_array()) {
            const std::string id = link.empty() || link[0].is_null() ? position : id_text(link[0]);
            if (link.size() < 6)
                malformed_link(id, u"it has %1 of its 6 entries"_s.arg(link.size()));
            if (!link[2].is_number_integer())
                malformed_link(id, u"its origin slot is not a whole number"_s);
            if (!link[5].is_string())
                malformed_link(id, u"its type is not text"_s);
            out[id_text(link[0])] = LinkInfo{id_text(link[1]), link[2].get<int>(), link[5].get<std::string>()};
        } else if (link.is_object()) {
            if (!link.contains("id") || link["id"].is_null())
                malformed_link(position, u"it has no id"_s);
            const std::string id = id_text(link["id"]);
            if (!link.contains("origin_id"))
                malformed_link(id, u"it has no origin_id"_s);
            const ordered_json slot = link.value("origin_slot", ordered_json(0));
            if (!slot.is_number_integer())
                malformed_link(id, u"its origin_slot is not a whole number"_s);
            if (!link.contains("type"))
                malformed_link(id, u"it has no type"_s);
            if (!link["type"].is_string())
                malformed_link(id, u"its type is not text"_s);
            out[id] = LinkInfo{id_text(link["origin_id"]), slot.get<int>(), link["type"].get<std::string>()};
        } else {
            malformed_link(position, u"it is neither a list nor an object"_s);
        }
    }
}

class Converter {
public:
    Converter(const ordered_json &doc, const ordered_json &object_info) : m_doc(doc), m_info(object_info)
    {
        if (doc.contains("definitions") && doc["definitions"].is_object()) {
            // Indexed by id because an instance node carries the id of its subgraph as its type.
            // Subgraphs without an id are left out, so a node without a type can never be taken
            // for an instance.
            for (const ordered_json &subgraph : array_member(doc["definitions"], "subgraphs")) {
                const std::string id = text_of(subgraph, "id");
                if (!id.empty())
                    m_subgraphs[id] = &subgraph;
            }
        }
    }

    ordered_json convert()
    {
        const Scope &top = make_scope(nullptr, nullptr, nullptr, {}, array_member(m_doc, "nodes"),
                                      m_doc.contains("links") ? m_doc["links"] : ordered_json());
        emit_scope(top);
        return std::move(m_out);
    }

private:
    const Scope &make_scope(const Scope *parent, const ordered_json *instance, const ordered_json *definition,
                            std::string prefix, const ordered_json &nodes, const ordered_json &links)
    {
        if (m_scopes.size() >= MAX_SCOPES) {
            throw WorkflowFormatError(u"its subgraphs nest too deep or too often to be expanded (more than %1 graph "
                                      u"levels; does a subgraph contain itself?)."_s.arg(MAX_SCOPES));
        }
        if (parent && parent->depth + 1 > MAX_SUBGRAPH_DEPTH) {
            throw WorkflowFormatError(
                u"subgraph %1 is nested more than %2 levels deep (does it contain itself?)."_s.arg(
                    qs(text_of(*instance, "type")), QString::number(MAX_SUBGRAPH_DEPTH)));
        }
        Scope &scope = m_scopes.emplace_back();
        scope.depth = parent ? parent->depth + 1 : 0;
        scope.parent = parent;
        scope.instance = instance;
        scope.definition = definition;
        scope.prefix = std::move(prefix);
        for (const ordered_json &node : nodes) {
            if (!node.is_object())
                continue;
            scope.nodes.push_back(&node);
            scope.by_id[id_text(member(node, "id"))] = &node;
        }
        read_links(links, scope.links);
        return scope;
    }

    const ordered_json *subgraph_of(const ordered_json &node) const
    {
        auto it = m_subgraphs.find(text_of(node, "type"));
        return it == m_subgraphs.end() ? nullptr : it->second;
    }

    // The inner graph of an instance, built once per instance.
    const Scope &inner_scope(const Scope &outer, const ordered_json &instance, const ordered_json &definition)
    {
        // Node 3 inside instance 12, itself inside instance 5, gets the prefix "5:12:" and so the
        // id "5:12:3". Two instances of one subgraph stay apart this way, in the output and in
        // this cache.
        const std::string prefix = outer.prefix + id_text(member(instance, "id")) + ":";
        if (auto it = m_inner.find(prefix); it != m_inner.end())
            return *it->second;
        const Scope &scope = make_scope(&outer, &instance, &definition, prefix, array_member(definition, "nodes"),
                                        definition.contains("links") ? definition["links"] : ordered_json());
        m_inner[prefix] = &scope;
        return scope;
    }

    // Tracing alternates between this and resolve_output, and each step passes on a higher depth.
    // Past the limit the input counts as having no source, so a circle of links ends quietly.
    Source resolve_link(const Scope &scope, const ordered_json &link_id, int depth)
    {
        if (link_id.is_null() || depth > MAX_RESOLVE_DEPTH)
            return {};
        auto it = scope.links.find(id_text(link_id));
        if (it == scope.links.end())
            return {};
        return resolve_output(scope, it->second.origin, it->second.origin_slot, it->second.type, depth + 1);
    }

    // What feeds the instance's input `slot` of a subgraph: the instance's own link, else the value of
    // the promoted widget on the instance.
    Source resolve_subgraph_input(const Scope &scope, int slot, int depth)
    {
        const ordered_json &inputs = array_member(*scope.definition, "inputs");
        if (slot < 0 || size_t(slot) >= inputs.size() || !scope.parent)
            return {};
        const ordered_json &input = inputs[size_t(slot)];
        const std::string name = text_of(input, "name");
        // The port is matched by name, not by slot, and its link belongs to the parent's links, so
        // tracing goes on there. Once a link is found its result is final, even None; the promoted
        // widget is not tried.
        for (const ordered_json &port : array_member(*scope.instance, "inputs")) {
            if (port.is_object() && text_of(port, "name") == name && has_link(port))
                return resolve_link(*scope.parent, port["link"], depth + 1);
        }
        if (!is_widget_type(member(input, "type")))
            return {};
        const ordered_json &values =
            scope.instance->contains("widgets_values") ? (*scope.instance)["widgets_values"] : ordered_json();
        // Values kept by name are looked up directly and need no counting.
        if (values.is_object()) {
            if (auto it = values.find(name); it != values.end())
                return {.kind = Source::Kind::Value, .value = *it};
            return {};
        }
        // Position among the widget inputs only. With inputs MODEL, INT, INT and slot 2, the loop
        // counts one widget before it, so values[1] is taken.
        size_t index = 0;
        for (int i = 0; i < slot; ++i) {
            if (is_widget_type(member(inputs[size_t(i)], "type")))
                ++index;
        }
        if (values.is_array() && index < values.size())
            return {.kind = Source::Kind::Value, .value = values[index]};
        return {};
    }

    Source resolve_output(const Scope &scope, const std::string &origin, int slot, const std::string &link_type,
                          int depth)
    {
        if (depth > MAX_RESOLVE_DEPTH)
            return {};
        if (scope.definition && origin == "-10")
            return resolve_subgraph_input(scope, slot, depth);
        auto found = scope.by_id.find(origin);
        if (found == scope.by_id.end())
            return {};
        const ordered_json &node = *found->second;
        const std::string type = text_of(node, "type");
        const int mode = mode_of(node);
        if (mode == NODE_MODE_MUTED)
            return {};
        if (mode == NODE_MODE_BYPASSED) {
            // The bypassed node hands on its first linked input of the output's type.
            std::string wanted = link_type;
            const ordered_json &outputs = array_member(node, "outputs");
            if (slot >= 0 && size_t(slot) < outputs.size() && !text_of(outputs[size_t(slot)], "type").empty())
                wanted = text_of(outputs[size_t(slot)], "type");
            for (const ordered_json &port : array_member(node, "inputs")) {
                if (has_link(port) && text_of(port, "type") == wanted)
                    return resolve_link(scope, port["link"], depth + 1);
            }
            return {};
        }
        if (is_one_of(type, REROUTE_NODE_TYPES)) {
            for (const ordered_json &port : array_member(node, "inputs")) {
                if (has_link(port))
                    return resolve_link(scope, port["link"], depth + 1);
            }
            return {};
        }
        if (type == "PrimitiveNode") {
            const ordered_json &values = array_member(node, "widgets_values");
            if (values.empty())
                return {};
            return {.kind = Source::Kind::Value, .value = values[0]};
        }
        if (is_editor_only(type))
            return {};
        if (const ordered_json *definition = subgraph_of(node)) {
            const ordered_json &outputs = array_member(*definition, "outputs");
            if (slot < 0 || size_t(slot) >= outputs.size())
                return {};
            const Scope &inner = inner_scope(scope, node, *definition);
            for (const ordered_json &link_id : array_member(outputs[size_t(slot)], "linkIds")) {
                auto link = inner.links.find(id_text(link_id));
                if (link != inner.links.end())
                    return resolve_output(inner, link->second.origin, link->second.origin_slot, link->second.type,
                                          depth + 1);
            }
            return {};
        }
        return {.kind = Source::Kind::Link, .node = scope.prefix + origin, .slot = slot};
    }

    // Skips the same nodes that resolve_output passes over or cuts off, so links do not point at
    // nodes left out here. Skipping an instance drops its whole inner graph.
    void emit_scope(const Scope &scope)
    {
        for (const ordered_json *node : scope.nodes) {
            const int mode = mode_of(*node);
            if (mode == NODE_MODE_MUTED || mode == NODE_MODE_BYPASSED)
                continue;
            const std::string type = text_of(*node, "type");
            if (is_editor_only(type))
                continue;
            if (const ordered_json *definition = subgraph_of(*node)) {
                // The instance has no entry of its own; its inner nodes take its place in the
                // output.
                emit_scope(inner_scope(scope, *node, *definition));
                continue;
            }
            emit_node(scope, *node, type);
        }
    }

    void emit_node(const Scope &scope, const ordered_json &node, const std::string &type)
    {
        const std::string id = scope.prefix + id_text(member(node, "id"));
        auto definition = m_info.is_object() ? m_info.find(type) : m_info.end();
        if (!m_info.is_object() || definition == m_info.end() || !definition->is_object())
            throw ComfyUIError(u"ComfyUI does not know the node type %1 (node %2)."_s.arg(qs(type), qs(id)));

        ordered_json inputs = ordered_json::object();
        const ordered_json &values = node.contains("widgets_values") ? node["widgets_values"] : ordered_json();
        if (values.is_object()) {
            map_named_values(values, *definition, inputs);
        } else if (values.is_array()) {
            const size_t claimed = map_positional_values(values, *definition, inputs);
            map_pack_widgets(node, type, id, values, claimed, inputs);
        }

        for (const ordered_json &port : array_member(node, "inputs")) {
            if (!has_link(port))
                continue;
            const std::string name = port_input_name(port);
            if (name.empty())
                continue;
            const Source source = resolve_link(scope, port["link"], 0);
            switch (source.kind) {
            case Source::Kind::Link:
                inputs[name] = ordered_json::array({source.node, source.slot});
                break;
            case Source::Kind::Value:
                inputs[name] = wrapped(source.value);
                break;
            case Source::Kind::None:
                inputs.erase(name);
                break;
            }
        }

        std::string title = text_of(node, "title");
        if (title.empty())
            title = text_of(*definition, "display_name");
        if (title.empty())
            title = type;
        ordered_json api = ordered_json::object();
        api["inputs"] = std::move(inputs);
        api["class_type"] = type;
        api["_meta"] = ordered_json::object();
        api["_meta"]["title"] = title;
        m_out[id] = std::move(api);
    }

    const ordered_json &m_doc;
    const ordered_json &m_info;
    std::map<std::string, const ordered_json *> m_subgraphs;
    std::deque<Scope> m_scopes; // stable addresses: scopes point at their parents
    std::map<std::string, const Scope *> m_inner;
    // Starts as an object so that a graph with no active nodes gives {} and not null.
    ordered_json m_out = ordered_json::object();
};

} // namespace

bool is_editor_workflow(const ordered_json &doc)
{
    // An empty node list still counts as an editor document.
    return doc.is_object() && doc.contains("nodes") && doc["nodes"].is_array();
}

ordered_json editor_to_api_workflow(const ordered_json &editor_doc, const ordered_json &object_info)
{
    // A document that is not in editor form, including one already in API form, gives an empty
    // object and is not handed back, so callers should test with is_editor_workflow first.
    if (!is_editor_workflow(editor_doc))
        return ordered_json::object();
    return Converter(editor_doc, object_info).convert();
}

} // namespace quorrin
