/*
 * Turns server settings into a list of base URLs, boils workflows down to two sets of names, and
 * judges a server's JSON answers against them. WorkflowNeeds::add fills the sets from either
 * workflow form, and server_unfit_reason then compares them with what one server reports.
 * prompt_state stands apart and classifies a prompt from its history and queue answers. Nothing
 * here contacts a server: callers pass in answers already fetched, and JSON of an unexpected shape
 * is mostly skipped rather than reported.
 */
#include "quorrin/engine/scenarios/scenario_servers.h"

#include "quorrin/engine/comfyui/comfyui_client.h"
#include "quorrin/engine/comfyui/workflow_api_form.h"
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/text.h"

#include <algorithm>
#include <cctype>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

QString normal_url(const QString &url)
{
    QString out = url.trimmed();
    while (out.endsWith(u'/'))
        out.chop(1);
    return out;
}

// Only the copy is lowered, so "Base.SafeTensors" matches while the caller keeps the original
// case. The lambda takes unsigned char because std::tolower is undefined for negative values,
// which UTF-8 bytes can be where char is signed.
bool names_model_file(const std::string &text)
{
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return std::any_of(std::begin(MODEL_FILE_EXTENSIONS), std::end(MODEL_FILE_EXTENSIONS),
                       [&](const char *extension) { return lower.ends_with(extension); });
}

std::string slash_path(std::string text)
{
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Recurses through arrays and objects at any depth, looking at object values but not keys.
// Numbers, booleans and nulls are passed over.
void collect_model_values(const ordered_json &values, std::set<std::string> &out)
{
    if (values.is_string()) {
        const std::string &text = values.get_ref<const std::string &>();
        if (names_model_file(text))
            out.insert(slash_path(text));
    } else if (values.is_array() || values.is_object()) {
        for (const ordered_json &value : values)
            collect_model_values(value, out);
    }
}

bool is_editor_only(const std::string &type)
{
    return std::any_of(std::begin(EDITOR_ONLY_NODE_TYPES), std::end(EDITOR_ONLY_NODE_TYPES),
                       [&](const char *editor_only) { return type == editor_only; });
}

// Nodes of one editor-form graph level; subgraph instances stand for their inner nodes, which are
// visited through the document's subgraph definitions.
void add_editor_nodes(const ordered_json &nodes, const std::set<std::string> &subgraph_ids, WorkflowNeeds &needs)
{
    if (!nodes.is_array())
        return;
    for (const ordered_json &node : nodes) {
        if (!node.is_object())
            continue;
        // A missing or non-integer mode leaves 0 here, so the node is judged by its type like an
        // active one.
        int mode = 0;
        if (auto it = node.find("mode"); it != node.end() && it->is_number_integer())
            mode = it->get<int>();
        if (mode == NODE_MODE_MUTED || mode == NODE_MODE_BYPASSED)
            continue;
        const std::string type = u8(json_text_field(node, "type"));
        // A subgraph instance carries the subgraph's id as its type. Were it kept, the id would be
        // demanded of the server as a node type.
        if (type.empty() || is_editor_only(type) || subgraph_ids.contains(type))
            continue;
        needs.node_types.insert(type);
        if (auto it = node.find("widgets_values"); it != node.end())
            collect_model_values(*it, needs.model_files);
    }
}

} // namespace

QStringList comfyui_server_urls(const SettingsStore &store)
{
    QStringList urls;
    const auto add = [&urls](const QString &url) {
        const QString normal = normal_url(url);
        if (!normal.isEmpty() && !urls.contains(normal))
            urls << normal;
    };
    const QString primary = normal_url(store.get_string(keys::settings::COMFYUI_API_URL));
    add(primary.isEmpty() ? QString::fromLatin1(DEFAULT_COMFYUI_URL) : primary);
    const ordered_json extra = store.get(keys::settings::COMFYUI_EXTRA_API_URLS);
    if (extra.is_array()) {
        for (const ordered_json &url : extra)
            if (url.is_string())
                add(qs(url.get_ref<const std::string &>()));
    }
    return urls;
}

// Adds to what earlier calls collected, so one object can gather the needs of several workflows.
// The sets absorb repeats, and a workflow that is not an object adds nothing.
void WorkflowNeeds::add(const ordered_json &workflow)
{
    if (!workflow.is_object())
        return;
    if (is_editor_workflow(workflow)) {
        // The ids must be complete before any nodes are visited, since a subgraph can itself hold
        // instances of another one defined later in the list.
        std::set<std::string> subgraph_ids;
        const ordered_json *subgraphs = nullptr;
        if (auto definitions = workflow.find("definitions"); definitions != workflow.end() && definitions->is_object())
            if (auto it = definitions->find("subgraphs"); it != definitions->end() && it->is_array())
                subgraphs = &*it;
        if (subgraphs) {
            for (const ordered_json &subgraph : *subgraphs)
                if (subgraph.is_object())
                    subgraph_ids.insert(u8(json_text_field(subgraph, "id")));
        }
        add_editor_nodes(workflow["nodes"], subgraph_ids, *this);
        if (subgraphs) {
            // On const JSON, operator[] requires the key to exist, hence the contains test.
            // Definitions without nodes are skipped.
            for (const ordered_json &subgraph : *subgraphs)
                if (subgraph.is_object() && subgraph.contains("nodes"))
                    add_editor_nodes(subgraph["nodes"], subgraph_ids, *this);
        }
        return;
    }
    // API form: {"<id>": {"class_type": ..., "inputs": {...}}}.
    for (const auto &item : workflow.items()) {
        const ordered_json &node = item.value();
        if (!node.is_object())
            continue;
        const std::string type = u8(json_text_field(node, "class_type"));
        if (!type.empty())
            node_types.insert(type);
        // Inputs also hold links to other nodes, such as ["4", 0]. They are walked too, but a node
        // id like "4" has no model extension and is dropped.
        if (auto it = node.find("inputs"); it != node.end())
            collect_model_values(*it, model_files);
    }
}

// Node types are checked first, and a missing one ends the check, so a reason never mixes nodes
// and models. An object_info that is not an object counts as offering no node types.
QString server_unfit_reason(const WorkflowNeeds &needs, const ordered_json &object_info,
                            const std::set<std::string> *model_files)
{
    const auto listed = [](const QStringList &items) {
        constexpr int SHOWN = 3;
        QString text = items.mid(0, SHOWN).join(u", "_s);
        // With five missing items a to e the text reads "a, b, c and 2 more".
        if (items.size() > SHOWN)
            text += u" and %1 more"_s.arg(items.size() - SHOWN);
        return text;
    };
    QStringList missing_nodes;
    for (const std::string &type : needs.node_types) {
        if (!object_info.is_object() || !object_info.contains(type))
            missing_nodes << qs(type);
    }
    if (!missing_nodes.isEmpty())
        return u"it lacks the node type(s) "_s + listed(missing_nodes);
    // Null and an empty set differ: null skips the model check, while an empty set makes every
    // needed model missing.
    if (!model_files)
        return {};
    QStringList missing_models;
    for (const std::string &model : needs.model_files) {
        // A workflow may name a model with or without the subfolder the server lists it under.
        const bool found = model_files->contains(model) ||
                           std::any_of(model_files->begin(), model_files->end(), [&](const std::string &file) {
                               // The added "/" restricts suffix matches to whole path parts:
                               // "base.ckpt" fits "xl/base.ckpt" but not "mybase.ckpt". Letter
                               // case must agree.
                               return file.ends_with('/' + model) || model.ends_with('/' + file);
                           });
        if (!found)
            missing_models << qs(model);
    }
    if (!missing_models.isEmpty())
        return u"it lacks the model file(s) "_s + listed(missing_models);
    return {};
}

// History is consulted first, so a prompt found there is settled even if the queue answer still
// lists it. When neither answer is usable the result is Unknown.
PromptState prompt_state(const QString &prompt_id, const ordered_json &history_answer, const ordered_json &queue_answer)
{
    const std::string key = u8(prompt_id);
    if (history_answer.is_object()) {
        if (auto it = history_answer.find(key); it != history_answer.end())
            return history_has_error(*it) ? PromptState::Failed : PromptState::Finished;
    }
    if (queue_answer.is_object()) {
        for (const char *list : {"queue_running", "queue_pending"}) {
            auto items = queue_answer.find(list);
            if (items == queue_answer.end() || !items->is_array())
                continue;
            for (const ordered_json &item : *items) {
                // The size test guards item[1], and entries of another shape are passed over.
                if (item.is_array() && item.size() > 1 && json_text(item[1]) == prompt_id)
                    return PromptState::Pending;
            }
        }
    }
    return PromptState::Unknown;
}

} // namespace quorrin
