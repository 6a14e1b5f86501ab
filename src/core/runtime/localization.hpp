#pragma once
// Texts looked up by key in one JSON translation file per language, with English
// defaults so the program works without any file.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::core {

class LocalizationManager {
  public:
    explicit LocalizationManager(std::string language = "en");

    // The loaded text; else the default when given and not empty; else the key.
    std::string translate(std::string_view key, std::string_view fallback = {}) const;
    void set_language(std::string_view code);
    std::vector<std::string> get_available_languages() const { return available_; }
    std::string get_current_language() const { return current_; }

    // The existing candidate translation folders in lookup order (the first
    // candidate alone when none exists).
    static std::vector<std::filesystem::path> candidate_folders();

  private:
    void load();

    std::string current_;
    std::map<std::string, std::string, std::less<>> texts_;
    std::vector<std::string> available_;
};

}  // namespace tarvel::core
