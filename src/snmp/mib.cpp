/*
 * Turns metric maps into an ordered table of SNMP variables and answers exact and next-object
 * lookups on it. update() lays out the scalars and then each client row, and fill() names each
 * object and has metric_value() convert its metric. The entries are written in ascending OID order
 * and never sorted, so find() and next() can use binary search. Both return pointers into the
 * table, which hold only until the next update().
 */
#include "snmp/mib.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace tarvel::snmp {

namespace {

constexpr std::uint64_t MAX_GAUGE = std::numeric_limits<std::uint32_t>::max();

bool oid_less(const Oid& a, const Oid& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Negative numbers, NaN and text that is not entirely a number all give 0: "12" gives 12, but
// "12s", "-5" and a value too large for 64 bits give 0.
std::uint64_t whole_number(const MetricValue& value) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        return *number < 0 ? 0 : static_cast<std::uint64_t>(*number);
    }
    if (const auto* real = std::get_if<double>(&value)) {
        // Written as a negated comparison so that NaN, which compares false with everything, also
        // ends here.
        if (!(*real > 0)) {
            return 0;
        }
        // 1.8e19 lies just below 2^64, so the cast sees only values that fit; casting a larger
        // double would be undefined behaviour.
        return *real >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                               : static_cast<std::uint64_t>(*real);
    }
    const auto& text = std::get<std::string>(value);
    std::int64_t parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec != std::errc() || end != text.data() + text.size() || parsed < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(parsed);
}

std::string text_of(const MetricValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    return std::to_string(whole_number(value));
}

// Cut at a character boundary, so that the value stays valid UTF-8.
std::string cut_text(std::string text) {
    if (text.size() <= MAX_TEXT_BYTES) {
        return text;
    }
    // text[end] is the first byte to be dropped. If it continues a character, the cut moves back
    // to that character's lead byte: a three-byte character starting at 1023 leaves 1023 bytes.
    std::size_t end = MAX_TEXT_BYTES;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
    return text;
}

}  // namespace

Value metric_value(MetricType type, const Metrics& metrics, std::string_view name) {
    const auto found = metrics.find(name);
    if (type == MetricType::Text) {
        return Value::octets(found == metrics.end() ? std::string()
                                                    : cut_text(text_of(found->second)));
    }
    const std::uint64_t number = found == metrics.end() ? 0 : whole_number(found->second);
    switch (type) {
        case MetricType::Int:
            return Value::integer(
                static_cast<std::int32_t>(std::min<std::uint64_t>(number, MAX_INT32)));
        case MetricType::Gauge:
            return Value::gauge32(static_cast<std::uint32_t>(std::min(number, MAX_GAUGE)));
        default:
            return Value::counter64(number);
    }
}

MibTable::MibTable(Oid root) : root_(std::move(root)) {}

void MibTable::update(const Metrics& scalars, const MetricRows& rows) {
    // One block of 31 for the scalars and one for each row, so two rows make 93 entries. Existing
    // entries are overwritten in place.
    objects_.resize(OBJECTS.size() * (1 + rows.size()));
    std::size_t at = 0;
    fill(at, root_, scalars);
    Oid prefix = root_;
    prefix.push_back(ROWS_ARC);
    // A placeholder for the row number, which the loop replaces for each row.
    prefix.push_back(0);
    for (const auto& [row, metrics] : rows) {
        prefix.back() = row;
        fill(at, prefix, metrics);
    }
}

void MibTable::fill(std::size_t& at, const Oid& prefix, const Metrics& metrics) {
    // The order holds because OBJECTS ascends by index, ROWS_ARC (100) is above the last index
    // (31) and the row map is sorted. A new object has to keep to this.
    for (const auto& object : OBJECTS) {
        VarBind& entry = objects_[at++];
        entry.name = prefix;
        entry.name.push_back(object.index);
        entry.name.push_back(0);
        entry.value = metric_value(object.type, metrics, object.name);
    }
}

const Value* MibTable::find(const Oid& name) const {
    const auto it = std::lower_bound(
        objects_.begin(), objects_.end(), name,
        [](const VarBind& entry, const Oid& key) { return oid_less(entry.name, key); });
    return it != objects_.end() && it->name == name ? &it->value : nullptr;
}

const VarBind* MibTable::next(const Oid& name) const {
    // The name itself need not exist: the bare root leads to root.1.0, and root.31.0 leads to the
    // first row's first object.
    const auto it = std::upper_bound(
        objects_.begin(), objects_.end(), name,
        [](const Oid& key, const VarBind& entry) { return oid_less(key, entry.name); });
    return it == objects_.end() ? nullptr : &*it;
}

}  // namespace tarvel::snmp
