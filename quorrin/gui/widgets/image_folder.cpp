/*
 * Makes one image file the current image of a folder tab by storing its name, then getting its
 * folder listed exactly once.
 */
#include "quorrin/gui/widgets/image_folder.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QFileInfo>
#include <QLineEdit>

namespace quorrin {

void open_image_in_folder(PathPicker *folder_field, SettingsStore &store, SettingKey current_name, const QString &file,
                          const std::function<void()> &relist)
{
    const QFileInfo info(file);
    if (!info.isFile())
        return;
    // Stored before the field changes, because the listing that follows may already read it.
    store.set(current_name, u8(info.fileName()), false);
    const QString folder = info.path();
    const bool same_folder = folder_field->edit()->text() == folder;
    folder_field->setText(folder);
    if (same_folder)
        relist();
}

} // namespace quorrin
