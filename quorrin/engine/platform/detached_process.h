#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace quorrin::platform {

// How to start a program that lives on independently of the application.
struct DetachedLaunch {
    QString program;
    // Argument list for systems that pass arguments as a vector.
    QStringList arguments;
    // Windows only: the command-line tail exactly as the child receives it (the command interpreters
    // apply their own quoting rules, so the generic quoting of an argument list cannot be used).
    QString native_arguments;
    QString working_dir;
    // Give the child its own console window where the system has such a thing.
    bool new_console = true;
};

// Starts the program detached: no handle is kept, the child is never waited for or stopped, and it
// does not share the application's standard streams (command mode prints one JSON document there).
// Returns the reason when the program could not be started.
std::optional<QString> start_detached(const DetachedLaunch &launch);

} // namespace quorrin::platform
