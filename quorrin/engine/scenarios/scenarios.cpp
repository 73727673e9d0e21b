/*
 * Converts scenarios between ScenarioProject values and JSON files, and answers questions about
 * how their events depend on each other. Loading reads and parses the file, then from_dict
 * tolerates odd fields by falling back to defaults, and repairs what older files lack: event ids
 * first, then the scenario size, then source links. Saving runs to_dict and writes the result to
 * the path it also records in the project. The structure functions work on the event list alone,
 * where a run of events flagged use_previous_last_frame hangs on the event directly above it.
 */
#include "quorrin/engine/scenarios/scenarios.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/file_names.h"
#include "quorrin/engine/core/numbers.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/image/image_io.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// The type test comes first because get_ref throws when the value holds another type. Numbers and
// booleans are not turned into text; they count as no string.
std::optional<QString> json_string(const ordered_json &value)
{
    if (!value.is_string())
        return std::nullopt;
    return qs(value.get_ref<const std::string &>());
}

// The member's text, or def when it is missing or not a string.
QString text_field(const ordered_json &obj, const char *key, const QString &def = {})
{
    auto it = obj.find(key);
    if (it == obj.end())
        return def;
    return json_string(*it).value_or(def);
}

// A missing member reads as false; a present one follows json_truth, so 1 or a non-empty string
// also switches the flag on.
bool truth_field(const ordered_json &obj, const char *key)
{
    auto it = obj.find(key);
    return it != obj.end() && json_truth(*it);
}

int clamp_to_int(long long value)
{
    // The explicit long long argument is needed because INT_MIN and INT_MAX are int and would not
    // deduce one type with value. With a 32-bit int, 5000000000 becomes 2147483647 instead of
    // wrapping.
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

int integer_field(const ordered_json &obj, const char *key, int def)
{
    auto it = obj.find(key);
    if (it == obj.end())
        return def;
    return clamp_to_int(json_to_integer(*it).value_or(def));
}

// An integer field kept only inside [lowest, highest]; def otherwise (also when missing or unusable).
int bounded_field(const ordered_json &obj, const char *key, long long lowest, long long highest, int def)
{
    auto it = obj.find(key);
    if (it == obj.end())
        return def;
    const auto value = json_to_integer(*it);
    // The range is tested on the long long, before narrowing, so the cast cannot change the number
    // as long as both bounds fit an int. Values outside are not clamped: with a highest of 1000,
    // 1001 gives def.
    return value && *value >= lowest && *value <= highest ? static_cast<int>(*value) : def;
}

// Elements that are not strings, or are empty, are dropped one by one, so a single bad entry does
// not cost the rest of the list. A missing member or one that is no array gives an empty list.
QStringList text_list_field(const ordered_json &obj, const char *key)
{
    QStringList out;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array())
        return out;
    for (const auto &element : *it) {
        auto text = json_string(element);
        if (text && !text->isEmpty())
            out.append(*text);
    }
    return out;
}

ordered_json text_list_json(const QStringList &items)
{
    ordered_json out = ordered_json::array();
    for (const QString &item : items)
        out.push_back(u8(item));
    return out;
}

// Both bounds are inclusive. Taking long long lets callers test a number before they narrow it to
// int.
bool is_valid_dimension(long long value)
{
    return value >= MIN_DIMENSION && value <= MAX_DIMENSION;
}

// Lets a label such as "Scenario file" stand in the middle of a sentence: "Could not read scenario
// file: ...".
QString with_lower_first(const QString &text)
{
    return text.isEmpty() ? text : text.left(1).toLower() + text.mid(1);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Conversions

std::optional<long long> json_to_integer(const ordered_json &value)
{
    return json_whole_number(value, SCENARIO_NUMBERS);
}

// Folds unusable and out-of-range values into 0, which the callers treat as "no size set". That is
// what starts the search through the events' sizes in ScenarioProject::from_dict.
int json_to_dimension(const ordered_json &value)
{
    const auto converted = json_to_integer(value);
    return converted && is_valid_dimension(*converted) ? static_cast<int>(*converted) : 0;
}

// Truth by content: zero, null and empty strings, arrays or objects are false, everything else is
// true. The text "false" is therefore true, since only its emptiness is looked at.
bool json_truth(const ordered_json &value)
{
    switch (value.type()) {
    case ordered_json::value_t::null:
    case ordered_json::value_t::discarded:
        return false;
    case ordered_json::value_t::boolean:
        return value.get<bool>();
    case ordered_json::value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case ordered_json::value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    case ordered_json::value_t::number_float:
        return value.get<double>() != 0.0;
    case ordered_json::value_t::string:
        return !value.get_ref<const std::string &>().empty();
    case ordered_json::value_t::array:
    case ordered_json::value_t::object:
    case ordered_json::value_t::binary:
        return !value.empty();
    }
    // Reached only if type() holds none of the listed enumerators; the switch has no default, so a
    // compiler can warn when a new kind is not handled.
    return false;
}

// ---------------------------------------------------------------------------------------------------
// Events and the document

QString new_event_id()
{
    using namespace std::chrono;
    // Shared by all callers in the process: the mutex makes comparing and updating last_issued one
    // step, so two threads cannot take the same number.
    static std::mutex mutex;
    static long long last_issued = 0;
    long long micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    {
        std::lock_guard guard(mutex);
        // Covers calls within one microsecond and a clock set back. If 500 was issued last and the
        // clock says 500 or 480, this call takes 501, so the numbers rise strictly while the
        // process runs.
        if (micros <= last_issued)
            micros = last_issued + 1;
        last_issued = micros;
    }
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(micros / 1000);
    // The first part holds local time to the second, and the remainder adds the microseconds
    // within that second, padded to six digits. 14:03:07 plus 4210 microseconds ends in
    // "140307004210"; without the padding, the digits would vary in length.
    return u"event_"_s + local.toString(u"yyyyMMddHHmmss"_s) + u"%1"_s.arg(micros % 1000000, 6, 10, QChar(u'0'));
}

ordered_json ScenarioEvent::to_dict() const
{
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // members in the file.
    ordered_json j = ordered_json::object();
    j["id"] = u8(id);
    j["name"] = u8(name);
    j["image_path"] = u8(image_path);
    j["use_previous_last_frame"] = use_previous_last_frame;
    j["source_event_id"] = u8(source_event_id);
    j["workflow_path"] = u8(workflow_path);
    j["positive_prompt"] = u8(positive_prompt);
    j["negative_prompt"] = u8(negative_prompt);
    j["width"] = width;
    j["height"] = height;
    j["auto_join"] = auto_join;
    j["notes"] = u8(notes);
    return j;
}

ScenarioEvent ScenarioEvent::from_dict(const ordered_json &obj)
{
    ScenarioEvent e;
    if (!obj.is_object())
        return e;
    // An absent, empty or non-text id leaves the one the event was constructed with.
    // ScenarioProject::from_dict replaces that with an id based on position.
    const QString id = text_field(obj, "id");
    if (!id.isEmpty())
        e.id = id;
    e.name = text_field(obj, "name");
    e.image_path = text_field(obj, "image_path");
    e.use_previous_last_frame = truth_field(obj, "use_previous_last_frame");
    e.source_event_id = text_field(obj, "source_event_id");
    e.workflow_path = text_field(obj, "workflow_path");
    e.positive_prompt = text_field(obj, "positive_prompt");
    e.negative_prompt = text_field(obj, "negative_prompt");
    // Legacy sizes keep whatever integer they hold; only resolve_render_dimensions judges them.
    e.width = integer_field(obj, "width", 0);
    e.height = integer_field(obj, "height", 0);
    e.auto_join = truth_field(obj, "auto_join");
    e.notes = text_field(obj, "notes");
    return e;
}

ordered_json ScenarioProject::to_dict(const QDateTime &saved_at) const
{
    ordered_json j = ordered_json::object();
    j["name"] = u8(name);
    j["width"] = width;
    j["height"] = height;
    j["frame_count"] = frame_count;
    j["fps"] = fps;
    j["model_id"] = u8(model_id);
    j["workflow_profile_id"] = u8(workflow_profile_id);
    j["preset_id"] = u8(preset_id);
    j["preset_modified"] = preset_modified;
    j["image_folders"] = text_list_json(image_folders);
    j["selected_source_images"] = text_list_json(selected_source_images);
    ordered_json list = ordered_json::array();
    for (const ScenarioEvent &e : events)
        list.push_back(e.to_dict());
    j["events"] = std::move(list);
    j["run_encode_after"] = run_encode_after;
    j["play_sound_at_end"] = play_sound_at_end;
    j["current_path"] = u8(current_path);
    // Guarantees that the file holds an object here, even if the field was set to something else
    // in memory.
    j["metadata"] = metadata.is_object() ? metadata : ordered_json::object();
    // from_dict does not read this number; it recognises older files by what their fields lack.
    j["schema_version"] = SCENARIO_SCHEMA_VERSION;
    // Local time to the second, written without a UTC offset.
    j["saved_at"] = u8(saved_at.toLocalTime().toString(u"yyyy-MM-dd'T'HH:mm:ss"_s));
    return j;
}

ScenarioProject ScenarioProject::from_dict(const ordered_json &obj)
{
    ScenarioProject p;
    if (!obj.is_object())
        return p;

    // Two passes: the first reads all events and collects their ids, the second names those
    // without one. An id given further down the file is thus already known when a position-based
    // one is chosen. Elements that are no objects are skipped and do not count towards positions.
    if (auto it = obj.find("events"); it != obj.end() && it->is_array()) {
        std::vector<size_t> without_id;
        QSet<QString> ids;
        for (const auto &element : *it) {
            if (!element.is_object())
                continue;
            if (text_field(element, "id").isEmpty())
                without_id.push_back(p.events.size());
            p.events.push_back(ScenarioEvent::from_dict(element));
            ids.insert(p.events.back().id);
        }
        // An event the file gives no id gets one from its position ("event_3" for the third), not a
        // fresh one: reading the same file again gives the same ids, so a run of it can be resumed, and
        // its checkpoint's copy of the scenario records them.
        for (const size_t index : without_id) {
            // The id being replaced leaves the set first, so it does not count as taken. If the
            // third event has no id and another is already called "event_3", the loop tries
            // "event_3_2", then "event_3_3", until one is free.
            ids.remove(p.events[index].id);
            QString id = u"event_%1"_s.arg(index + 1);
            for (int n = 2; ids.contains(id); ++n)
                id = u"event_%1_%2"_s.arg(index + 1).arg(n);
            p.events[index].id = id;
            ids.insert(id);
        }
    }

    // Width and height are resolved separately, here and in the loops below, so one may come from
    // the scenario and the other from an event, or each from a different event.
    p.width = obj.contains("width") ? json_to_dimension(obj.at("width")) : 0;
    p.height = obj.contains("height") ? json_to_dimension(obj.at("height")) : 0;
    // Files from before scenario-wide sizes kept the size on each event.
    if (p.width == 0) {
        for (const ScenarioEvent &e : p.events)
            if (is_valid_dimension(e.width)) {
                p.width = e.width;
                break;
            }
    }
    if (p.height == 0) {
        for (const ScenarioEvent &e : p.events)
            if (is_valid_dimension(e.height)) {
                p.height = e.height;
                break;
            }
    }

    // Older files marked dependent events without naming their source: it is always the event above.
    for (size_t i = 1; i < p.events.size(); ++i) {
        // Needs the ids settled above, since it copies the predecessor's. A source that is already
        // named stays even if it is not the event above; validate_event_structure reports that
        // case.
        ScenarioEvent &e = p.events[i];
        if (e.use_previous_last_frame && e.source_event_id.isEmpty())
            e.source_event_id = p.events[i - 1].id;
    }

    const QString name = text_field(obj, "name");
    p.name = name.isEmpty() ? QString::fromLatin1(DEFAULT_SCENARIO_NAME) : name;
    // A frame count or frame rate outside its range gives the default, not the nearest bound: an
    // fps of 240 loads as DEFAULT_FPS.
    p.frame_count = bounded_field(obj, "frame_count", 1, 1000, DEFAULT_PROJECT_FRAME_COUNT);
    p.fps = bounded_field(obj, "fps", 1, 120, DEFAULT_FPS);
    const QString model = text_field(obj, "model_id");
    p.model_id = model.isEmpty() ? QString::fromLatin1(DEFAULT_WAN22_MODEL_ID) : model;
    p.workflow_profile_id = text_field(obj, "workflow_profile_id");
    p.preset_id = text_field(obj, "preset_id");
    p.preset_modified = truth_field(obj, "preset_modified");
    p.image_folders = text_list_field(obj, "image_folders");
    p.selected_source_images = text_list_field(obj, "selected_source_images");
    p.run_encode_after = truth_field(obj, "run_encode_after");
    p.play_sound_at_end = truth_field(obj, "play_sound_at_end");
    p.current_path = text_field(obj, "current_path");
    if (auto it = obj.find("metadata"); it != obj.end() && it->is_object())
        p.metadata = *it;
    return p;
}

// ---------------------------------------------------------------------------------------------------
// Files

namespace detail {

// The what argument names the document at the start of a message, such as "Scenario file". A
// missing path, a folder, a failed read and a parse error each get their own text, and all are
// thrown as Error.
ordered_json read_json_document(const QString &path, const QString &what)
{
    const QString shown = QDir::toNativeSeparators(path);
    const QFileInfo info(path);
    if (!info.exists())
        throw Error(u"%1 not found: %2"_s.arg(what, shown));
    if (info.isDir())
        throw Error(u"%1 is a folder, not a file: %2"_s.arg(what, shown));
    const auto bytes = read_file_bytes(path);
    if (!bytes)
        throw Error(u"Could not read %1: %2"_s.arg(with_lower_first(what), shown));

    QString why;
    std::optional<ordered_json> doc = parse_json(*bytes, &why);
    if (!doc)
        throw Error(u"%1 is %2: %3"_s.arg(what, why, shown));
    return std::move(*doc);
}

} // namespace detail

// The path is the given target, else the project's current one, else a default built from its
// name. The folder test comes before the project is touched, so that failure leaves it as it was.
QString save_scenario(ScenarioProject &project, const QString &target)
{
    QString path = target;
    if (path.isEmpty())
        path = project.current_path;
    if (path.isEmpty())
        path = default_scenario_path(project.name);

    if (QFileInfo(path).isDir())
        throw Error(u"Scenario file is a folder, not a file: %1"_s.arg(QDir::toNativeSeparators(path)));

    const QString previous = project.current_path;
    // Set before writing because to_dict puts current_path into the file. If conversion or writing
    // throws, the old path returns, so the project does not point at a file that was never saved.
    project.current_path = path;
    try {
        // The tab saves on every edit; writing beside the file and renaming means a crash or power cut
        // mid-write can never leave a truncated scenario behind.
        write_file_atomic(path, json_file_bytes(project.to_dict()), AtomicFallback::WriteInPlace);
    } catch (...) {
        project.current_path = previous;
        throw;
    }
    return path;
}

ScenarioProject load_scenario(const QString &path)
{
    const ordered_json doc = detail::read_json_document(path, u"Scenario file"_s);
    if (!doc.is_object())
        throw Error("Scenario file must contain a JSON object.");
    ScenarioProject project = ScenarioProject::from_dict(doc);
    // Replaces the path stored inside the document, so a file that was moved or copied is saved
    // back to where it was opened.
    project.current_path = path;
    return project;
}

// Inner whitespace becomes underscores, characters Windows forbids in file names go, then dots and
// underscores are cut from both ends. " My: scene. " gives "My_scene". Trimming comes last,
// because removing a character can expose a new end: "?_a" gives "a". A name such as "..." leaves
// nothing and becomes "scenario".
QString scenario_file_stem(const QString &scenario_name)
{
    QString stem = scenario_name.trimmed();
    for (QChar &c : stem)
        if (c.isSpace())
            c = u'_';
    static const QString forbidden = u"\\/:*?\"<>|"_s;
    stem.removeIf([](QChar c) { return forbidden.contains(c); });
    qsizetype first = 0;
    qsizetype last = stem.size();
    while (first < last && (stem[first] == u'.' || stem[first] == u'_'))
        ++first;
    while (last > first && (stem[last - 1] == u'.' || stem[last - 1] == u'_'))
        --last;
    stem = stem.mid(first, last - first);
    return stem.isEmpty() ? u"scenario"_s : stem;
}

QString default_scenario_path(const QString &scenario_name)
{
    return next_available_path(paths().scenarios_dir + u'/' + scenario_file_stem(scenario_name) + u".json"_s);
}

// Looks at files directly inside each folder, not in sub-folders. Folders keep the given order,
// and sorting applies within each one.
QStringList list_scenario_images(const QStringList &folders)
{
    QStringList images;
    QSet<QString> seen;
    for (const QString &folder : folders) {
        if (folder.isEmpty() || !QFileInfo(folder).isDir())
            continue;
        QFileInfoList entries =
            QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
        std::stable_sort(entries.begin(), entries.end(), [](const QFileInfo &a, const QFileInfo &b) {
            const QString la = a.fileName().toLower();
            const QString lb = b.fileName().toLower();
            // The exact name decides when two differ only in letter case, which keeps the order
            // independent of how the file system lists them.
            return la != lb ? la < lb : a.fileName() < b.fileName();
        });
        for (const QFileInfo &entry : entries) {
            if (!entry.isFile())
                continue;
            if (!IMAGE_EXTENSIONS.contains(u'.' + entry.suffix().toLower()))
                continue;
            // The canonical path resolves links, so a file reached through two folders appears
            // once, under the first path found. It is empty when the path cannot be resolved,
            // hence the absolute path as a substitute. Lowering the key also merges paths that
            // differ only in case.
            QString key = entry.canonicalFilePath();
            if (key.isEmpty())
                key = entry.absoluteFilePath();
            key = key.toLower();
            if (seen.contains(key))
                continue;
            seen.insert(key);
            images.append(entry.filePath());
        }
    }
    return images;
}

// ---------------------------------------------------------------------------------------------------
// Structure

int event_index(const std::vector<ScenarioEvent> &events, const QString &event_id)
{
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].id == event_id)
            return static_cast<int>(i);
    return -1;
}

// Both ends are inclusive. With flags no, yes, yes, no, the first event gives {0, 2} and the
// fourth {3, 3}. An unknown id, or an event that itself uses a previous frame, heads no group and
// gives nothing.
std::optional<std::pair<int, int>> group_index_span(const std::vector<ScenarioEvent> &events, const QString &event_id)
{
    const int first = event_index(events, event_id);
    if (first < 0 || events[size_t(first)].use_previous_last_frame)
        return std::nullopt;
    int last = first;
    while (size_t(last) + 1 < events.size() && events[size_t(last) + 1].use_previous_last_frame)
        ++last;
    return std::pair{first, last};
}

// Collects an error for each misplaced event instead of stopping at the first. Positions in the
// messages count from 1.
QStringList validate_event_structure(const std::vector<ScenarioEvent> &events)
{
    QStringList errors;
    for (size_t i = 0; i < events.size(); ++i) {
        const ScenarioEvent &e = events[i];
        if (!e.use_previous_last_frame)
            continue;
        if (i == 0)
            errors.append(u"Event 1: cannot use previous last frame because there is no previous event."_s);
        else if (e.source_event_id != events[i - 1].id)
            errors.append(u"Event %1: must remain directly below the event whose last frame it uses."_s.arg(i + 1));
    }
    return errors;
}

std::vector<ChainInfo> detect_last_frame_chains(const std::vector<ScenarioEvent> &events)
{
    std::vector<ChainInfo> chains;
    // Starts at 1 because a chain includes the event above its first dependent one, read below as
    // i - 1. Flags no, yes, yes, no, yes give chain_1 with events 1 to 3 and chain_2 with events 4
    // and 5.
    size_t i = 1;
    while (i < events.size()) {
        if (!events[i].use_previous_last_frame) {
            ++i;
            continue;
        }
        size_t last = i;
        while (last + 1 < events.size() && events[last + 1].use_previous_last_frame)
            ++last;
        ChainInfo chain;
        chain.chain_id = u"chain_%1"_s.arg(chains.size() + 1);
        for (size_t k = i - 1; k <= last; ++k)
            chain.event_ids.append(events[k].id);
        chain.auto_join = true;
        chains.push_back(std::move(chain));
        // The event after a chain is either unflagged or past the end, so chains never share an
        // event.
        i = last + 1;
    }
    return chains;
}

// Each side prefers the scenario's size and falls back to the event's own legacy size. A 0 in the
// result means neither was valid for that side.
std::pair<int, int> resolve_render_dimensions(const ScenarioProject &project, const ScenarioEvent &event)
{
    const auto pick = [](int own, int legacy) {
        if (is_valid_dimension(own))
            return own;
        return is_valid_dimension(legacy) ? legacy : 0;
    };
    return {pick(project.width, event.width), pick(project.height, event.height)};
}

// Judges the scenario's own values and ignores event sizes, so a legacy size that
// resolve_render_dimensions would accept does not silence an error here.
QStringList scenario_setting_errors(const ScenarioProject &project)
{
    QStringList errors;
    if (auto c = validate_dimension(project.width))
        errors.append(u"Width: "_s + c->message);
    if (auto c = validate_dimension(project.height))
        errors.append(u"Height: "_s + c->message);
    if (auto c = validate_wan_frame_count(project.frame_count))
        errors.append(u"Frames: "_s + c->message);
    if (project.fps < 1 || project.fps > 120)
        errors.append(u"FPS must be between 1 and 120."_s);
    return errors;
}

} // namespace quorrin
