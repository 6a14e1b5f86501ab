/*
 * Finds the single server installer entry in the downloaded version list, checks its address, and
 * compares server versions. parse_manifest walks the text line by line, lets entry_at pick out
 * addresses, and hands the only one to installer_path and then to a file name pattern. The version
 * found there must also pass version_key, the function is_newer_than_program uses for comparing. A
 * refused text or address ends in a ValueError carrying one of the fixed messages below; only
 * is_newer_than_program turns that error into a plain false.
 */
#include "core/monitoring/update_manifest.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <regex>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "core/runtime/constants.hpp"

namespace tarvel::core {
namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr std::string_view ENTRY_NAME = "tarvel_server";
constexpr std::string_view HTTPS = "https://";
// Leaves out the newline, so the entry's name and its colon must stand on the same line.
constexpr std::string_view LINE_BLANKS = " \t\r\f\v";

constexpr std::string_view INVALID_VERSION = "Invalid Tarvel Server version.";
constexpr std::string_view ONE_ENTRY =
    "The update list must contain exactly one Tarvel_Server entry.";
constexpr std::string_view WRONG_HOST =
    "The server installer must use the Brovik HTTPS download host.";
constexpr std::string_view WRONG_FILE_NAME =
    "The server installer filename does not contain a supported version.";

// The pattern admits digits only, but of any length: a number beyond 64 bits makes from_chars fail
// and is refused like a malformed version.
std::uint64_t whole_number(const std::ssub_match& digits) {
    std::uint64_t value = 0;
    const std::string_view text(digits.first, digits.second);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        throw ValueError(std::string(INVALID_VERSION));
    }
    return value;
}

// Gives the text's size instead of npos when only blanks remain, so that callers can pass the
// result to substr without it throwing.
std::size_t skip(std::string_view text, std::size_t at, std::string_view blanks) {
    const std::size_t end = text.find_first_not_of(blanks, at);
    return end == std::string_view::npos ? text.size() : end;
}

// The entry's address when the line starting at `at` begins a "Tarvel_Server:" entry.
std::optional<std::string_view> entry_at(std::string_view text, std::size_t at) {
    at = skip(text, at, LINE_BLANKS);
    if (lower_ascii(text.substr(at, ENTRY_NAME.size())) != ENTRY_NAME) {
        return std::nullopt;
    }
    at = skip(text, at + ENTRY_NAME.size(), LINE_BLANKS);
    if (at >= text.size() || text[at] != ':') {
        return std::nullopt;
    }
    at = skip(text, at + 1, BLANKS);
    // An entry with another scheme is no entry at all, so a list holding just that one fails as
    // having no entry rather than for its host.
    if (!text.substr(at).starts_with(HTTPS)) {
        return std::nullopt;
    }
    const std::size_t end = text.find_first_of(BLANKS, at);
    return text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

// The path of the installer address, after the host and address form are checked.
std::string_view installer_path(std::string_view address, std::string_view download_host) {
    const std::string_view rest = address.substr(HTTPS.size());
    // An address without a path gives npos here; min turns it into the full length, which leaves
    // the path empty.
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, authority_end);
    const std::string_view path = rest.substr(authority_end);
    // An "@" or ":" in the authority means user information or a port. Both are refused outright,
    // so what remains can be compared as a whole with the download host, ignoring case.
    if (authority.empty() || authority.find_first_of("@:") != std::string_view::npos ||
        lower_ascii(authority) != lower_ascii(download_host) ||
        path.find_first_of("?#") != std::string_view::npos) {
        throw ValueError(std::string(WRONG_HOST));
    }
    return path;
}

}  // namespace

VersionKey version_key(std::string_view version) {
    static const std::regex FORM(R"((\d+)\.(\d+)\.(\d+)(?:\.?[Rr][Cc](\d+))?)");
    std::smatch parts;
    // The match results point into this string, so it must live until the last whole_number call.
    const std::string text(version);
    if (!std::regex_match(text, parts, FORM)) {
        throw ValueError(std::string(INVALID_VERSION));
    }
    const bool candidate = parts[4].matched;
    // "1.2.3" becomes {1, 2, 3, 1, 0} and "1.2.3RC2" becomes {1, 2, 3, 0, 2}; the fourth element
    // decides before the candidate number is looked at.
    return {whole_number(parts[1]), whole_number(parts[2]), whole_number(parts[3]),
            candidate ? 0 : 1, candidate ? whole_number(parts[4]) : 0};
}

bool is_newer_than_program(std::string_view version) {
    try {
        return version_key(version) > version_key(VERSION);
    } catch (const ValueError&) {
        return false;
    }
}

std::string host_name(std::string_view url) {
    const std::size_t scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    // The path is cut off before the search for "@", so an "@" inside the path is not taken for
    // the end of user information.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        rest = rest.substr(at + 1);
    }
    if (rest.starts_with('[')) {
        // A bracketed IPv6 host contains colons itself and is kept up to its bracket: "[::1]:443"
        // gives "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the result is empty.
        return std::string(rest.substr(0, rest.find(']') + 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

UpdateInfo parse_manifest(std::string_view text, std::string_view download_host) {
    if (text.starts_with(BOM)) {
        text.remove_prefix(BOM.size());
    }
    std::vector<std::string_view> addresses;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t resume = at;
        if (const auto address = entry_at(text, at)) {
            addresses.push_back(*address);
            // The address may stand on a later line; the next entry begins after it.
            resume = static_cast<std::size_t>(address->data() - text.data()) + address->size();
        }
        const std::size_t next = text.find('\n', resume);
        at = next == std::string_view::npos ? text.size() : next + 1;
    }
    // Two entries are refused even when they are identical, and so is a list without any.
    if (addresses.size() != 1) {
        throw ValueError(std::string(ONE_ENTRY));
    }
    const std::string address(addresses.front());
    static const std::regex FILE_NAME(
        R"(/software/Brovik-Tarvel-Server-Setup-v(\d+\.\d+\.\d+(?:\.?RC\d+)?)\.exe)");
    const std::string path(installer_path(address, download_host));
    std::smatch match;
    if (!std::regex_match(path, match, FILE_NAME)) {
        throw ValueError(std::string(WRONG_FILE_NAME));
    }
    std::string version = match[1].str();
    // Called only for its exception: the file name pattern accepts digits of any length, while
    // version_key refuses numbers that do not fit 64 bits.
    version_key(version);
    return {std::move(version), address};
}

}  // namespace tarvel::core
