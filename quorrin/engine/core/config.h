#pragma once

#include "quorrin/engine/core/json_io.h"

#include <QString>

#include <mutex>
#include <string>

namespace quorrin {

// The complete defaults document (the result of loading when no usable file exists).
const ordered_json &default_settings();

// Deep merge as used when loading: objects merge key by key (loaded order kept after the known
// keys), any other loaded value replaces the default. Exposed for tests.
void merge_settings(ordered_json &base, const ordered_json &loaded);

// Every persistent preference, one section per tab, in "settings.json".
//
// Thread safety: the GUI thread and job threads (the scenario runner) share one store. Every member
// takes the store's lock; code that edits data() directly must hold lock() while it does.
class SettingsStore {
public:
    // Loads at once; an unusable file yields the defaults and is left untouched until the next save.
    explicit SettingsStore(const QString &path = {});

    const QString &path() const { return m_path; }

    // The live document. Hold lock() while reading or writing it from more than one thread.
    ordered_json &data() { return m_data; }
    const ordered_json &data() const { return m_data; }
    std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(m_mutex); }

    // A fresh document read from the file, merged over the defaults, retired keys removed.
    ordered_json load() const;
    // Writes the document atomically; throws Error on failure (the previous file stays intact).
    void save();

    // The section's value (a copy), or an empty object when the section is absent.
    ordered_json get(const std::string &section) const;
    // The key's value when the section is an object holding it, else def.
    ordered_json get(const std::string &section, const std::string &key, const ordered_json &def = nullptr) const;

    // Typed readers: def when absent or of another JSON type (numbers convert between int and double).
    QString get_string(const std::string &section, const std::string &key, const QString &def = {}) const;
    long long get_int(const std::string &section, const std::string &key, long long def = 0) const;
    double get_double(const std::string &section, const std::string &key, double def = 0.0) const;
    bool get_bool(const std::string &section, const std::string &key, bool def = false) const;

    // Stores value under section/key (a missing or non-object section becomes an object), then saves
    // unless save is false.
    void set(const std::string &section, const std::string &key, const ordered_json &value, bool save = true);
    void set_active_tab(const std::string &tab_id);

private:
    QString m_path;
    ordered_json m_data;
    mutable std::recursive_mutex m_mutex;
};

} // namespace quorrin
