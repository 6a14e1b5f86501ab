/*
 * Turns a comma-separated list of IPv4 addresses and networks into address and mask pairs and
 * tests hosts against them. AllowList::parse reads its entries through parse_ipv4 and
 * parse_decimal and stores the results; allows then compares a host with the stored pairs. The
 * host must be in the byte order parse_ipv4 produces, first octet in the top byte.
 */
#include "snmp/allow_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "common/error.hpp"
#include "common/text.hpp"

namespace tarvel::snmp {

namespace {

// from_chars accepts neither a sign nor leading spaces, and the end check refuses trailing
// characters, so "+8" and "8 " both fail. Leading zeros stay decimal: "010" gives 10.
std::optional<unsigned> parse_decimal(std::string_view text, unsigned max) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.size() > 3 || ec != std::errc() || end != text.data() + text.size() ||
        value > max) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        const auto dot = text.find('.');
        // The first three parts must be followed by a dot and the fourth must not, so "1.2.3" and
        // "1.2.3.4.5" are both refused here.
        if ((part < 3) == (dot == std::string_view::npos)) {
            return std::nullopt;
        }
        const auto octet = parse_decimal(text.substr(0, dot), 255);
        if (!octet) {
            return std::nullopt;
        }
        address = (address << 8) | *octet;
        text = part < 3 ? text.substr(dot + 1) : std::string_view();
    }
    return address;
}

AllowList AllowList::parse(std::string_view text) {
    AllowList list;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view entry = trimmed_view(text.substr(0, comma));
        if (!entry.empty()) {
            const auto slash = entry.find('/');
            const auto address = parse_ipv4(entry.substr(0, slash));
            const auto length = slash == std::string_view::npos
                                    ? std::optional<unsigned>(32)
                                    : parse_decimal(entry.substr(slash + 1), 32);
            if (!address || !length) {
                throw ValueError(fmt::format("'{}' is not an IPv4 address or network", entry));
            }
            const std::uint32_t mask = *length == 0 ? 0 : ~std::uint32_t{0} << (32 - *length);
            list.networks_.push_back({*address & mask, mask});
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    return list;
}

bool AllowList::allows(std::uint32_t host) const {
    // An empty list allows no host.
    return std::any_of(networks_.begin(), networks_.end(),
                       [host](const Ipv4Network& network) { return network.contains(host); });
}

}  // namespace tarvel::snmp
