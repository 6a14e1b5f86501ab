/*
 * Checks how metrics turn into typed SNMP values and how a table of them is searched. The first
 * test runs metric_value over a list of cases. The others fill a MibTable through update, then
 * read it with find, which wants an exact name, and next, which gives the entry after a name.
 */
#include "snmp/mib.hpp"

#include <gtest/gtest.h>

namespace tarvel::snmp {
namespace {

const Oid ROOT{1, 3, 6, 1, 3, 424242, 122};

Oid at(std::initializer_list<std::uint32_t> tail) {
    Oid oid = ROOT;
    oid.insert(oid.end(), tail);
    return oid;
}

TEST(Mib, ValuesFollowTheWireRules) {
    // 5000000000 is above 4294967295 (2^32 - 1) and 3000000000 above 2147483647 (2^31 - 1), so
    // each is expected at the limit of its type. The last text has 1023 + 2 = 1025 bytes.
    const Metrics metrics{{"heartbeat_age", std::int64_t{-5}},
                          {"failed_files", std::int64_t{5000000000}},
                          {"total_uploaded", 12.9},
                          {"error_count", std::string("17")},
                          {"last_error_at", std::string("soon")},
                          {"health", std::int64_t{3000000000}},
                          {"version", std::int64_t{7}},
                          {"last_error", std::string(1023, 'a') + "\xc3\xa9"}};
    struct Case {
        MetricType type;
        const char* name;
        Value expected;
    };
    const Case cases[] = {
        {MetricType::Int, "heartbeat_age", Value::integer(0)},
        {MetricType::Gauge, "failed_files", Value::gauge32(4294967295u)},
        {MetricType::Counter, "total_uploaded", Value::counter64(12)},
        {MetricType::Counter, "error_count", Value::counter64(17)},
        {MetricType::Counter, "last_error_at", Value::counter64(0)},
        {MetricType::Int, "health", Value::integer(2147483647)},
        {MetricType::Text, "version", Value::octets("7")},
        {MetricType::Text, "state", Value::octets("")},
        {MetricType::Gauge, "uptime_seconds", Value::gauge32(0)},
        // Cut to 1024 bytes, before a character that does not fit whole.
        {MetricType::Text, "last_error", Value::octets(std::string(1023, 'a'))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(metric_value(c.type, metrics, c.name), c.expected) << c.name;
    }
}

TEST(Mib, WalkOrderIsScalarsThenRowsByNumber) {
    MibTable table(ROOT);
    table.update({{"version", std::string("1.2.2")}},
                 {{2, {{"client_id", std::string("b")}}}, {1, {{"client_id", std::string("a")}}}});
    // 31 scalars and two rows of 31 cells: 31 + 2 * 31 = 93.
    EXPECT_EQ(table.size(), 93u);
    std::vector<Oid> walk;
    for (const VarBind* entry = table.next(ROOT); entry; entry = table.next(entry->name)) {
        walk.push_back(entry->name);
    }
    ASSERT_EQ(walk.size(), 93u);
    EXPECT_EQ(walk.front(), at({1, 0}));
    EXPECT_EQ(walk[30], at({31, 0}));
    // Cells are named 100.row.column.0 and sort after the scalars, so index 31 starts row 1 and
    // index 62 starts row 2.
    EXPECT_EQ(walk[31], at({100, 1, 1, 0}));
    EXPECT_EQ(walk[62], at({100, 2, 1, 0}));
    EXPECT_EQ(walk.back(), at({100, 2, 31, 0}));
    EXPECT_EQ(*table.find(at({1, 0})), Value::octets("1.2.2"));
    EXPECT_EQ(*table.find(at({100, 2, 24, 0})), Value::octets("b"));
    EXPECT_EQ(table.find(at({32, 0})), nullptr);
    // A name without its final 0 matches nothing.
    EXPECT_EQ(table.find(at({1})), nullptr);
    EXPECT_EQ(table.next(at({100, 2, 31, 0})), nullptr);
    // The starting name need not be in the table, nor even below the root.
    EXPECT_EQ(table.next({1, 3})->name, at({1, 0}));
}

TEST(Mib, RemovedRowsLeaveTheTable) {
    MibTable table(ROOT);
    table.update({}, {{1, {}}, {2, {}}});
    table.update({}, {{2, {}}});
    EXPECT_EQ(table.find(at({100, 1, 1, 0})), nullptr);
    EXPECT_EQ(table.next(at({31, 0}))->name, at({100, 2, 1, 0}));
}

}  // namespace
}  // namespace tarvel::snmp
