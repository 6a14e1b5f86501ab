/*
 * Each call takes a new count: the stored number is read and checked, raised by one and put on
 * disk before the caller gets it, so a failed write throws instead of handing out an unsaved
 * count.
 */
#include "snmp/engine_boots.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string>

#include "common/error.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "snmp/durable_file.hpp"
#include "snmp/message.hpp"

namespace tarvel::snmp {

namespace fs = std::filesystem;

namespace {

std::uint32_t read_boots(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        return 0;
    }
    const std::string text = trimmed(read_text(file));
    std::uint32_t boots = 0;
    const auto [end, parse] = std::from_chars(text.data(), text.data() + text.size(), boots);
    // from_chars stops at the first foreign character, so "12x" fails the end check; 4294967295
    // fits the type but is above MAX_INT32.
    if (text.empty() || parse != std::errc() || end != text.data() + text.size() ||
        boots > MAX_INT32) {
        throw ValueError(fmt::format(
            "The SNMP engine boots file {} is damaged. Delete it; the agent starts a new count.",
            path_text(file)));
    }
    return boots;
}

}  // namespace

std::uint32_t next_engine_boots(const fs::path& file) {
    const std::uint32_t boots = read_boots(file);
    // 2147483646 becomes 2147483647 and stays there; one more would store a number that read_boots
    // rejects.
    const std::uint32_t next = boots == MAX_INT32 ? boots : boots + 1;
    write_durably(file, std::to_string(next) + "\n");
    return next;
}

}  // namespace tarvel::snmp
