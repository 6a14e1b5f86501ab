#pragma once
// What a test mail server (aiosmtpd, tests/support) received, one JSON file per mail.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tarvel::test {

struct ReceivedMail {
    std::string mail_from;
    std::vector<std::string> rcpt_tos;
    std::string content;
    // As Python's email package parses the content: header values by name, the Date
    // header's time in seconds since 1970 (0 when it does not parse) and the parser's
    // defects.
    std::map<std::string, std::string> headers;
    std::int64_t date = 0;
    std::vector<std::string> defects;
};

// The mails of the folder in the order they came; none for a missing folder.
std::vector<ReceivedMail> received_mails(const std::filesystem::path& folder);

}  // namespace tarvel::test
