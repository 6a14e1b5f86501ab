/*
 * Reads the JSON files of a mail folder and turns each into a ReceivedMail, ordered by path.
 */
#include "support/received_mail.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "support/temp_dir.hpp"

namespace tarvel::test {

std::vector<ReceivedMail> received_mails(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::exists(folder)) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() == ".json") {
                files.push_back(entry.path());
            }
        }
    }
    // The directory iterator promises no order, so the order of arrival rests on file names that
    // sort that way.
    std::sort(files.begin(), files.end());
    std::vector<ReceivedMail> mails;
    for (const auto& file : files) {
        // Text that is not valid JSON throws here instead of being passed over.
        const auto json = nlohmann::json::parse(read_file(file));
        mails.push_back({json["mail_from"], json["rcpt_tos"], json["content"], json["headers"],
                         json["date"], json["defects"]});
    }
    return mails;
}

}  // namespace tarvel::test
