#include "quorrin/engine/core/config.h"

#include "quorrin/engine/core/paths.h"

#include <QDir>
#include <QFileInfo>

namespace quorrin {

namespace {

ordered_json make_defaults()
{
    using j = ordered_json;
    j d = j::object();
    d["active_tab"] = "settings";
    d["window"] = {{"width", 1280}, {"height", 900}, {"maximized", false}};
    d["cropper"] = {{"folder_path", ""},        {"suffix", "_cropped"},       {"keep_proportions", true},
                    {"overwrite_mode", "Ask"},  {"current_image_name", ""},   {"current_image_index", 0},
                    {"crop_rect", nullptr}};
    d["duplicate_speed_up"] = {{"folder_path", ""},
                               {"duplicates", 3},
                               {"speed_up", 12},
                               {"final", 2},
                               {"final_speed", 70},
                               {"crop", {{"top", 24}, {"bottom", 0}, {"left", 12}, {"right", 12}}}};
    d["interpolate"] = {{"mode", "File"},     {"path", ""},         {"speed_percent", 100},
                        {"duration", ""},     {"fps", 30},          {"width", 0},
                        {"height", 0},        {"resize_percent", 100}, {"lock_aspect", true},
                        {"suffix", "_100_30fps"}};
    d["trim_clip"] = {{"video_path", ""}, {"current_frame", 0}, {"trim_start_frame", 0}, {"trim_end_frame", 0}};
    d["image_effect"] = {{"folder_path", ""}, {"current_image_name", ""}, {"saturation", 0},
                         {"noise", 0},        {"contrast", 0},            {"brightness", 0},
                         {"bloom", 0},        {"red", 0},                 {"green", 0},
                         {"blue", 0},         {"selected_preset", ""},    {"presets", j::object()},
                         {"show_original", false}};
    d["encode_brand"] = {{"video_path", ""},       {"brand", "zelmark"}, {"include_logo", true},
                         {"include_watermark", true}, {"is_3d", false}};
    d["openpose_3d"] = {{"pose_name", ""},
                        {"selected_saved_pose", ""},
                        {"output_preset", "Pose PNG only"},
                        {"last_output_folder", ""}};
    d["organizer"] = {{"source_roots", j::array()}, {"splitter_sizes", {260, 500, 500}}, {"last_folder", ""}};
    d["settings"] = {{"brand_name", ""},
                     {"logo_path", ""},
                     {"watermark_path", ""},
                     {"selected_brand", "zelmark"},
                     {"comfyui_root", ""},
                     {"comfyui_api_url", "http://127.0.0.1:8188"},
                     {"comfyui_starter_app", ""},
                     {"selected_wan22_model", "qrn-wan22-i2v-a14b-q3ks"},
                     {"resource_manifest_version", 0},
                     {"last_resource_scan", ""},
                     {"resource_paths", j::object()},
                     {"download_preferences", {{"resume", true}, {"verify_checksums", true}}},
                     {"update_channel", "stable"}};
    d["scenarios"] = {{"last_scenario_path", ""},
                      {"workflow_folders", j::array()},
                      {"default_width", 1080},
                      {"default_height", 768},
                      {"default_frame_count", 121},
                      {"default_fps", 18},
                      {"default_wan22_model", "qrn-wan22-i2v-a14b-q3ks"},
                      {"default_preset_id", "wan22-16gb-horizontal"},
                      {"custom_presets", j::array()},
                      {"auto_join_default", true},
                      {"run_encode_after_default", false},
                      {"play_sound_at_end_default", false},
                      {"startup_timeout_seconds", 180},
                      {"render_timeout_seconds", 7200}};
    d["encode_merge"] = {{"source_folder", ""},
                         {"audio_path", ""},
                         {"width", 1536},
                         {"height", 1536},
                         {"fps", 24},
                         {"cross_x", 10},
                         {"truncate", 0},
                         {"cam_motion", 0},
                         {"s_wiggle", 0},
                         {"wiggle_mode", "Flow"},
                         {"wiggle_preset", "Custom"},
                         {"custom_wiggle", {{"cam_motion", 0}, {"s_wiggle", 0}, {"wiggle_mode", "Flow"}}},
                         {"brand", "None"},
                         {"brand_intro_mode", "Overlay on first"},
                         {"title", ""}};
    return d;
}

void remove_retired_keys(ordered_json &doc)
{
    if (auto it = doc.find("settings"); it != doc.end() && it->is_object()) {
        it->erase("openai_api_key");
        it->erase("openai_model");
    }
    doc.erase("talk");
}

} // namespace

const ordered_json &default_settings()
{
    static const ordered_json defaults = make_defaults();
    return defaults;
}

void merge_settings(ordered_json &base, const ordered_json &loaded)
{
    for (auto it = loaded.begin(); it != loaded.end(); ++it) {
        auto existing = base.find(it.key());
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

ordered_json SettingsStore::load() const
{
    ensure_resource_dirs();
    ordered_json doc = default_settings();
    if (auto loaded = read_json_file(m_path); loaded && loaded->is_object()) {
        merge_settings(doc, *loaded);
        remove_retired_keys(doc);
    }
    return doc;
}

void SettingsStore::save()
{
    ensure_resource_dirs();
    auto guard = lock();
    write_json_file_atomic(m_path, m_data);
}

ordered_json SettingsStore::get(const std::string &section) const
{
    auto guard = lock();
    auto it = m_data.find(section);
    return it == m_data.end() ? ordered_json::object() : *it;
}

ordered_json SettingsStore::get(const std::string &section, const std::string &key, const ordered_json &def) const
{
    auto guard = lock();
    auto it = m_data.find(section);
    if (it == m_data.end() || !it->is_object())
        return def;
    auto value = it->find(key);
    return value == it->end() ? def : *value;
}

QString SettingsStore::get_string(const std::string &section, const std::string &key, const QString &def) const
{
    const ordered_json v = get(section, key);
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : def;
}

long long SettingsStore::get_int(const std::string &section, const std::string &key, long long def) const
{
    const ordered_json v = get(section, key);
    if (v.is_number_integer())
        return v.get<long long>();
    if (v.is_number_float())
        return static_cast<long long>(v.get<double>());
    return def;
}

double SettingsStore::get_double(const std::string &section, const std::string &key, double def) const
{
    const ordered_json v = get(section, key);
    return v.is_number() ? v.get<double>() : def;
}

bool SettingsStore::get_bool(const std::string &section, const std::string &key, bool def) const
{
    const ordered_json v = get(section, key);
    return v.is_boolean() ? v.get<bool>() : def;
}

void SettingsStore::set(const std::string &section, const std::string &key, const ordered_json &value, bool save_now)
{
    auto guard = lock();
    ordered_json &target = m_data[section];
    if (!target.is_object())
        target = ordered_json::object();
    target[key] = value;
    if (save_now)
        save();
}

void SettingsStore::set_active_tab(const std::string &tab_id)
{
    auto guard = lock();
    m_data["active_tab"] = tab_id;
    save();
}

} // namespace quorrin
