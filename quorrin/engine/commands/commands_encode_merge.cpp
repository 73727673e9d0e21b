#include "quorrin/engine/commands/commands.h"
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"

#include <QDir>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace quorrin {

// encode_merge prepare: points the Encode Merge tab at a folder. The merge itself only runs in the
// window, so this is the section's only action.
CommandResult handle_encode_merge_command(SettingsStore &store, const std::string &action, const ordered_json &params)
{
    if (action != "prepare")
        return CommandResult::failure("encode_merge", action, "Unknown command.");

    const QString folder = param_path(params, "source_folder");
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        throw Error("Source folder not found: " + display_path(folder));

    // Stored absolute: the window may start in another working folder than this command ran in.
    const std::string stored = display_path(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()));
    store.set(keys::encode_merge::SOURCE_FOLDER, stored);

    CommandResult result = CommandResult::ok("encode_merge", action, "Encode/Merge source folder prepared.");
    result.updated_settings = ordered_json::object({{"encode_merge.source_folder", stored}});
    return result;
}

} // namespace quorrin
