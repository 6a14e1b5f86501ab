#include "core/upload/accepted_journal.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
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

// The prepared record's text; none when there is none or it cannot be read.
std::optional<std::string> prepared_text(const platform::OpenFolder& folder,
                                         const std::string& name) {
    std::string text;
    try {
        folder.read_file(name, [&text](std::string_view chunk) { text += chunk; });
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return text;
}

std::string record_name(std::size_t number) {
    return std::string(ACCEPTED_JOURNAL_PREFIX) + std::to_string(number);
}

}  // namespace

AcceptedJournal::AcceptedJournal(fs::path staging) : staging_(std::move(staging)) {}

std::string AcceptedJournal::text_of(const std::vector<fs::path>& files) const {
    nlohmann::ordered_json record;
    record[FILES] = nlohmann::ordered_json::array();
    for (const auto& file : files) {
        record[FILES].push_back(path_text(file.lexically_relative(staging_)));
    }
    return record_text(record, -1);
}

void AcceptedJournal::prepare(const std::vector<fs::path>& files) {
    const std::string name(PREPARED_RECORD_NAME);
    std::optional<platform::OpenFolder> folder;
    try {
        folder = platform::OpenFolder::open(staging_);
        platform::ExclusiveFile file = replace_record(*folder, name, text_of(files));
        file.sync();
        file.close();
    } catch (const std::exception& e) {
        log::warning("The record of the batch awaiting its answer cannot be prepared in {}: {}",
                     path_text(staging_), e.what());
        if (folder) {
            try_remove(*folder, name);
        }
    }
}

void AcceptedJournal::drop_prepared() {
    try {
        platform::OpenFolder::open(staging_).remove(std::string(PREPARED_RECORD_NAME));
    } catch (const std::exception& e) {
        log::warning("The record prepared for a batch in {} cannot be removed: {}",
                     path_text(staging_), e.what());
    }
}

void AcceptedJournal::record(const std::vector<fs::path>& files) {
    const std::string text = text_of(files);
    const auto folder = platform::OpenFolder::open(staging_);
    const std::vector<std::string> names = record_names(staging_);
    std::size_t number = names.size() + 1;
    while (std::find(names.begin(), names.end(), record_name(number)) != names.end()) {
        ++number;
    }
    // The prepared record is on disk already, so its name is all that is left to take;
    // otherwise the record is written whole and forced to disk under a temporary name
    // first. Either way a power cut leaves the record or none.
    const std::string prepared(PREPARED_RECORD_NAME);
    if (prepared_text(folder, prepared) == text) {
        folder.rename_no_replace(prepared, folder, record_name(number));
    } else {
        publish_record(folder, record_name(number), text);
        try_remove(folder, prepared);
    }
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
        folder.remove(std::string(PREPARED_RECORD_NAME));
    } catch (const std::exception& e) {
        log::warning("The journal of accepted files in {} cannot be removed: {}",
                     path_text(staging_), e.what());
    }
}

}  // namespace tarvel::core
