#pragma once

// Model files for inventory tests: real headers with small bodies, and the kinds of damage a broken
// download leaves behind.

#include <QByteArray>
#include <QString>

namespace quorrin::test {

// The length field and JSON header of a safetensors file with one tensor of data_bytes bytes.
QByteArray safetensors_header(qint64 data_bytes);
// A safetensors file with one tensor of data_bytes bytes, complete.
QByteArray safetensors_bytes(int data_bytes = 64);
// The same file cut short: its header promises data_bytes, fewer follow.
QByteArray truncated_safetensors_bytes(int data_bytes = 64, int kept_bytes = 10);
// A GGUF file: magic "GGUF", version 3, then filler.
QByteArray gguf_bytes(int filler_bytes = 32);

// A ComfyUI folder under parent/name with models/ and custom_nodes/, holding every file the preferred
// model (qrn-wan22-i2v-a14b-q3ks) needs, each with a sound header. Returns the root.
QString make_complete_comfyui_tree(const QString &parent, const QString &name = QStringLiteral("ComfyUI"));

} // namespace quorrin::test
