#pragma once

// Shared pieces of the fuzz targets. Each target is one fuzz/<name>_fuzzer.cpp defining
// LLVMFuzzerTestOneInput; the engine's own logging is silenced and the process works inside a
// temporary installation root, so a target never touches the user's files or the build tree.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorrin::fuzz {

// Makes a fresh temporary installation root the process layout (first call only) and returns it.
const QString &scratch_root();

// The input as bytes.
QByteArray bytes_of(const uint8_t *data, size_t size);

// Writes bytes to name inside the scratch root, replacing the previous input, and returns the path.
QString write_input(const QString &name, const QByteArray &bytes);

// Consumes the first byte of the input (0 when there is none) and returns it: a choice the target
// makes before handing the rest to the parser.
uint8_t take_byte(QByteArray &bytes);

// Whether commands of the section may run inside a fuzz target: they read and write the settings
// store only. Others start programs or write files wherever their parameters point.
bool runs_safely(const std::string &section);

// The bytes of a file of the source tree (a fixed fixture a target needs beside its input), by its path
// relative to the repository root; aborts when it cannot be read.
QByteArray repository_file(const char *relative_path);

// Stops the run with a report naming the broken promise when ok is false.
void require(bool ok, const char *promise);

} // namespace quorrin::fuzz
