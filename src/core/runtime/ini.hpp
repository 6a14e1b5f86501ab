#pragma once
// The INI codec of the settings files. Written here rather than taken from a library
// because the files need strict duplicate errors, case-folded keys and an order-keeping
// model that a merge-save can write back without losing unknown sections.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tarvel::core {

// A file that does not follow the INI rules (repeated section or key, an entry before
// the first section, a line that is neither).
TARVEL_DEFINE_ERROR(IniParseError, ValueError);

// One section: keys in lower case, in file order.
class IniSection {
  public:
    using Entry = std::pair<std::string, std::string>;

    explicit IniSection(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    const std::vector<Entry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

    bool contains(std::string_view key) const;
    std::optional<std::string> get(std::string_view key) const;
    // Replaces the value in place, or appends a new key. Throws ValueError for a key or
    // value that the file could not hold (a line break, "=" in a key, an empty key).
    void set(std::string_view key, std::string_view value);
    void erase(std::string_view key);
    void clear() { entries_.clear(); }

  private:
    std::string name_;
    std::vector<Entry> entries_;
};

class IniDocument {
  public:
    // Throws IniParseError; source names the text in the message.
    static IniDocument parse(std::string_view text, std::string_view source = "<text>");
    // Throws IniParseError, or OSError when the file cannot be read.
    static IniDocument load(const std::filesystem::path& path);

    // "[NAME]", then "key = value" lines, then a blank line, for every section.
    std::string to_string() const;

    const std::vector<IniSection>& sections() const { return sections_; }
    bool empty() const { return sections_.empty(); }
    bool has_section(std::string_view name) const { return find(name) != nullptr; }
    const IniSection* find(std::string_view name) const;
    IniSection* find(std::string_view name);
    // The section, appended at the end when missing.
    IniSection& section(std::string_view name);
    IniSection& operator[](std::string_view name) { return section(name); }

    std::optional<std::string> get(std::string_view section, std::string_view key) const;
    void set(std::string_view section, std::string_view key, std::string_view value);
    // Every key of the other document, set on top of this one.
    void merge(const IniDocument& other);

  private:
    std::vector<IniSection> sections_;
};

}  // namespace tarvel::core
