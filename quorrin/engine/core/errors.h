#pragma once

#include <QString>

#include <stdexcept>
#include <string>

namespace quorrin {

// Base of every failure the application raises on purpose. The message is one line meant for the
// user; boundaries (job runner, command dispatcher, event dispatch, bootstrap) turn it into text.
class Error : public std::runtime_error {
public:
    explicit Error(const QString &message) : std::runtime_error(message.toStdString()) {}
    explicit Error(const std::string &message) : std::runtime_error(message) {}
    explicit Error(const char *message) : std::runtime_error(message) {}

    QString message() const { return QString::fromUtf8(what()); }
};

// Readable name of the dynamic type of an exception, for crash reports and job failures.
std::string exception_type_name(const std::exception &e);

} // namespace quorrin
