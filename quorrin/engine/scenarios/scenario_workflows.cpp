/*
 * Finds ComfyUI editor workflows on disk that suit a scenario, reads their prompts and size for
 * display, and writes an event's values into a loaded workflow document. Discovery goes from a
 * folder list through a recursive folder walk to inspect_workflow, which yields nothing for a file
 * that cannot be read or does not qualify. The patch functions edit the JSON document in place and
 * return whether they changed it; load_and_patch_workflow chains several of them, edits by node
 * type before edits by key name. Two document shapes occur: the editor form, with a "nodes" array
 * and mostly positional widget values, and the API form, an object keyed by node id with named
 * inputs.
 */
#include "quorrin/engine/scenarios/scenario_workflows.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/resources.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/image/image_io.h"
#include "quorrin/engine/scenarios/scenarios.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <functional>
#include <set>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// Larger files are not editor workflows; reading them whole on every refresh would only stall the tab.
constexpr qint64 MAX_WORKFLOW_FILE_BYTES = 128LL * 1024 * 1024;

// Changes only the bytes A to Z, independent of the locale, so the bytes of multi-byte UTF-8
// characters and the length of the text stay as they were.
std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
    return out;
}

// The size test must come first: for a text shorter than the suffix the unsigned subtraction would
// wrap around and substr would throw.
bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Length in characters (code points), as users count them.
qsizetype char_count(const QString &text)
{
    // Skipping low surrogates makes a surrogate pair count once: "a" followed by an emoji outside
    // the basic plane is 3 UTF-16 units but 2 characters.
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i)
        if (!text[i].isLowSurrogate())
            ++n;
    return n;
}

// The first n characters (code points) of text.
QString first_chars(const QString &text, qsizetype n)
{
    qsizetype units = 0;
    qsizetype seen = 0;
    while (units < text.size() && seen < n) {
        // A surrogate pair advances by two units, so the cut never falls inside a character. A
        // high surrogate at the very end of the text counts as one unit, which keeps units within
        // the text.
        units += (text[units].isHighSurrogate() && units + 1 < text.size()) ? 2 : 1;
        ++seen;
    }
    return text.left(units);
}

// The node's "type" as text, empty when it is missing or null. A value that is not a string is
// given as its JSON text, so the number 5 becomes "5" and simply fails to match a type name.
QString json_type_text(const ordered_json &node)
{
    auto it = node.find("type");
    if (it == node.end() || it->is_null())
        return {};
    return it->is_string() ? qs(it->get_ref<const std::string &>()) : qs(it->dump());
}

// Depth-first walk that reports (key path, value) for every member of every object. Array elements
// extend the path by their index but are never reported themselves.
using KeyPath = std::vector<std::string>;
// For {"nodes": [{"title": "x"}]} this reports "nodes" with the whole array, then the path nodes,
// 0, title with "x". One path object is shared by the whole walk, and every push is undone by a
// pop, so a visitor must copy what it wants to keep after it returns.
void walk_key_paths(const ordered_json &value, KeyPath &path,
                    const std::function<void(const KeyPath &, const ordered_json &)> &visit)
{
    if (value.is_object()) {
        for (const auto &[key, member] : value.items()) {
            path.push_back(key);
            // A member is reported before its own content and in document order.
            // extract_dimensions relies on this order because it keeps the first size it meets.
            visit(path, member);
            walk_key_paths(member, path, visit);
            path.pop_back();
        }
    } else if (value.is_array()) {
        std::size_t index = 0;
        for (const auto &element : value) {
            path.push_back(std::to_string(index++));
            walk_key_paths(element, path, visit);
            path.pop_back();
        }
    }
}

void walk_key_paths(const ordered_json &doc, const std::function<void(const KeyPath &, const ordered_json &)> &visit)
{
    KeyPath path;
    walk_key_paths(doc, path, visit);
}

// Gathers every key and every string value at any depth. Numbers, booleans and null add nothing.
void collect_haystack(const ordered_json &value, QStringList &parts)
{
    if (value.is_string()) {
        parts.append(qs(value.get_ref<const std::string &>()));
    } else if (value.is_object()) {
        for (const auto &[key, member] : value.items()) {
            parts.append(qs(key));
            collect_haystack(member, parts);
        }
    } else if (value.is_array()) {
        for (const auto &element : value)
            collect_haystack(element, parts);
    }
}

// Picks the longest text. The strict comparison keeps the earliest of equally long ones, and an
// empty list gives an empty text.
QString best_candidate(const QStringList &candidates)
{
    QString best;
    qsizetype best_length = -1;
    for (const QString &c : candidates) {
        const qsizetype length = char_count(c);
        if (length > best_length) {
            best = c;
            best_length = length;
        }
    }
    return best;
}

// The name is lower-cased before the lookup, so entries of the exclusion list match only when they
// are written in lower case.
bool is_excluded_dir(const QString &name)
{
    return WORKFLOW_DISCOVERY_EXCLUDED_DIRS.contains(name.toLower());
}

// suffix() is the part after the last dot, so "clip.v2.JSON" is looked up as ".json". The list
// entries need the leading dot and lower case.
bool is_workflow_file_name(const QFileInfo &info)
{
    return WORKFLOW_EXTENSIONS.contains(u'.' + info.suffix().toLower());
}

// Names that are equal without case are ordered by their exact spelling, so "A.json" and "a.json"
// always come out in the same order.
QFileInfoList sorted_without_case(QFileInfoList entries)
{
    std::stable_sort(entries.begin(), entries.end(), [](const QFileInfo &a, const QFileInfo &b) {
        const QString la = a.fileName().toLower();
        const QString lb = b.fileName().toLower();
        return la != lb ? la < lb : a.fileName() < b.fileName();
    });
    return entries;
}

// Lists the files of a folder before those of its sub-folders. The taken set is shared by the
// whole discovery, so a file reachable through two folders appears once, at the place where it was
// met first.
void discover_in(const QString &folder, QSet<QString> &taken, std::vector<WorkflowInfo> &found)
{
    const QDir dir(folder);
    const QFileInfoList files =
        sorted_without_case(dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort));
    for (const QFileInfo &file : files) {
        if (!is_workflow_file_name(file))
            continue;
        // The canonical path resolves links, so a link and its target share one key. It is empty
        // when the target does not exist, and the absolute path then stands in. Paths that differ
        // only in case count as the same file.
        QString key = file.canonicalFilePath();
        if (key.isEmpty())
            key = file.absoluteFilePath();
        key = key.toLower();
        if (taken.contains(key))
            continue;
        // Marked before the inspection, so a file that turns out unsuitable is not read and parsed
        // again when another folder leads to it.
        taken.insert(key);
        if (auto info = inspect_workflow(file.filePath()))
            found.push_back(std::move(*info));
    }
    // Sub-folders in name order, so the list the user sees does not depend on the file system.
    const QFileInfoList subdirs =
        sorted_without_case(dir.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort));
    for (const QFileInfo &sub : subdirs) {
        // Links (and Windows junctions) to folders are not followed: they can form cycles or lead into
        // huge trees such as a model library shared with another installation.
        if (sub.isSymLink() || sub.isJunction() || is_excluded_dir(sub.fileName()))
            continue;
        discover_in(sub.filePath(), taken, found);
    }
}

// A member name as compared by the edits: ASCII lower case.
bool key_is(const std::string &key, std::initializer_list<std::string_view> names)
{
    // Only the key is lowered here; the names passed in must already be lower case.
    const std::string lower = ascii_lower(key);
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return lower == n; });
}

// Looks only at the last path component, with either separator, so the dot in "v1.2/photo" is not
// taken for an extension. Without a separator the index is -1 and the whole text is the component.
// The extension is compared with its dot, in lower case.
bool has_image_extension(const std::string &utf8)
{
    const QString text = qs(utf8);
    const qsizetype slash = std::max(text.lastIndexOf(u'/'), text.lastIndexOf(u'\\'));
    const QString last_component = text.mid(slash + 1);
    const qsizetype dot = last_component.lastIndexOf(u'.');
    if (dot < 0)
        return false;
    return IMAGE_EXTENSIONS.contains(last_component.mid(dot).toLower());
}

// Replaces non-empty string members whose key contains kind, which must be lower case. With
// "positive", {"Positive_Prompt": "old"} is rewritten, while {"positive": ["old"]} is not, because
// list elements have no key of their own. Empty strings stay empty.
bool patch_value_in(ordered_json &value, const std::string &kind, const std::string &text)
{
    bool changed = false;
    if (value.is_object()) {
        for (auto &[key, member] : value.items()) {
            if (ascii_lower(key).find(kind) != std::string::npos && member.is_string() &&
                !member.get_ref<const std::string &>().empty()) {
                member = text;
                changed = true;
            } else {
                // The compound assignment always evaluates its right side, so the walk continues
                // after the first change. Writing "changed || patch_value_in(...)" would stop at
                // the first hit and leave later values old.
                changed |= patch_value_in(member, kind, text);
            }
        }
    } else if (value.is_array()) {
        for (auto &element : value)
            changed |= patch_value_in(element, kind, text);
    }
    return changed;
}

// The key must be the kind itself or end in "_" plus the kind: for "width", "video_width" matches
// and "widths" does not. The content below a matching key is not searched. The kind must be lower
// case.
bool patch_dimension_in(ordered_json &value, const std::string &kind, int size)
{
    bool changed = false;
    if (value.is_object()) {
        for (auto &[key, member] : value.items()) {
            const std::string lower = ascii_lower(key);
            if (lower == kind || ends_with(lower, "_" + kind)) {
                // A size member that holds something else ("auto", an object) is left exactly as it is.
                if (json_to_integer(member)) {
                    member = size;
                    changed = true;
                }
            } else {
                changed |= patch_dimension_in(member, kind, size);
            }
        }
    } else if (value.is_array()) {
        for (auto &element : value)
            changed |= patch_dimension_in(element, kind, size);
    }
    return changed;
}

// A string member is replaced when its key names an image or when its value ends in an image
// extension, whatever the key. Strings standing directly in an array are left alone, so an API
// link such as ["4", 0] under "image" survives, as do positional widget values.
bool patch_image_in(ordered_json &value, const std::string &name)
{
    bool changed = false;
    if (value.is_object()) {
        for (auto &[key, member] : value.items()) {
            if (member.is_string()) {
                if (key_is(key, {"filename", "image_path", "image"}) ||
                    has_image_extension(member.get_ref<const std::string &>())) {
                    member = name;
                    changed = true;
                }
            } else {
                changed |= patch_image_in(member, name);
            }
        }
    } else if (value.is_array()) {
        for (auto &element : value)
            changed |= patch_image_in(element, name);
    }
    return changed;
}

// Clears references to deleted links from the ports of one node. An input port holds a single
// "link", which becomes null; an output port holds a list "links", which is rebuilt without the
// deleted ids and keeps its order. Ids are compared as JSON values, so the number 7 and the text
// "7" differ.
void remove_link_ids(ordered_json &ports, const std::vector<ordered_json> &removed)
{
    if (!ports.is_array())
        return;
    const auto is_removed = [&](const ordered_json &id) {
        return std::find(removed.begin(), removed.end(), id) != removed.end();
    };
    for (auto &port : ports) {
        if (!port.is_object())
            continue;
        if (auto it = port.find("link"); it != port.end() && !it->is_null() && is_removed(*it))
            *it = nullptr;
        if (auto it = port.find("links"); it != port.end() && it->is_array()) {
            ordered_json kept = ordered_json::array();
            for (const auto &id : *it)
                if (!is_removed(id))
                    kept.push_back(id);
            *it = std::move(kept);
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Inspection

bool workflow_contains_required_identifiers(const ordered_json &doc)
{
    // Types are taken from the top-level "nodes" array only. A document without one, such as an
    // API workflow, leaves the set empty, so the test for a video output node fails and the
    // document is rejected.
    std::set<QString> types;
    if (doc.is_object()) {
        if (auto nodes = doc.find("nodes"); nodes != doc.end() && nodes->is_array()) {
            for (const auto &node : *nodes)
                if (node.is_object())
                    types.insert(json_type_text(node));
        }
    }
    const auto has_type = [&](std::string_view t) { return types.count(qs(t)) > 0; };
    if (!std::all_of(REQUIRED_NODE_TYPES.begin(), REQUIRED_NODE_TYPES.end(), has_type))
        return false;
    if (!std::any_of(VIDEO_OUTPUT_NODE_TYPES.begin(), VIDEO_OUTPUT_NODE_TYPES.end(), has_type))
        return false;

    // The marker search covers the keys and texts of the whole document and runs only after the
    // cheaper type checks pass. The haystack is case-folded and the markers are not, so a marker
    // has to be listed in its folded form to match.
    QStringList parts;
    collect_haystack(doc, parts);
    const QString haystack = parts.join(u' ').toCaseFolded();
    return std::all_of(REQUIRED_MARKERS.begin(), REQUIRED_MARKERS.end(),
                       [&](std::string_view marker) { return haystack.contains(qs(marker)); });
}

// Sorts every non-blank string member into negative, positive or generic texts and takes the
// longest of each group, since the real prompt tends to be longer than labels or titles. Either
// result may be empty.
std::pair<QString, QString> extract_prompts(const ordered_json &doc)
{
    QStringList positives;
    QStringList negatives;
    QStringList generic;
    walk_key_paths(doc, [&](const KeyPath &path, const ordered_json &value) {
        if (!value.is_string())
            return;
        const QString text = qs(value.get_ref<const std::string &>());
        const QString trimmed = text.trimmed();
        if (trimmed.isEmpty())
            return;
        QStringList keys;
        for (const std::string &k : path)
            keys.append(qs(k));
        // The whole path counts, not just the last key: {"negative": {"text": "blurry"}} gives
        // "negative text" and is filed as negative. Negative is tested first, so it wins when both
        // words occur.
        const QString joined = keys.join(u' ').toLower();
        // Only the opening of the text is searched, so a long prompt that mentions the word after
        // its first 80 characters is not classified by it.
        const QString head = first_chars(text.toLower(), 80);
        if (joined.contains(u"negative"_s) || head.contains(u"negative"_s)) {
            negatives.append(trimmed);
        } else if (joined.contains(u"positive"_s) || head.contains(u"positive"_s)) {
            positives.append(trimmed);
        } else {
            // Unlabelled texts need a known prompt key and more than 8 characters: "portrait" has
            // 8 and is dropped, "portraits" has 9 and is kept.
            const std::string last = qs(path.back()).toLower().toStdString();
            if (std::find(PROMPT_KEYS.begin(), PROMPT_KEYS.end(), last) != PROMPT_KEYS.end() && char_count(trimmed) > 8)
                generic.append(trimmed);
        }
    });

    // Generic texts are considered only when nothing was labelled positive.
    const QString positive = best_candidate(positives.isEmpty() ? generic : positives);
    QString negative;
    if (!negatives.isEmpty()) {
        negative = best_candidate(negatives);
    } else {
        // With no text labelled negative, the longest generic text that differs from the chosen
        // positive is used. From the unlabelled "a cat in the rain" (17 characters) and "low
        // quality" (11), the first becomes the positive prompt and the second the negative one.
        // Repeats of the positive text are skipped because texts are compared, not positions.
        QStringList others;
        for (const QString &g : generic)
            if (g != positive)
                others.append(g);
        negative = best_candidate(others);
    }
    return {positive, negative};
}

// Takes the first usable width and the first usable height in document order, independently of
// each other, so the two may come from different nodes. A side that is not found stays 0.
std::pair<int, int> extract_dimensions(const ordered_json &doc)
{
    int width = 0;
    int height = 0;
    walk_key_paths(doc, [&](const KeyPath &path, const ordered_json &value) {
        const int size = json_to_dimension(value);
        if (size == 0)
            return;
        // Accepts the full name, the single letter, or a name ending in the suffix: "max_height"
        // counts as a height, "heights" does not.
        const std::string key = qs(path.back()).toLower().toStdString();
        if (key == "width" || key == "w" || ends_with(key, "_width")) {
            if (width == 0)
                width = size;
        } else if (key == "height" || key == "h" || ends_with(key, "_height")) {
            if (height == 0)
                height = size;
        }
    });
    return {width, height};
}

// Existence and size are checked before the file is read. A missing, oversized, unparsable or
// unsuitable file gives nothing; a suitable one that lacks prompts or a size is still returned,
// with a warning for each gap.
std::optional<WorkflowInfo> inspect_workflow(const QString &path)
{
    const QFileInfo file(path);
    if (!file.isFile() || file.size() > MAX_WORKFLOW_FILE_BYTES)
        return std::nullopt;
    const auto doc = read_json_file(path);
    if (!doc || !workflow_contains_required_identifiers(*doc))
        return std::nullopt;

    WorkflowInfo info;
    info.path = path;
    info.name = file.completeBaseName();
    std::tie(info.positive_prompt, info.negative_prompt) = extract_prompts(*doc);
    std::tie(info.width, info.height) = extract_dimensions(*doc);
    if (info.positive_prompt.isEmpty())
        info.warnings.append(u"Positive prompt not found."_s);
    if (info.negative_prompt.isEmpty())
        info.warnings.append(u"Negative prompt not found."_s);
    if (info.width == 0 || info.height == 0)
        info.warnings.append(u"Width/height not found."_s);
    return info;
}

std::vector<WorkflowInfo> discover_compatible_workflows(const QStringList &folders)
{
    // The results follow the order of the folders, and one taken set spans them all, so
    // overlapping folders do not produce duplicates. Empty names and paths that are not folders
    // are skipped.
    std::vector<WorkflowInfo> found;
    QSet<QString> taken;
    for (const QString &folder : folders) {
        if (folder.isEmpty() || !QFileInfo(folder).isDir())
            continue;
        discover_in(folder, taken, found);
    }
    return found;
}

QStringList workflow_folders(const SettingsStore &store)
{
    // Candidates are gathered in order of precedence: configured folders, the application's own
    // workflows folder, then places below the ComfyUI root. The removal of duplicates at the end
    // keeps the first mention, so this order decides the order of discovery.
    QStringList candidates;
    const ordered_json configured = store.get(keys::scenarios::WORKFLOW_FOLDERS);
    if (configured.is_array()) {
        for (const auto &entry : configured)
            if (entry.is_string() && !entry.get_ref<const std::string &>().empty())
                candidates.append(qs(entry.get_ref<const std::string &>()));
    }

    const QString own = ResourceLocator().comfyui_workflows_dir();
    if (QFileInfo(own).isDir())
        candidates.append(own);

    // The three fixed folders are added without checking that they exist, since discovery skips
    // missing ones. Packages below custom_nodes are listed by name, and those without a workflows
    // folder are left out here.
    const QString root = store.get_string(keys::settings::COMFYUI_ROOT);
    if (!root.trimmed().isEmpty()) {
        const QDir r(root);
        candidates.append(r.filePath(u"user/default/workflows"_s));
        candidates.append(r.filePath(u"user/workflows"_s));
        candidates.append(r.filePath(u"workflows"_s));
        const QFileInfoList packages =
            QDir(r.filePath(u"custom_nodes"_s)).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo &package : packages) {
            const QString folder = QDir(package.filePath()).filePath(u"workflows"_s);
            if (QFileInfo(folder).isDir())
                candidates.append(folder);
        }
    }

    QStringList folders;
    QSet<QString> seen;
    for (const QString &folder : candidates) {
        // The key is used for comparison only and the first spelling is what gets returned.
        // "/Flows/" and "/flows" both become "/flows" and count as one folder.
        const QString key = QDir::cleanPath(QDir::fromNativeSeparators(folder)).toLower();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        folders.append(folder);
    }
    return folders;
}

// ---------------------------------------------------------------------------------------------------
// Patching

bool disable_workflow_queue_sounds(ordered_json &doc)
{
    // Removes nodes whose type starts with "PlaySound", then the links that touch them, then the
    // ids of those links in the remaining ports. Works on the editor form only, and returns true
    // exactly when at least one such node was found.
    if (!doc.is_object())
        return false;
    auto nodes_it = doc.find("nodes");
    if (nodes_it == doc.end() || !nodes_it->is_array())
        return false;
    ordered_json &nodes = *nodes_it;

    // The ids are copied out before anything is moved, because the link filter needs them and the
    // node list is rebuilt afterwards.
    std::vector<ordered_json> sound_ids;
    for (const auto &node : nodes)
        if (node.is_object() && json_type_text(node).startsWith(u"PlaySound"_s))
            sound_ids.push_back(node.contains("id") ? node.at("id") : ordered_json(nullptr));
    if (sound_ids.empty())
        return false;
    const auto is_sound = [&](const ordered_json &id) {
        return std::find(sound_ids.begin(), sound_ids.end(), id) != sound_ids.end();
    };

    std::vector<ordered_json> removed_links;
    if (auto links_it = doc.find("links"); links_it != doc.end() && links_it->is_array()) {
        ordered_json kept = ordered_json::array();
        for (auto &link : *links_it) {
            // An editor link is an array of link id, source node, source slot, target node and
            // more. With sound node 9, the link [12, 5, 0, 9, 0, "*"] matches on its fourth
            // element and 12 is remembered. Entries of another shape are kept unchanged.
            if (link.is_array() && link.size() >= 4 && (is_sound(link[1]) || is_sound(link[3]))) {
                removed_links.push_back(link[0]);
                continue;
            }
            kept.push_back(std::move(link));
        }
        *links_it = std::move(kept);
    }

    ordered_json kept_nodes = ordered_json::array();
    for (auto &node : nodes) {
        // The type has to be read before the node is moved into the new list, since a moved-from
        // node no longer holds it.
        if (node.is_object() && json_type_text(node).startsWith(u"PlaySound"_s))
            continue;
        kept_nodes.push_back(std::move(node));
    }
    nodes = std::move(kept_nodes);

    // Without this step the remaining ports would still name links that are gone from the link
    // list.
    if (!removed_links.empty()) {
        for (auto &node : nodes) {
            if (!node.is_object())
                continue;
            if (auto it = node.find("inputs"); it != node.end())
                remove_link_ids(*it, removed_links);
            if (auto it = node.find("outputs"); it != node.end())
                remove_link_ids(*it, removed_links);
        }
    }
    return true;
}

// Editor nodes store their widget values by position, so each node type has fixed indexes here,
// and a write happens only when the array is long enough. Only the top-level nodes are visited. An
// empty prompt leaves the node's own text in place.
bool patch_wan22_i2v_frontend_workflow(ordered_json &doc, const QString &image_name, const QString &positive_prompt,
                                       const QString &negative_prompt, int width, int height, int frame_count, int fps)
{
    if (!doc.is_object())
        return false;
    auto nodes_it = doc.find("nodes");
    if (nodes_it == doc.end() || !nodes_it->is_array())
        return false;

    bool changed = false;
    for (auto &node : *nodes_it) {
        if (!node.is_object())
            continue;
        auto widgets_it = node.find("widgets_values");
        if (widgets_it == node.end() || !widgets_it->is_array())
            continue;
        ordered_json &widgets = *widgets_it;
        const QString type = json_type_text(node);

        if (type == u"LoadImage"_s) {
            if (!widgets.empty()) {
                widgets[0] = u8(image_name);
                changed = true;
            }
        } else if (type == u"DPRandomGenerator"_s) {
            if (!widgets.empty() && !positive_prompt.isEmpty()) {
                widgets[0] = u8(positive_prompt);
                changed = true;
            }
        } else if (type == u"CLIPTextEncode"_s) {
            const auto title = node.find("title");
            // The editor form gives a text encoder no polarity, so the title decides. The positive
            // prompt is written to the DPRandomGenerator node instead, and encoders without
            // "negative" in their title are not touched here.
            const bool negative_title =
                title != node.end() && title->is_string() &&
                qs(title->get_ref<const std::string &>()).toCaseFolded().contains(u"negative"_s);
            if (negative_title && !widgets.empty() && !negative_prompt.isEmpty()) {
                widgets[0] = u8(negative_prompt);
                changed = true;
            }
        } else if (type == u"WanImageToVideo"_s) {
            // Width, height and frame count are the first three values and are written together or
            // not at all. Later values stay: [640, 480, 81, 1] keeps its final 1.
            if (widgets.size() >= 3) {
                widgets[0] = width;
                widgets[1] = height;
                widgets[2] = frame_count;
                changed = true;
            }
        } else if (type == u"VideoCombine"_s || type == u"CreateVideo"_s) {
            if (!widgets.empty()) {
                widgets[0] = fps;
                changed = true;
            }
        }
    }
    return changed;
}

// The counterpart for the API form, where values are set by input name. Entries without a text
// "class_type" are skipped, and the prompts follow the same rule as in the editor form: an empty
// one changes nothing.
bool patch_wan22_i2v_api_workflow(ordered_json &prompt, const QString &image_name, const QString &positive_prompt,
                                  const QString &negative_prompt, int width, int height, int frame_count, int fps)
{
    if (!prompt.is_object())
        return false;
    bool changed = false;
    for (auto &[id, node] : prompt.items()) {
        if (!node.is_object() || !node.contains("class_type") || !node["class_type"].is_string())
            continue;
        // ordered_json stores its members in a vector, so adding "inputs" can move the node's
        // other members. The references to inputs and type below must therefore be taken after
        // this step.
        if (!node.contains("inputs") || !node["inputs"].is_object())
            node["inputs"] = ordered_json::object();
        ordered_json &inputs = node["inputs"];
        const std::string &type = node["class_type"].get_ref<const std::string &>();
        // Writes the input whether or not it existed before, and a link such as ["7", 0] in its
        // place is replaced by the plain value.
        const auto put = [&](const char *name, const ordered_json &value) {
            inputs[name] = value;
            changed = true;
        };
        if (type == "LoadImage") {
            put("image", u8(image_name));
        } else if (type == "DPRandomGenerator") {
            if (!positive_prompt.isEmpty())
                put("text", u8(positive_prompt));
        } else if (type == "CLIPTextEncode") {
            // The conditional yields a temporary, either a copy of "_meta" or null, which the
            // const reference keeps alive for this block. On a const object operator[] needs an
            // existing key, hence the contains test before each access.
            const ordered_json &meta = node.contains("_meta") ? node["_meta"] : ordered_json();
            const bool negative_title =
                meta.is_object() && meta.contains("title") && meta["title"].is_string() &&
                qs(meta["title"].get_ref<const std::string &>()).toCaseFolded().contains(u"negative"_s);
            if (negative_title && !negative_prompt.isEmpty())
                put("text", u8(negative_prompt));
        } else if (type == "WanImageToVideo") {
            put("width", width);
            put("height", height);
            put("length", frame_count);
        } else if (type == "CreateVideo") {
            put("fps", fps);
        } else if (type == "VideoCombine" || type == "VHS_VideoCombine") {
            // VideoHelperSuite registers its Video Combine node as VHS_VideoCombine: without it the
            // scenario's rate would never reach workflows built on that pack.
            put("frame_rate", fps);
        }
    }
    return changed;
}

namespace {

// Sets the file name prefix in one list of editor nodes; patch_output_prefix calls it for the main
// graph and again for each subgraph. Nodes whose widget values are an object are handled by name
// whatever their type, those with an array only for the known save types.
bool patch_editor_prefixes(ordered_json &nodes, const std::string &prefix)
{
    if (!nodes.is_array())
        return false;
    bool changed = false;
    for (ordered_json &node : nodes) {
        if (!node.is_object())
            continue;
        auto widgets = node.find("widgets_values");
        if (widgets == node.end())
            continue;
        const QString type = json_type_text(node);
        if (widgets->is_object()) {
            // The named form (VideoHelperSuite) says which value is the prefix.
            if (auto it = widgets->find("filename_prefix"); it != widgets->end() && it->is_string()) {
                *it = prefix;
                changed = true;
            }
            continue;
        }
        if (!widgets->is_array())
            continue;
        // In the array form the prefix is the first value of the listed save nodes and the third
        // of VHS_VideoCombine. Any other type is skipped, as its first text could be something
        // else.
        size_t position = 0;
        if (type == u"VHS_VideoCombine"_s)
            position = 2;
        else if (type != u"SaveVideo"_s && type != u"SaveImage"_s && type != u"SaveAnimatedWEBP"_s &&
                 type != u"SaveAnimatedPNG"_s && type != u"SaveWEBM"_s)
            continue;
        // Requiring a text at that position keeps a number or flag from being overwritten when a
        // node's values are laid out differently.
        if (position < widgets->size() && (*widgets)[position].is_string()) {
            (*widgets)[position] = prefix;
            changed = true;
        }
    }
    return changed;
}

} // namespace

// A "nodes" array marks the editor form; any other object is treated as the API form.
bool patch_output_prefix(ordered_json &doc, const QString &prefix)
{
    if (!doc.is_object())
        return false;
    const std::string text = u8(prefix);
    if (doc.contains("nodes") && doc["nodes"].is_array()) {
        bool changed = patch_editor_prefixes(doc["nodes"], text);
        // Nodes inside subgraphs are stored under "definitions", apart from the main list, and
        // their save nodes need the prefix as well.
        if (auto definitions = doc.find("definitions"); definitions != doc.end() && definitions->is_object()) {
            if (auto subgraphs = definitions->find("subgraphs");
                subgraphs != definitions->end() && subgraphs->is_array()) {
                for (ordered_json &subgraph : *subgraphs) {
                    // The call stands left of the "||" so that it runs for every subgraph, even
                    // after an earlier one has changed.
                    if (subgraph.is_object() && subgraph.contains("nodes"))
                        changed = patch_editor_prefixes(subgraph["nodes"], text) || changed;
                }
            }
        }
        return changed;
    }
    // In the API form the input name alone decides, with no check of the node type. A node without
    // a "filename_prefix" input does not get one.
    bool changed = false;
    for (auto &[id, node] : doc.items()) {
        if (!node.is_object())
            continue;
        auto inputs = node.find("inputs");
        if (inputs == node.end() || !inputs->is_object())
            continue;
        // A link ([node, slot]) in place of the value is replaced too: the prefix must reach the node.
        if (auto it = inputs->find("filename_prefix"); it != inputs->end() && (it->is_string() || it->is_array())) {
            *it = text;
            changed = true;
        }
    }
    return changed;
}

// An empty text changes nothing, so an event without a prompt keeps the one in the workflow. The
// kind is lowered because keys are compared in lower case.
bool patch_workflow_value(ordered_json &doc, const QString &kind, const QString &text)
{
    if (text.isEmpty())
        return false;
    return patch_value_in(doc, ascii_lower(u8(kind)), u8(text));
}

// Writes the value as given, 0 included, so the caller has to filter out a size that is not set.
bool patch_dimension(ordered_json &doc, const QString &kind, int value)
{
    return patch_dimension_in(doc, ascii_lower(u8(kind)), value);
}

bool patch_image(ordered_json &doc, const QString &uploaded_image_name)
{
    return patch_image_in(doc, u8(uploaded_image_name));
}

// Loads the event's workflow afresh and returns the patched document; the file on disk is not
// written. The edits by node type reach positional widget values, which the later edits by key
// cannot see, and the edits by key then cover named values anywhere in the document.
ordered_json load_and_patch_workflow(const ScenarioProject &project, const ScenarioEvent &event,
                                     const QString &uploaded_image_name)
{
    ordered_json doc = detail::read_json_document(event.workflow_path, u"Workflow file"_s);
    // Trimming turns a prompt of blanks into an empty one, which the patch functions treat as not
    // given.
    const QString positive = event.positive_prompt.trimmed();
    const QString negative = event.negative_prompt.trimmed();

    disable_workflow_queue_sounds(doc);
    patch_wan22_i2v_frontend_workflow(doc, uploaded_image_name, positive, negative, project.width, project.height,
                                      project.frame_count, project.fps);
    patch_workflow_value(doc, u"positive"_s, positive);
    patch_workflow_value(doc, u"negative"_s, negative);
    // A side of 0 means there is no size to apply, so the matching named values in the workflow
    // keep what they have. Each side is handled on its own.
    const auto [width, height] = resolve_render_dimensions(project, event);
    if (width != 0)
        patch_dimension(doc, u"width"_s, width);
    if (height != 0)
        patch_dimension(doc, u"height"_s, height);
    patch_image(doc, uploaded_image_name);
    return doc;
}

} // namespace quorrin
