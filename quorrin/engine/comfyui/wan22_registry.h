#pragma once

#include "quorrin/engine/core/json_io.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace quorrin {

inline constexpr int REGISTRY_VERSION = 1;
inline constexpr auto DEFAULT_WAN22_MODEL_ID = "qrn-wan22-i2v-a14b-q3ks";

// One file or node package a model needs inside a ComfyUI installation.
struct ResourceRequirement {
    QString id;
    // "diffusion_models", "vae", "text_encoders", "clip_vision", "loras", "upscale_models" or "custom_nodes".
    QString category;
    // Accepted file names or "*" patterns; for "custom_nodes" the node package folder names.
    QStringList filenames;
    bool required = true;
    qint64 size_min_bytes = 0; // 0: no minimum
    // The file's exact size when the registry knows it (0: not known). A file of another size is a
    // broken or different download and is reported as invalid.
    qint64 size_bytes = 0;
    QString sha256; // carried, never compared
    QStringList alternative_categories;
};

struct WorkflowProfile {
    QString id;
    QString display_name;
    QStringList required_nodes;
    QString width_node;
    QString fps_node;
    bool supports_i2v = true;
};

struct ModelProfile {
    QString id;
    QString display_name;
    QString family;
    QString task; // "i2v" or "ti2v"
    QString precision;
    QString quantization;
    std::vector<ResourceRequirement> model_requirements;
    std::vector<ResourceRequirement> dependencies; // assessed after model_requirements
    QStringList compatible_lora_patterns;
    QString workflow_profile_id;
    int recommended_vram_gb = 0;
    QString notes;
};

// Records keyed by id, iterated in registry order.
template <typename T> class RegistryMap {
public:
    using const_iterator = typename std::vector<T>::const_iterator;

    const T *find(const QString &id) const
    {
        for (const T &item : m_items) {
            if (item.id == id)
                return &item;
        }
        return nullptr;
    }
    bool contains(const QString &id) const { return find(id) != nullptr; }
    QStringList ids() const
    {
        QStringList out;
        for (const T &item : m_items)
            out << item.id;
        return out;
    }
    size_t size() const { return m_items.size(); }
    bool empty() const { return m_items.empty(); }
    const T &at(size_t index) const { return m_items.at(index); }
    const_iterator begin() const { return m_items.begin(); }
    const_iterator end() const { return m_items.end(); }

    // Appends, or replaces an existing record with the same id in its place.
    void insert(T item)
    {
        for (T &existing : m_items) {
            if (existing.id == item.id) {
                existing = std::move(item);
                return;
            }
        }
        m_items.push_back(std::move(item));
    }

private:
    std::vector<T> m_items;
};

struct Wan22Registry {
    RegistryMap<WorkflowProfile> workflow_profiles;
    RegistryMap<ModelProfile> models;
};

// comfyui_assets_dir/registry/wan22-model-registry.json
QString registry_path();

// A fresh copy of the built-in registry: {"schema_version", "workflow_profiles", "models"}.
ordered_json default_registry_data();

// The built-in registry, with entries of the registry file (default registry_path()) replacing built-in
// entries of the same id in place and new ids appended. A missing, unreadable or unparsable file, or one
// with another "schema_version", is ignored: loading never fails because of the file.
Wan22Registry load_registry(const std::optional<QString> &path = std::nullopt);

// Whether a file name matches one of the requirement's patterns, ignoring letter case: either the whole
// name matches the pattern read as a wildcard ("*" is any run of characters, nothing else is special),
// or the pattern equals the name.
bool filename_matches(const ResourceRequirement &requirement, const QString &filename);

// How the model lists show a model: "{display name} · {precision} · {quantization} · {VRAM} GB", the
// quantization part only when the model has one.
QString model_choice_text(const ModelProfile &model);

} // namespace quorrin
