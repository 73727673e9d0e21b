/*
 * Gives tests a private installation folder and scoped changes to process-wide state, plus helpers
 * that turn file errors into exceptions. TempInstall and EnvOverride each remember the old value,
 * set the new one and restore it on destruction, so nested objects must end in reverse order.
 */
#include "support/temp_install.h"
#include "support/test_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace quorrin::test {

TempInstall::TempInstall(bool create_dirs)
    : m_layout(Paths::for_root(m_dir.path(), m_dir.filePath(u"QRN resources"_s))), m_previous(paths())
{
    // Checked before the layout changes: a constructor that throws gets no destructor call to
    // restore it.
    if (!m_dir.isValid())
        throw std::runtime_error("could not create a temporary folder");
    set_paths_for_testing(m_layout);
    if (create_dirs)
        ensure_resource_dirs();
}

TempInstall::~TempInstall()
{
    set_paths_for_testing(m_previous);
}

EnvOverride::EnvOverride(const char *name, const std::optional<QString> &value) : m_name(name)
{
    // An unset variable leaves m_previous empty, which keeps it distinct from one set to an empty
    // value.
    if (qEnvironmentVariableIsSet(name))
        m_previous = qgetenv(name);
    if (value)
        qputenv(name, value->toUtf8());
    else
        qunsetenv(name);
}

EnvOverride::~EnvOverride()
{
    if (m_previous)
        qputenv(m_name.constData(), *m_previous);
    else
        qunsetenv(m_name.constData());
}

void write_file(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A short write counts as a failure too.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("could not write " + path.toStdString());
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("could not read " + path.toStdString());
    return file.readAll();
}

QString test_tool(const QString &name)
{
    return QStringLiteral(QRN_TEST_TOOLS_DIR) + u'/' + name;
}

} // namespace quorrin::test
