#pragma once

// The section tables of command mode, internal to this folder. Each section's file defines its table
// next to the handlers the rows name; commands.cpp joins them in the order below (the registration
// order command_schemas() reports) and adds the "commands schema" row last.
//
// Adding a command to an existing section: one row in that section's table plus its handler, both in
// the section's file. A new section: a new file with its table function declared here, listed in this
// folder's CMakeLists.txt and joined in commands.cpp.

#include "quorrin/engine/commands/commands.h"

#include <vector>

namespace quorrin {

// Each is called once, when the registry is built.
std::vector<CommandSpec> settings_commands();     // commands_settings.cpp: get, set
std::vector<CommandSpec> comfyui_commands();      // commands_comfyui.cpp: status, start, scan_resources
std::vector<CommandSpec> scenarios_commands();    // commands_scenarios.cpp: load, save, run, resume, checkpoint
std::vector<CommandSpec> image_commands();        // commands_images.cpp: image_effect apply, cropper crop
std::vector<CommandSpec> encode_merge_commands(); // commands_encode_merge.cpp: prepare

} // namespace quorrin
