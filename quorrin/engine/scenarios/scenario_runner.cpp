#include "quorrin/engine/scenarios/scenario_runner.h"

#include "quorrin/engine/core/errors.h"

#include <QDir>

using namespace Qt::StringLiterals;

namespace quorrin {

ordered_json load_checkpoint(const QString &path)
{
    const auto doc = read_json_file(path);
    if (!doc)
        throw Error(u"Could not load scenario checkpoint: %1"_s.arg(QDir::toNativeSeparators(path)));
    if (!doc->is_object() || !doc->contains("events") || !doc->at("events").is_array())
        throw Error("Scenario checkpoint is invalid.");
    return *doc;
}

} // namespace quorrin
