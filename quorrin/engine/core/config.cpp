/*
 * Builds the table of default settings once, converts values given as text into the kind a setting
 * holds, and keeps the settings document in memory and on disk. The table serves three purposes:
 * it is the base that a loaded file is merged over, the fallback of the typed readers, and the
 * evidence from which a key's kind is derived. Loading copies the defaults, merges the file over
 * them and then drops retired keys. After that, reads and writes go to the in-memory document
 * under the store's recursive lock, and the file changes only on a save.
 */
#include "quorrin/engine/core/config.h"

#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/numbers.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/core/text.h"

#include <QDir>
#include <QFileInfo>

#include <set>
#include <string>
#include <utility>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// Filled in place: built once, on first use.
struct DefaultsTable {
    DefaultsTable();
    DefaultsTable(const DefaultsTable &) = delete;
    DefaultsTable &operator=(const DefaultsTable &) = delete;

    // Section objects keyed by section name, holding the defaults by key name. The order of
    // insertion is kept, so it also becomes the order of the known keys in a saved file.
    ordered_json doc;
    // Numeric keys whose values may hold a fraction although their default is whole.
    std::set<std::pair<std::string, std::string>> fractional;
};

// The JSON type of each default matters as much as its value, because setting_kind reads the kind
// from it. Writing 0 where "" stood would change which values the key accepts.
DefaultsTable::DefaultsTable()
{
    using j = ordered_json;
    DefaultsTable &table = *this;
    j &d = doc;
    d = j::object();
    // Indexing creates a section the first time one of its keys is put, so no section needs to be
    // declared beforehand.
    const auto put = [&d](SettingKey key, j value) { d[key.section][key.name] = std::move(value); };
    // Also records the key as fractional. The default 30 is a JSON integer, so its type alone
    // would make the key a whole number and a value such as 29.97 would be refused.
    const auto put_fraction = [&](SettingKey key, j value) {
        put(key, std::move(value));
        table.fractional.emplace(std::string(key.section), std::string(key.name));
    };
    // Sits at the top level as a plain string rather than in a section, which is why it bypasses
    // put and has its own setter.
    d[keys::ACTIVE_TAB] = "settings";
    put(keys::window::WIDTH, 1280);
    put(keys::window::HEIGHT, 900);
    put(keys::window::MAXIMIZED, false);
    put(keys::cropper::FOLDER_PATH, "");
    put(keys::cropper::SUFFIX, "_cropped");
    put(keys::cropper::KEEP_PROPORTIONS, true);
    put(keys::cropper::OVERWRITE_MODE, "Ask");
    put(keys::cropper::CURRENT_IMAGE_NAME, "");
    put(keys::cropper::CURRENT_IMAGE_INDEX, 0);
    // A null default gives the key no kind, so setting_value_of_kind passes a value for it through
    // unchecked.
    put(keys::cropper::CROP_RECT, nullptr);
    put(keys::duplicate_speed_up::FOLDER_PATH, "");
    put(keys::duplicate_speed_up::DUPLICATES, 3);
    put(keys::duplicate_speed_up::SPEED_UP, 12);
    put(keys::duplicate_speed_up::FINAL, 2);
    put(keys::duplicate_speed_up::FINAL_SPEED, 70);
    // Being an object, this merges key by key: a file that holds only "top": 10 still gets 0, 12
    // and 12 for the other sides.
    put(keys::duplicate_speed_up::CROP, j::object({{"top", 24}, {"bottom", 0}, {"left", 12}, {"right", 12}}));
    put(keys::interpolate::MODE, "File");
    put(keys::interpolate::PATH, "");
    put_fraction(keys::interpolate::SPEED_PERCENT, 100);
    put(keys::interpolate::DURATION, "");
    put_fraction(keys::interpolate::FPS, 30);
    put(keys::interpolate::WIDTH, 0);
    put(keys::interpolate::HEIGHT, 0);
    put_fraction(keys::interpolate::RESIZE_PERCENT, 100);
    put(keys::interpolate::LOCK_ASPECT, true);
    put(keys::trim_clip::VIDEO_PATH, "");
    put(keys::trim_clip::CURRENT_FRAME, 0);
    put(keys::trim_clip::TRIM_START_FRAME, 0);
    put(keys::trim_clip::TRIM_END_FRAME, 0);
    put(keys::image_effect::FOLDER_PATH, "");
    put(keys::image_effect::CURRENT_IMAGE_NAME, "");
    put_fraction(keys::image_effect::SATURATION, 0);
    put_fraction(keys::image_effect::NOISE, 0);
    put_fraction(keys::image_effect::CONTRAST, 0);
    put_fraction(keys::image_effect::BRIGHTNESS, 0);
    put_fraction(keys::image_effect::BLOOM, 0);
    put_fraction(keys::image_effect::RED, 0);
    put_fraction(keys::image_effect::GREEN, 0);
    put_fraction(keys::image_effect::BLUE, 0);
    put(keys::image_effect::SELECTED_PRESET, "");
    put(keys::image_effect::PRESETS, j::object());
    put(keys::image_effect::SHOW_ORIGINAL, false);
    put(keys::encode_brand::VIDEO_PATH, "");
    put(keys::encode_brand::BRAND, "zelmark");
    put(keys::encode_brand::INCLUDE_LOGO, true);
    put(keys::encode_brand::INCLUDE_WATERMARK, true);
    put(keys::encode_brand::IS_3D, false);
    put(keys::openpose_3d::POSE_NAME, "");
    put(keys::openpose_3d::SELECTED_SAVED_POSE, "");
    put(keys::openpose_3d::OUTPUT_PRESET, "Pose PNG only");
    put(keys::openpose_3d::LAST_OUTPUT_FOLDER, "");
    put(keys::organizer::SOURCE_ROOTS, j::array());
    // Arrays are replaced whole on loading, so a shorter list in the file is not topped up from
    // this one.
    put(keys::organizer::SPLITTER_SIZES, j::array({260, 500, 500}));
    put(keys::organizer::LAST_FOLDER, "");
    put(keys::settings::BRAND_NAME, "");
    put(keys::settings::LOGO_PATH, "");
    put(keys::settings::WATERMARK_PATH, "");
    put(keys::settings::SELECTED_BRAND, "zelmark");
    put(keys::settings::COMFYUI_ROOT, "");
    put(keys::settings::COMFYUI_API_URL, "http://127.0.0.1:8188");
    put(keys::settings::COMFYUI_EXTRA_API_URLS, j::array());
    put(keys::settings::COMFYUI_STARTER_APP, "");
    put(keys::settings::SELECTED_WAN22_MODEL, "qrn-wan22-i2v-a14b-q3ks");
    put(keys::settings::RESOURCE_MANIFEST_VERSION, 0);
    put(keys::settings::LAST_RESOURCE_SCAN, "");
    put(keys::settings::RESOURCE_PATHS, j::object());
    put(keys::settings::DOWNLOAD_PREFERENCES, j::object({{"resume", true}, {"verify_checksums", true}}));
    put(keys::settings::UPDATE_CHANNEL, "stable");
    put(keys::scenarios::LAST_SCENARIO_PATH, "");
    put(keys::scenarios::THUMBNAIL_COLUMN_WIDTH, 260);
    put(keys::scenarios::LOG_HEIGHT, 84);
    put(keys::scenarios::LOG_COLLAPSED, false);
    put(keys::scenarios::WORKFLOW_FOLDERS, j::array());
    put(keys::scenarios::DEFAULT_WIDTH, 1080);
    put(keys::scenarios::DEFAULT_HEIGHT, 768);
    put(keys::scenarios::DEFAULT_FRAME_COUNT, 121);
    put(keys::scenarios::DEFAULT_FPS, 18);
    put(keys::scenarios::DEFAULT_WAN22_MODEL, "qrn-wan22-i2v-a14b-q3ks");
    put(keys::scenarios::DEFAULT_PRESET_ID, "wan22-16gb-horizontal");
    put(keys::scenarios::CUSTOM_PRESETS, j::array());
    put(keys::scenarios::AUTO_JOIN_DEFAULT, true);
    put(keys::scenarios::RUN_ENCODE_AFTER_DEFAULT, false);
    put(keys::scenarios::PLAY_SOUND_AT_END_DEFAULT, false);
    put(keys::scenarios::STARTUP_TIMEOUT_SECONDS, 180);
    put(keys::scenarios::RENDER_TIMEOUT_SECONDS, 7200);
    put(keys::scenarios::SEAM_GUARD, true);
    put(keys::scenarios::SERVER_SILENCE_SECONDS, 60);
    put(keys::encode_merge::SOURCE_FOLDER, "");
    put(keys::encode_merge::AUDIO_PATH, "");
    put(keys::encode_merge::WIDTH, 1536);
    put(keys::encode_merge::HEIGHT, 1536);
    put(keys::encode_merge::FPS, 24);
    put(keys::encode_merge::CROSS_X, 10);
    put(keys::encode_merge::TRUNCATE, 0);
    put(keys::encode_merge::CAM_MOTION, 0);
    put(keys::encode_merge::S_WIGGLE, 0);
    put(keys::encode_merge::WIGGLE_MODE, "Flow");
    put(keys::encode_merge::WIGGLE_PRESET, "Custom");
    put(keys::encode_merge::CUSTOM_WIGGLE, j::object({{"cam_motion", 0}, {"s_wiggle", 0}, {"wiggle_mode", "Flow"}}));
    put(keys::encode_merge::BRAND, "None");
    put(keys::encode_merge::BRAND_INTRO_MODE, "Overlay on first");
    put(keys::encode_merge::TITLE, "");
}

const DefaultsTable &defaults_table()
{
    // Initialisation of a local static is thread-safe, and the table is const afterwards, so
    // references into it can be read without a lock for the life of the process.
    static const DefaultsTable table;
    return table;
}

// Must run after the merge, since merging keeps keys the defaults do not know. Erasing an absent
// key does nothing, and the file itself loses these keys only at the next save.
void remove_retired_keys(ordered_json &doc)
{
    // A loaded file may have replaced the section with a non-object, on which erasing by key would
    // throw.
    if (auto it = doc.find("settings"); it != doc.end() && it->is_object()) {
        it->erase("openai_api_key");
        it->erase("openai_model");
    }
    // Interpolate names its outputs by a speed/rate folder; the old file-name suffix field is gone.
    if (auto it = doc.find("interpolate"); it != doc.end() && it->is_object())
        it->erase("suffix");
    doc.erase("talk");
}

} // namespace

const ordered_json &default_settings()
{
    return defaults_table().doc;
}

SettingKind setting_kind(std::string_view section, std::string_view key)
{
    const ordered_json &value = default_setting({section, key});
    switch (value.type()) {
    case ordered_json::value_t::string:
        return SettingKind::Text;
    case ordered_json::value_t::boolean:
        return SettingKind::TruthValue;
    case ordered_json::value_t::array:
        return SettingKind::List;
    case ordered_json::value_t::object:
        return SettingKind::Object;
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float:
        // For example, the interpolate FPS default of 30 is in the fractional set and gives
        // Number, while its WIDTH default of 0 is not and gives WholeNumber.
        return defaults_table().fractional.contains({std::string(section), std::string(key)})
                   ? SettingKind::Number
                   : SettingKind::WholeNumber;
    default:
        return SettingKind::Unknown;
    }
}

ordered_json setting_value_of_kind(std::string_view section, std::string_view key, const ordered_json &value)
{
    const SettingKind kind = setting_kind(section, key);
    // A number given for a text key therefore stays a number, and get_string will later answer
    // with the default instead.
    if (kind == SettingKind::Unknown || kind == SettingKind::Text)
        return value;
    // Stays empty for a value that is not text, so the word comparisons below cannot match it. The
    // trimmed form is used for conversion only; the error message quotes the value as given.
    const QString text = value.is_string() ? qs(value.get_ref<const std::string &>()).trimmed() : QString();
    // Only text is parsed, giving no result when it is not valid JSON; another value is passed on
    // as it is and must already have the right type.
    const auto as_json = [&]() -> std::optional<ordered_json> {
        return value.is_string() ? parse_json(text.toUtf8()) : std::optional<ordered_json>(value);
    };
    std::optional<ordered_json> typed;
    const char *expected = "";
    switch (kind) {
    case SettingKind::WholeNumber:
        expected = "a whole number";
        if (value.is_string()) {
            if (const auto number = to_int(text))
                typed = *number;
        } else if (value.is_number_integer() || value.is_number_unsigned()) {
            typed = value;
        } else if (const auto number = json_whole_number(value)) {
            typed = *number; // 60.0 from a command set
        }
        break;
    case SettingKind::Number:
        expected = "a number";
        if (value.is_number())
            typed = value;
        else if (const auto number = json_decimal(value, /*text=*/true))
            typed = *number;
        break;
    case SettingKind::TruthValue: {
        expected = "true or false";
        const QString word = text.toLower();
        // The text "1" passes as true, but the JSON number 1 fails: it is not a boolean and leaves
        // the word empty.
        if (value.is_boolean())
            typed = value;
        else if (word == u"true"_s || word == u"yes"_s || word == u"on"_s || word == u"1"_s)
            typed = true;
        else if (word == u"false"_s || word == u"no"_s || word == u"off"_s || word == u"0"_s)
            typed = false;
        break;
    }
    case SettingKind::List:
        expected = "a list (a JSON array)";
        if (auto doc = as_json(); doc && doc->is_array())
            typed = std::move(doc);
        break;
    case SettingKind::Object:
        expected = "an object (a JSON object)";
        if (auto doc = as_json(); doc && doc->is_object())
            typed = std::move(doc);
        break;
    // Both kinds returned early above; the cases keep the switch complete.
    case SettingKind::Unknown:
    case SettingKind::Text:
        break;
    }
    if (typed)
        return *typed;
    // Invalid UTF-8 is replaced while dumping, since the strict handler would throw a JSON
    // exception in place of the Error meant for the user.
    const QString given =
        value.is_string() ? u"\"%1\""_s.arg(qs(value.get_ref<const std::string &>()))
                          : QString::fromStdString(value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
    throw Error(u"%1.%2 expects %3; got %4."_s.arg(qs(section), qs(key), QString::fromLatin1(expected), given));
}

const ordered_json &default_setting(SettingKey key)
{
    // A shared null returned by reference for an unknown section or key, so callers can hold the
    // result without a lifetime concern. Its null type is what makes setting_kind answer Unknown.
    static const ordered_json none;
    const ordered_json &defaults = default_settings();
    const auto section = defaults.find(key.section);
    if (section == defaults.end())
        return none;
    const auto value = section->find(key.name);
    return value == section->end() ? none : *value;
}

// Both arguments must be objects. Merging {"a": {"x": 5, "z": 1}} into {"a": {"x": 3, "y": 2}}
// gives {"a": {"x": 5, "y": 2, "z": 1}}.
void merge_settings(ordered_json &base, const ordered_json &loaded)
{
    for (auto it = loaded.begin(); it != loaded.end(); ++it) {
        auto existing = base.find(it.key());
        // Recursion needs an object on both sides. Otherwise the loaded value wins, even a null or
        // a scalar in place of a whole section, so the readers have to check a section's type.
        if (existing != base.end() && existing->is_object() && it->is_object())
            merge_settings(*existing, *it);
        else
            base[it.key()] = *it;
    }
}

SettingsStore::SettingsStore(const QString &path) : m_path(path.isEmpty() ? paths().settings_path : path)
{
    m_data = load();
}

// Works on a local copy and leaves m_data alone, so it needs no lock, and calling it on a live
// store does not discard unsaved changes.
ordered_json SettingsStore::load() const
{
    ensure_resource_dirs();
    ordered_json doc = default_settings();
    // Tolerant reading: a value the file cannot hold as written (a lone surrogate, a whole number
    // beyond 64 bits) costs that value only, not every setting at the next save.
    const std::optional<QByteArray> bytes = read_file_bytes(m_path);
    // An unreadable file, unparsable bytes and a document that is not an object all end the same
    // way, with the plain defaults.
    if (auto loaded = bytes ? parse_json_tolerant(*bytes) : std::nullopt; loaded && loaded->is_object()) {
        merge_settings(doc, *loaded);
        remove_retired_keys(doc);
    }
    return doc;
}

void SettingsStore::save()
{
    ensure_resource_dirs();
    // Held during the write so that no other thread alters the document while it is being
    // serialised. The mutex is recursive because the setters call save with the lock already
    // taken.
    auto guard = lock();
    write_json_file_atomic(m_path, m_data);
}

ordered_json SettingsStore::get(std::string_view section) const
{
    auto guard = lock();
    auto it = m_data.find(section);
    // The copy is made before the guard is released; a reference would let the caller read the
    // document unlocked.
    return it == m_data.end() ? ordered_json::object() : *it;
}

ordered_json SettingsStore::get(std::string_view section, std::string_view key, const ordered_json &def) const
{
    auto guard = lock();
    auto it = m_data.find(section);
    if (it == m_data.end() || !it->is_object())
        return def;
    auto value = it->find(key);
    // A key that is present but null returns null, not def.
    return value == it->end() ? def : *value;
}

ordered_json SettingsStore::get(SettingKey key) const
{
    return get(key.section, key.name, default_setting(key));
}

QString SettingsStore::get_string(SettingKey key) const
{
    // The copy has to outlive the reference taken from it on the next line.
    const ordered_json v = get(key);
    return v.is_string() ? qs(v.get_ref<const std::string &>()) : json_text(default_setting(key));
}

long long SettingsStore::get_int(SettingKey key) const
{
    // With truncation, a stored 59.9 reads as 59 instead of falling back to the default.
    constexpr NumberTolerance tolerance{.fractions = NumberTolerance::Fractions::Truncate};
    if (const auto value = json_whole_number(get(key), tolerance))
        return *value;
    return json_whole_number(default_setting(key), tolerance).value_or(0);
}

double SettingsStore::get_double(SettingKey key) const
{
    if (const auto value = json_decimal(get(key)))
        return *value;
    return json_decimal(default_setting(key)).value_or(0.0);
}

bool SettingsStore::get_bool(SettingKey key) const
{
    const ordered_json v = get(key);
    // Only a real JSON boolean counts here: a stored "true" or 1 gives the default, and a default
    // that is not a boolean reads as false.
    if (v.is_boolean())
        return v.get<bool>();
    const ordered_json &def = default_setting(key);
    return def.is_boolean() && def.get<bool>();
}

// The value is stored without a check against the key's kind; input from outside should pass
// through setting_value_of_kind first.
void SettingsStore::set(std::string_view section, std::string_view key, const ordered_json &value, bool save_now)
{
    auto guard = lock();
    // A missing section is created as null here and turned into an object just below.
    ordered_json &target = m_data[section];
    if (!target.is_object())
        target = ordered_json::object();
    target[key] = value;
    // Saving under the same lock keeps the change and its write together. If the write throws, the
    // new value remains in memory.
    if (save_now)
        save();
}

void SettingsStore::set_active_tab(const std::string &tab_id)
{
    auto guard = lock();
    // Written directly because set would replace this top-level string with a section object.
    m_data[keys::ACTIVE_TAB] = tab_id;
    save();
}

} // namespace quorrin
