#include "core/upload/accepted_journal.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <utility>

#include "common/log.hpp"
#include "common/path_text.hpp"
#include "core/upload/staging_record.hpp"
#include "platforms/base/open_folder.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view FILES = "accepted";

// The names of the journal's records in the staging folder.
std::vector<std::string> record_names(const fs::path& staging) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_text(it->path().filename());
        if (name.starts_with(ACCEPTED_JOURNAL_PREFIX)) {
            names.push_back(name);
        }
    }
    return names;
}

std::string record_name(std::size_t number) {
    return std::string(ACCEPTED_JOURNAL_PREFIX) + std::to_string(number);
}

}  // namespace

AcceptedJournal::AcceptedJournal(fs::path staging) : staging_(std::move(staging)) {}

void AcceptedJournal::record(const std::vector<fs::path>& files) {
    nlohmann::ordered_json record;
    record[FILES] = nlohmann::ordered_json::array();
    for (const auto& file : files) {
        record[FILES].push_back(path_text(file.lexically_relative(staging_)));
    }
    // Written whole and forced to disk under a temporary name first: a power cut leaves
    // the record or none.
    const auto folder = platform::OpenFolder::open(staging_);
    const std::vector<std::string> names = record_names(staging_);
    std::size_t number = names.size() + 1;
    while (std::find(names.begin(), names.end(), record_name(number)) != names.end()) {
        ++number;
    }
    publish_record(folder, record_name(number), record_text(record, -1));
    folder.sync();
}

std::set<fs::path> AcceptedJournal::files() const {
    std::set<fs::path> files;
    try {
        const auto folder = platform::OpenFolder::open(staging_);
        for (const auto& name : record_names(staging_)) {
            const auto record = read_record(folder, name);
            if (!record) {
                continue;
            }
            const auto listed = record->find(FILES);
            if (listed == record->end() || !listed->is_array()) {
                continue;
            }
            for (const auto& file : *listed) {
                if (file.is_string()) {
                    files.insert(
                        (staging_ / utf8_path(file.get<std::string>())).lexically_normal());
                }
            }
        }
    } catch (const std::exception& e) {
        log::warning("The journal of accepted files in {} cannot be read: {}", path_text(staging_),
                     e.what());
    }
    return files;
}

void AcceptedJournal::clear() {
    try {
        const auto folder = platform::OpenFolder::open(staging_);
        for (const auto& name : record_names(staging_)) {
            folder.remove(name);
        }
    } catch (const std::exception& e) {
        log::warning("The journal of accepted files in {} cannot be removed: {}",
                     path_text(staging_), e.what());
    }
}

}  // namespace tarvel::core
