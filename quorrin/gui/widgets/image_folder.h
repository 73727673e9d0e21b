#pragma once

// For the tabs that browse a folder of images and take a single image from the Organizer.

#include "quorrin/engine/core/settings_keys.h"

#include <QString>

#include <functional>

namespace quorrin {

class PathPicker;
class SettingsStore;

// An existing file becomes the current image (its name stored under current_name, not yet saved) and
// its folder the text of folder_field. Setting the same text again fires no change signal, so relist
// is called in that case; otherwise the field's change handling lists the folder. Anything but a file
// changes nothing.
void open_image_in_folder(PathPicker *folder_field, SettingsStore &store, SettingKey current_name, const QString &file,
                          const std::function<void()> &relist);

} // namespace quorrin
