#pragma once

#include "quorrin/engine/core/paths.h"

#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace quorrin::test {

// A fresh installation root in a temporary folder, made the process layout for the lifetime of the
// object (the previous layout is restored afterwards). Folders are created as the application does.
class TempInstall {
public:
    explicit TempInstall(bool create_dirs = true);
    ~TempInstall();
    TempInstall(const TempInstall &) = delete;
    TempInstall &operator=(const TempInstall &) = delete;

    QString root() const { return m_dir.path(); }
    const Paths &layout() const { return m_layout; }
    // Absolute path of a file or folder inside the root.
    QString path(const QString &relative) const { return m_dir.filePath(relative); }

private:
    QTemporaryDir m_dir;
    Paths m_layout;
    Paths m_previous;
};

// Sets (or with nullopt removes) an environment variable for the lifetime of the object.
class EnvOverride {
public:
    EnvOverride(const char *name, const std::optional<QString> &value);
    ~EnvOverride();
    EnvOverride(const EnvOverride &) = delete;
    EnvOverride &operator=(const EnvOverride &) = delete;

private:
    QByteArray m_name;
    std::optional<QByteArray> m_previous;
};

// Writes bytes to a file, creating its folder.
void write_file(const QString &path, const QByteArray &bytes);
QByteArray read_file(const QString &path);

// Path of a helper program built from tests/support/tools.
QString test_tool(const QString &name);

} // namespace quorrin::test
