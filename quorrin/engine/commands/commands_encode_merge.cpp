#include "quorrin/engine/commands/command_tables.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/errors.h"

#include <QDir>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// Points the Encode Merge tab at a folder. The merge itself only runs in the window, so this is the
// section's only action.
CommandResult prepare(const CommandContext &context, const ordered_json &params)
{
    const QString folder = param_path(params, "source_folder");
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        throw Error("Source folder not found: " + display_path(folder));

    // Stored absolute: the window may start in another working folder than this command ran in.
    const std::string stored = display_path(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()));
    context.store.set(keys::encode_merge::SOURCE_FOLDER, stored);

    CommandResult result = context.ok("Encode/Merge source folder prepared.");
    result.updated_settings = ordered_json::object({{"encode_merge.source_folder", stored}});
    return result;
}

} // namespace

std::vector<CommandSpec> encode_merge_commands()
{
    return {
        {.section = "encode_merge",
         .action = "prepare",
         .parameters = {{.name = "source_folder", .required = true}},
         .modifies_files = true,
         .handler = prepare},
    };
}

} // namespace quorrin
