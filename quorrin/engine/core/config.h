#pragma once

#include "quorrin/engine/core/json_io.h"
#include "quorrin/engine/core/settings_keys.h"

#include <QString>

#include <mutex>
#include <string>

namespace quorrin {

// The complete defaults document (the result of loading when no usable file exists).
const ordered_json &default_settings();

// The default of one key, from the defaults document.
const ordered_json &default_setting(SettingKey key);

// The kind of value a known setting holds, as the defaults table shows it: the kind of its default,
// with Number for the numeric keys whose values may be fractional (the tabs store decimals there) and
// WholeNumber for every other numeric one. Unknown for keys the table does not know and for defaults
// that are null.
enum class SettingKind { Unknown, Text, WholeNumber, Number, TruthValue, List, Object };
SettingKind setting_kind(std::string_view section, std::string_view key);

// A value given from outside (command mode) for a setting, in the key's kind, so that the typed readers
// see it: a text reads as a whole number, a number, a truth value (true/false, yes/no, on/off, 1/0), or
// for lists and objects as JSON; a non-text value must already be of the kind. Text keys and keys of
// unknown kind take the value as it came. Throws Error "<section>.<key> expects a whole number; got
// \"sixty\"." (or a number, true or false, a list, an object) when the value is not of the kind.
ordered_json setting_value_of_kind(std::string_view section, std::string_view key, const ordered_json &value);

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
    ordered_json get(std::string_view section) const;
    // The key's value when the section is an object holding it, else def. For keys that come from
    // outside (command mode, tests); the application's own code reads through the typed readers.
    ordered_json get(std::string_view section, std::string_view key, const ordered_json &def = nullptr) const;
    // The key's value, or its default when absent.
    ordered_json get(SettingKey key) const;

    // Typed readers: the key's default when the value is absent or not of the reader's kind. A
    // fraction reads as its whole part; a number beyond the range of long long is not a whole number.
    QString get_string(SettingKey key) const;
    long long get_int(SettingKey key) const;
    double get_double(SettingKey key) const;
    bool get_bool(SettingKey key) const;

    // Stores value under section/key (a missing or non-object section becomes an object), then saves
    // unless save is false.
    void set(std::string_view section, std::string_view key, const ordered_json &value, bool save = true);
    void set(SettingKey key, const ordered_json &value, bool save = true) { set(key.section, key.name, value, save); }
    void set_active_tab(const std::string &tab_id);

private:
    QString m_path;
    ordered_json m_data;
    mutable std::recursive_mutex m_mutex;
};

} // namespace quorrin
