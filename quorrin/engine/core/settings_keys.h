#pragma once

// Every key of the settings document, one namespace per section (the section name is the tab id).
// Code names a setting only through these constants, so a misspelt key does not compile; each key's
// default is written once, in the defaults table (config.cpp), and readers take it from there.

#include <string_view>

namespace quorrin {

// A key inside one section of the settings document.
struct SettingKey {
    // Both fields are views over string literals, which live as long as the program, so the
    // constants below can be copied freely. A SettingKey built from a temporary string would
    // dangle once that string is gone.
    std::string_view section;
    // Unique only within its section, so a lookup or comparison needs both fields. They share one
    // type, so swapping them in an initialiser still compiles and gives section "width" with name
    // "window" in place of section "window" with name "width".
    std::string_view name;
};

namespace keys {

// The top-level record of the last tab the user switched to.
inline constexpr std::string_view ACTIVE_TAB = "active_tab";

namespace window {
// Must stay above the keys that use it. Each key picks up the SECTION of its own namespace, so
// moving MAXIMIZED into cropper would still compile but would address cropper/maximized instead of
// window/maximized.
inline constexpr std::string_view SECTION = "window";
inline constexpr SettingKey WIDTH{SECTION, "width"};
inline constexpr SettingKey HEIGHT{SECTION, "height"};
inline constexpr SettingKey MAXIMIZED{SECTION, "maximized"};
} // namespace window

namespace cropper {
inline constexpr std::string_view SECTION = "cropper";
// The same name string occurs in duplicate_speed_up and image_effect; the section alone keeps the
// three folder settings apart.
inline constexpr SettingKey FOLDER_PATH{SECTION, "folder_path"};
inline constexpr SettingKey SUFFIX{SECTION, "suffix"};
inline constexpr SettingKey KEEP_PROPORTIONS{SECTION, "keep_proportions"};
inline constexpr SettingKey OVERWRITE_MODE{SECTION, "overwrite_mode"};
inline constexpr SettingKey CURRENT_IMAGE_NAME{SECTION, "current_image_name"};
inline constexpr SettingKey CURRENT_IMAGE_INDEX{SECTION, "current_image_index"};
inline constexpr SettingKey CROP_RECT{SECTION, "crop_rect"};
} // namespace cropper

namespace duplicate_speed_up {
inline constexpr std::string_view SECTION = "duplicate_speed_up";
inline constexpr SettingKey FOLDER_PATH{SECTION, "folder_path"};
inline constexpr SettingKey DUPLICATES{SECTION, "duplicates"};
inline constexpr SettingKey SPEED_UP{SECTION, "speed_up"};
inline constexpr SettingKey FINAL{SECTION, "final"};
inline constexpr SettingKey FINAL_SPEED{SECTION, "final_speed"};
inline constexpr SettingKey CROP{SECTION, "crop"};
} // namespace duplicate_speed_up

namespace interpolate {
inline constexpr std::string_view SECTION = "interpolate";
inline constexpr SettingKey MODE{SECTION, "mode"};
inline constexpr SettingKey PATH{SECTION, "path"};
inline constexpr SettingKey SPEED_PERCENT{SECTION, "speed_percent"};
inline constexpr SettingKey DURATION{SECTION, "duration"};
inline constexpr SettingKey FPS{SECTION, "fps"};
inline constexpr SettingKey WIDTH{SECTION, "width"};
inline constexpr SettingKey HEIGHT{SECTION, "height"};
inline constexpr SettingKey RESIZE_PERCENT{SECTION, "resize_percent"};
inline constexpr SettingKey LOCK_ASPECT{SECTION, "lock_aspect"};
} // namespace interpolate

namespace trim_clip {
inline constexpr std::string_view SECTION = "trim_clip";
inline constexpr SettingKey VIDEO_PATH{SECTION, "video_path"};
inline constexpr SettingKey CURRENT_FRAME{SECTION, "current_frame"};
inline constexpr SettingKey TRIM_START_FRAME{SECTION, "trim_start_frame"};
inline constexpr SettingKey TRIM_END_FRAME{SECTION, "trim_end_frame"};
} // namespace trim_clip

namespace image_effect {
inline constexpr std::string_view SECTION = "image_effect";
inline constexpr SettingKey FOLDER_PATH{SECTION, "folder_path"};
// Unlike cropper, this section has no index key beside the name, so code serving both sections
// cannot count on one.
inline constexpr SettingKey CURRENT_IMAGE_NAME{SECTION, "current_image_name"};
inline constexpr SettingKey SATURATION{SECTION, "saturation"};
inline constexpr SettingKey NOISE{SECTION, "noise"};
inline constexpr SettingKey CONTRAST{SECTION, "contrast"};
inline constexpr SettingKey BRIGHTNESS{SECTION, "brightness"};
inline constexpr SettingKey BLOOM{SECTION, "bloom"};
inline constexpr SettingKey RED{SECTION, "red"};
inline constexpr SettingKey GREEN{SECTION, "green"};
inline constexpr SettingKey BLUE{SECTION, "blue"};
inline constexpr SettingKey SELECTED_PRESET{SECTION, "selected_preset"};
inline constexpr SettingKey PRESETS{SECTION, "presets"};
inline constexpr SettingKey SHOW_ORIGINAL{SECTION, "show_original"};
} // namespace image_effect

namespace encode_brand {
inline constexpr std::string_view SECTION = "encode_brand";
inline constexpr SettingKey VIDEO_PATH{SECTION, "video_path"};
// Separate from encode_merge/brand and settings/selected_brand: a value stored under one of the
// three is not found through the others.
inline constexpr SettingKey BRAND{SECTION, "brand"};
inline constexpr SettingKey INCLUDE_LOGO{SECTION, "include_logo"};
inline constexpr SettingKey INCLUDE_WATERMARK{SECTION, "include_watermark"};
inline constexpr SettingKey IS_3D{SECTION, "is_3d"};
} // namespace encode_brand

namespace openpose_3d {
inline constexpr std::string_view SECTION = "openpose_3d";
inline constexpr SettingKey POSE_NAME{SECTION, "pose_name"};
inline constexpr SettingKey SELECTED_SAVED_POSE{SECTION, "selected_saved_pose"};
inline constexpr SettingKey OUTPUT_PRESET{SECTION, "output_preset"};
inline constexpr SettingKey LAST_OUTPUT_FOLDER{SECTION, "last_output_folder"};
} // namespace openpose_3d

namespace organizer {
inline constexpr std::string_view SECTION = "organizer";
inline constexpr SettingKey SOURCE_ROOTS{SECTION, "source_roots"};
inline constexpr SettingKey SPLITTER_SIZES{SECTION, "splitter_sizes"};
inline constexpr SettingKey LAST_FOLDER{SECTION, "last_folder"};
} // namespace organizer

namespace settings {
// This is one section among the others, not the root of the document: LOGO_PATH addresses
// settings/logo_path, whereas ACTIVE_TAB belongs to no section and is therefore a bare
// string_view.
inline constexpr std::string_view SECTION = "settings";
inline constexpr SettingKey BRAND_NAME{SECTION, "brand_name"};
inline constexpr SettingKey LOGO_PATH{SECTION, "logo_path"};
inline constexpr SettingKey WATERMARK_PATH{SECTION, "watermark_path"};
inline constexpr SettingKey SELECTED_BRAND{SECTION, "selected_brand"};
inline constexpr SettingKey COMFYUI_ROOT{SECTION, "comfyui_root"};
inline constexpr SettingKey COMFYUI_API_URL{SECTION, "comfyui_api_url"};
// Further servers a scenario run renders on beside comfyui_api_url (array of base URLs).
inline constexpr SettingKey COMFYUI_EXTRA_API_URLS{SECTION, "comfyui_extra_api_urls"};
inline constexpr SettingKey COMFYUI_STARTER_APP{SECTION, "comfyui_starter_app"};
inline constexpr SettingKey SELECTED_WAN22_MODEL{SECTION, "selected_wan22_model"};
inline constexpr SettingKey RESOURCE_MANIFEST_VERSION{SECTION, "resource_manifest_version"};
inline constexpr SettingKey LAST_RESOURCE_SCAN{SECTION, "last_resource_scan"};
inline constexpr SettingKey RESOURCE_PATHS{SECTION, "resource_paths"};
inline constexpr SettingKey DOWNLOAD_PREFERENCES{SECTION, "download_preferences"};
inline constexpr SettingKey UPDATE_CHANNEL{SECTION, "update_channel"};
} // namespace settings

namespace scenarios {
inline constexpr std::string_view SECTION = "scenarios";
inline constexpr SettingKey LAST_SCENARIO_PATH{SECTION, "last_scenario_path"};
// The tab's own layout: the thumbnail column's width and the height of the progress row and log below
// the event list, in pixels; whether the log is folded to one line.
inline constexpr SettingKey THUMBNAIL_COLUMN_WIDTH{SECTION, "thumbnail_column_width"};
inline constexpr SettingKey LOG_HEIGHT{SECTION, "log_height"};
inline constexpr SettingKey LOG_COLLAPSED{SECTION, "log_collapsed"};
inline constexpr SettingKey WORKFLOW_FOLDERS{SECTION, "workflow_folders"};
inline constexpr SettingKey DEFAULT_WIDTH{SECTION, "default_width"};
inline constexpr SettingKey DEFAULT_HEIGHT{SECTION, "default_height"};
inline constexpr SettingKey DEFAULT_FRAME_COUNT{SECTION, "default_frame_count"};
inline constexpr SettingKey DEFAULT_FPS{SECTION, "default_fps"};
inline constexpr SettingKey DEFAULT_WAN22_MODEL{SECTION, "default_wan22_model"};
inline constexpr SettingKey DEFAULT_PRESET_ID{SECTION, "default_preset_id"};
inline constexpr SettingKey CUSTOM_PRESETS{SECTION, "custom_presets"};
inline constexpr SettingKey AUTO_JOIN_DEFAULT{SECTION, "auto_join_default"};
inline constexpr SettingKey RUN_ENCODE_AFTER_DEFAULT{SECTION, "run_encode_after_default"};
inline constexpr SettingKey PLAY_SOUND_AT_END_DEFAULT{SECTION, "play_sound_at_end_default"};
inline constexpr SettingKey STARTUP_TIMEOUT_SECONDS{SECTION, "startup_timeout_seconds"};
inline constexpr SettingKey RENDER_TIMEOUT_SECONDS{SECTION, "render_timeout_seconds"};
inline constexpr SettingKey SEAM_GUARD{SECTION, "seam_guard"};
// How long a ComfyUI server may answer nothing at all (no connection, resets, time-outs) before the work
// it holds fails and, with several servers, moves to the others.
inline constexpr SettingKey SERVER_SILENCE_SECONDS{SECTION, "server_silence_seconds"};
} // namespace scenarios

namespace encode_merge {
inline constexpr std::string_view SECTION = "encode_merge";
inline constexpr SettingKey SOURCE_FOLDER{SECTION, "source_folder"};
inline constexpr SettingKey AUDIO_PATH{SECTION, "audio_path"};
inline constexpr SettingKey WIDTH{SECTION, "width"};
inline constexpr SettingKey HEIGHT{SECTION, "height"};
// interpolate has an "fps" of its own, while scenarios uses "default_fps". A text search for the
// quoted name finds two sections, so check the namespace before changing either.
inline constexpr SettingKey FPS{SECTION, "fps"};
inline constexpr SettingKey CROSS_X{SECTION, "cross_x"};
inline constexpr SettingKey TRUNCATE{SECTION, "truncate"};
inline constexpr SettingKey CAM_MOTION{SECTION, "cam_motion"};
inline constexpr SettingKey S_WIGGLE{SECTION, "s_wiggle"};
inline constexpr SettingKey WIGGLE_MODE{SECTION, "wiggle_mode"};
inline constexpr SettingKey WIGGLE_PRESET{SECTION, "wiggle_preset"};
inline constexpr SettingKey CUSTOM_WIGGLE{SECTION, "custom_wiggle"};
inline constexpr SettingKey BRAND{SECTION, "brand"};
inline constexpr SettingKey BRAND_INTRO_MODE{SECTION, "brand_intro_mode"};
inline constexpr SettingKey TITLE{SECTION, "title"};
} // namespace encode_merge

} // namespace keys

} // namespace quorrin
