#pragma once

// The inventory of a ComfyUI installation: which model files and custom node packages it holds, and,
// for each registered WAN 2.2 model, whether everything it needs is there.
//
//     const InventoryResult inventory = scan_comfyui(root, {.model_ids = QStringList{model_id},
//                                                           .progress = progress, .cancel = &cancel});
//     store.set(keys::settings::RESOURCE_PATHS, inventory.to_settings_value());
//
// A scan lists folders, reads file sizes and the first bytes of .safetensors and .gguf files (their
// headers), so a folder of very large models is scanned in moments; SHA-256 digests are computed only
// when asked for. A file that is present but cannot be a complete model (zero bytes, a header that does
// not hold together, a size other than the registered one) is never reported as found.
//
// Blocking; runs on a job's worker thread or in command mode. Nothing here keeps state between calls.

#include "quorrin/engine/comfyui/wan22_registry.h"
#include "quorrin/engine/core/errors.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/json_io.h"

#include <QString>
#include <QStringList>

#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace quorrin {

// A scan that could not run or was stopped; the message is shown as it is.
class InventoryError : public Error {
public:
    using Error::Error;
};

inline constexpr std::array<const char *, 11> RESOURCE_STATES{"Found",
                                                              "Missing",
                                                              "Optional",
                                                              "Alternative available",
                                                              "Invalid",
                                                              "Incomplete",
                                                              "Outdated",
                                                              "Misplaced but usable",
                                                              "Misplaced and should be relocated",
                                                              "Unknown",
                                                              "Download required"};

inline constexpr std::array<const char *, 8> MODEL_SUFFIXES{".safetensors", ".gguf", ".ckpt",  ".pt",
                                                            ".pth",         ".bin",  ".model", ".json"};

// Category and the folders (relative to the ComfyUI root) searched for it, in order.
struct CategoryFolders {
    const char *category;
    std::vector<const char *> folders;
};
const std::vector<CategoryFolders> &category_folders();

// Scanned after the six file categories: the sub-folders of custom_nodes.
inline constexpr auto CUSTOM_NODES_CATEGORY = "custom_nodes";

inline constexpr qint64 SHA256_CHUNK_BYTES = 1048576;

struct DiscoveredResource {
    QString path; // absolute, links resolved
    QString category;
    qint64 size_bytes = 0;
    QString state = QStringLiteral("Unknown"); // "Unknown", "Incomplete" (zero bytes) or "Invalid"
    QString sha256;                            // lower-case hex, or empty
    // Why the file cannot be a complete model ("Invalid"); not part of the stored value, the scan's
    // warnings carry it.
    QString problem;

    ordered_json to_json() const;
};

struct ResourceAssessment {
    QString resource_id;
    QString category;
    QString state;
    QStringList expected_filenames;
    QString actual_path;
    QString message;
    qint64 size_bytes = 0;

    ordered_json to_json() const;
};

struct ModelAssessment {
    QString model_id;
    QString display_name;
    QString state; // "Installed", "Incomplete" or "Missing"
    std::vector<ResourceAssessment> resources;
    int recommended_vram_gb = 0;
    QString notes;

    ordered_json to_json() const;
};

struct InventoryResult {
    QString root;
    std::vector<DiscoveredResource> resources;
    std::vector<ModelAssessment> models;
    QStringList warnings;
    QString scanned_at;

    // {"root", "scanned_at", "resources", "models", "warnings"}: the value stored under
    // settings/resource_paths, which the scenario preflight reads.
    ordered_json to_settings_value() const;
};

// The folder, "~" expanded, absolute and links resolved. Fails with "Configured ComfyUI root folder was
// not found." or "The selected folder does not contain a ComfyUI models directory.".
QString validate_comfyui_root(const QString &root);

struct ScanOptions {
    bool checksum = false;
    // Models to assess, in registry order; nullopt: all. An id that is not registered selects nothing.
    std::optional<QStringList> model_ids;
    ProgressFn progress;
    // Read between categories: a set flag ends the scan with "Resource scan cancelled.".
    const CancelFlag *cancel = nullptr;
    // Registry file to read; nullopt: registry_path().
    std::optional<QString> registry_path;
};

// Progress: 5 "Discovering ComfyUI folders", 10 16 22 27 33 39 45 "Scanning <category>", 50 "Matching
// WAN 2.2 models", 95 "Building download plan", 100 "Scan complete". Throws InventoryError.
InventoryResult scan_comfyui(const QString &root, const ScanOptions &options = {});

// Lower-case hexadecimal SHA-256 of the file, read chunk_bytes at a time. Throws InventoryError when
// the file cannot be read.
QString file_sha256(const QString &path, qint64 chunk_bytes = SHA256_CHUNK_BYTES);

// Why a model file of this size cannot be complete, judged from its header alone: a .safetensors whose
// header length or JSON header cannot be read or whose tensor data runs past the end of the file, a
// .gguf without its magic and a known version. Empty for a sound header and for other kinds of file.
QString model_header_problem(const QString &path, qint64 size_bytes);

// Assessment of one requirement against the discovered files (first match in discovery order).
ResourceAssessment assess_requirement(const ResourceRequirement &requirement,
                                      const std::vector<DiscoveredResource> &resources);
ModelAssessment assess_model(const ModelProfile &model, const std::vector<DiscoveredResource> &resources);

// UTC time in ISO 8601 with microseconds and "+00:00"; the fraction is left out when it is zero.
QString format_scanned_at(std::chrono::system_clock::time_point time);

// The lines of the Settings tab's inventory box: root, file count, then each model's state and one
// indented line per requirement (with " — <path>" when a file was found).
QStringList inventory_report_lines(const InventoryResult &result);

// The Settings tab's scan: holds the resource_operations() slot as "resource scan" for the whole scan
// (ResourceBusyError when another operation holds it), assesses only model_id, logs "Found <count>
// resources." and returns the inventory.
InventoryResult run_resource_scan(const QString &root, const QString &model_id, const CancelFlag &cancel,
                                  const LogFn &log, const ProgressFn &progress);

// Whether some requirement of some assessed model needs a download.
bool needs_download(const InventoryResult &result);

} // namespace quorrin
