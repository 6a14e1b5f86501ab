#include "core/runtime/localization.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include "common/error.hpp"
#include "common/path_text.hpp"
#include "core/runtime/utils.hpp"
#include "platforms/base/process.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;

namespace {

// Used whole, in place of a missing file. It is not merged under a loaded one, so a key that a
// translation file lacks is not looked up here.
const std::map<std::string, std::string, std::less<>>& built_in_texts() {
    static const std::map<std::string, std::string, std::less<>> texts{
        {"config_loaded", "Configuration loaded successfully."},
        {"config_saved", "Configuration saved successfully."},
        {"language_changed", "Language changed to: {}"},
        {"localization_initialized", "Localization initialized for language: {}"},
        {"error_loading_config", "Error loading configuration"},
    };
    return texts;
}

// The executable's folder when the program runs installed under <prefix>/bin, where
// translations may also lie beside the executable.
std::optional<fs::path> installed_executable_dir() {
    const fs::path exe_dir = platform::executable_path().parent_path();
    std::error_code ec;
    // For /opt/app/bin/program this tests /opt/app/share/brovik-tarvel. The error code overload
    // makes a folder that cannot be examined count as "not installed" instead of throwing.
    if (fs::is_directory(exe_dir.parent_path() / "share" / "brovik-tarvel", ec)) {
        return exe_dir;
    }
    return std::nullopt;
}

// The order matters: callers take the first folder that exists.
std::vector<fs::path> all_candidates() {
    std::vector<fs::path> candidates{Utils::resolve_runtime_path({"core", "locales"})};
    if (const auto exe_dir = installed_executable_dir()) {
        candidates.push_back(*exe_dir / "locales");
        candidates.push_back(*exe_dir / ".." / "Resources" / "locales");
        candidates.push_back(*exe_dir / ".." / "Resources" / "resources" / "locales");
    }
    candidates.push_back(Utils::resolve_runtime_path({"resources", "locales"}));
    candidates.push_back(Utils::resolve_runtime_path({"core", "locales"}));
    std::vector<fs::path> unique;
    for (const auto& candidate : candidates) {
        // Normalised so that two spellings of one folder compare equal, as
        // "bin/../Resources/locales" and "Resources/locales" do. This works on the text alone, so
        // the folder need not exist and links are not followed.
        const fs::path absolute = fs::absolute(candidate).lexically_normal();
        if (std::find(unique.begin(), unique.end(), absolute) == unique.end()) {
            unique.push_back(absolute);
        }
    }
    return unique;
}

std::vector<std::string> languages_in(const fs::path& folder) {
    std::vector<std::string> languages;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->path().extension() == ".json" && it->is_regular_file(type_ec)) {
            languages.push_back(path_text(it->path().stem()));
        }
    }
    std::sort(languages.begin(), languages.end());
    if (languages.empty()) {
        languages.emplace_back("en");
    }
    return languages;
}

std::map<std::string, std::string, std::less<>> read_texts(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(content);
    } catch (const nlohmann::json::exception& e) {
        throw JSONDecodeError(e.what());
    }
    if (!parsed.is_object()) {
        throw JSONDecodeError("A translation file must hold one JSON object: " + path_text(file));
    }
    std::map<std::string, std::string, std::less<>> texts;
    for (const auto& [key, value] : parsed.items()) {
        if (value.is_string()) {
            texts.emplace(key, value.get<std::string>());
        }
    }
    return texts;
}

}  // namespace

LocalizationManager::LocalizationManager(std::string language) : current_(std::move(language)) {
    const auto folders = candidate_folders();
    // Must come before load(), which accepts only languages found in this list.
    available_ = languages_in(folders.front());
    load();
}

std::vector<fs::path> LocalizationManager::candidate_folders() {
    const auto candidates = all_candidates();
    std::vector<fs::path> existing;
    std::error_code ec;
    std::copy_if(candidates.begin(), candidates.end(), std::back_inserter(existing),
                 [&ec](const fs::path& folder) { return fs::is_directory(folder, ec); });
    // Keeps the result non-empty, so callers may use front() without a check.
    if (existing.empty()) {
        existing.push_back(candidates.front());
    }
    return existing;
}

void LocalizationManager::load() {
    const fs::path folder = candidate_folders().front();
    std::error_code ec;
    // Both tests must pass. A file added after construction is not in available_, so its language
    // still falls back to "en", and get_current_language() then reports "en".
    if (!fs::exists(folder / (current_ + ".json"), ec) ||
        std::find(available_.begin(), available_.end(), current_) == available_.end()) {
        current_ = "en";
    }
    const fs::path file = folder / (current_ + ".json");
    texts_ = fs::exists(file, ec) ? read_texts(file) : built_in_texts();
}

std::string LocalizationManager::translate(std::string_view key, std::string_view fallback) const {
    // The map's std::less<> allows a search by string_view without building a string. Placeholders
    // such as "{}" come back unfilled.
    if (const auto it = texts_.find(key); it != texts_.end()) {
        return it->second;
    }
    return std::string(fallback.empty() ? key : fallback);
}

void LocalizationManager::set_language(std::string_view code) {
    current_ = std::string(code);
    load();
}

}  // namespace tarvel::core
