/*
 * Small model files are built byte by byte, and a folder tree is filled with them. The safetensors
 * builders stack: the header function makes the prefix and JSON, the next appends the body, and
 * the truncating one cuts that result.
 */
#include "support/comfyui_tree.h"

#include "support/temp_install.h"

#include <QDir>
#include <QtEndian>

using namespace Qt::StringLiterals;

namespace quorrin::test {

QByteArray safetensors_header(qint64 data_bytes)
{
    // One U8 element is one byte, so the same number serves as shape and end offset: 64 gives
    // shape [64] and data_offsets [0,64].
    const QByteArray header = QByteArray(R"({"__metadata__":{"format":"pt"},"w":{"dtype":"U8","shape":[)") +
                              QByteArray::number(data_bytes) + "],\"data_offsets\":[0," +
                              QByteArray::number(data_bytes) + "]}}";
    // The 8-byte little-endian prefix counts only the JSON, not itself.
    QByteArray length(8, '\0');
    qToLittleEndian<quint64>(quint64(header.size()), length.data());
    return length + header;
}

QByteArray safetensors_bytes(int data_bytes)
{
    return safetensors_header(data_bytes) + QByteArray(data_bytes, '\x11');
}

QByteArray truncated_safetensors_bytes(int data_bytes, int kept_bytes)
{
    const QByteArray whole = safetensors_bytes(data_bytes);
    // Only the body is shortened: with 64 and 10, the last 54 bytes go and the header stays whole.
    return whole.left(whole.size() - data_bytes + kept_bytes);
}

QByteArray gguf_bytes(int filler_bytes)
{
    // The version follows the magic as a 4-byte little-endian number, whatever the host's byte
    // order.
    QByteArray version(4, '\0');
    qToLittleEndian<quint32>(3, version.data());
    return QByteArray("GGUF") + version + QByteArray(filler_bytes, '\x22');
}

QString make_complete_comfyui_tree(const QString &parent, const QString &name)
{
    const QString root = QDir(parent).filePath(name);
    const auto put = [&](const char *relative, const QByteArray &bytes) {
        write_file(QDir(root).filePath(QString::fromLatin1(relative)), bytes);
    };
    put("models/diffusion_models/Wan2.2-I2V-A14B-HighNoise-Q3_K_S-005.gguf", gguf_bytes());
    put("models/diffusion_models/Wan2.2-I2V-A14B-LowNoise-Q3_K_S-006.gguf", gguf_bytes());
    put("models/vae/wan_2.1_vae.safetensors", safetensors_bytes());
    put("models/text_encoders/umt5_xxl_fp8_e4m3fn_scaled.safetensors", safetensors_bytes());
    // The custom nodes are empty folders; only their names are present.
    for (const char *node : {"ComfyUI-GGUF", "ComfyUI-DynamicPrompts", "ComfyUI-Custom-Scripts"})
        QDir(root).mkpath(u"custom_nodes/"_s + QString::fromLatin1(node));
    QDir(root).mkpath(u"models/loras"_s);
    return root;
}

} // namespace quorrin::test
