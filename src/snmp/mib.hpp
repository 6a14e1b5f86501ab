#pragma once
// The monitoring objects: 31 metrics as scalars under the root, and the same 31 for
// each client row under root.100.<row>.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "snmp/message.hpp"

namespace tarvel::snmp {

enum class MetricType { Text, Int, Gauge, Counter };

struct MetricObject {
    std::uint32_t index;
    std::string_view name;
    MetricType type;
};

inline constexpr std::array<MetricObject, 31> OBJECTS{{
    {1, "version", MetricType::Text},
    {2, "state", MetricType::Text},
    {3, "heartbeat_age", MetricType::Int},
    {4, "reachable", MetricType::Int},
    {5, "authenticated", MetricType::Int},
    {6, "schedule_enabled", MetricType::Int},
    {7, "failed_files", MetricType::Gauge},
    {8, "last_cycle_success", MetricType::Gauge},
    {9, "last_cycle_failed", MetricType::Gauge},
    {10, "total_uploaded", MetricType::Counter},
    {11, "total_failed", MetricType::Counter},
    {12, "error_count", MetricType::Counter},
    {13, "last_error", MetricType::Text},
    {14, "last_error_at", MetricType::Counter},
    {15, "last_action", MetricType::Text},
    {16, "last_action_at", MetricType::Counter},
    {17, "smtp_state", MetricType::Text},
    {18, "uptime_seconds", MetricType::Gauge},
    {19, "update_available", MetricType::Int},
    {20, "health", MetricType::Int},
    {21, "last_cycle_at", MetricType::Counter},
    {22, "statistics_valid", MetricType::Int},
    {23, "smtp_last_sent", MetricType::Counter},
    {24, "client_id", MetricType::Text},
    {25, "client_name", MetricType::Text},
    {26, "windows_start_type", MetricType::Int},
    {27, "activation_required", MetricType::Int},
    {28, "reactivation_last_attempt", MetricType::Counter},
    {29, "reactivation_next_attempt", MetricType::Counter},
    {30, "inactive_accounts", MetricType::Gauge},
    {31, "reactivation_state", MetricType::Text},
}};

// The sub-identifier under the root below which the client rows lie.
inline constexpr std::uint32_t ROWS_ARC = 100;
inline constexpr std::size_t MAX_TEXT_BYTES = 1024;
inline constexpr std::string_view DEFAULT_OID_ROOT = "1.3.6.1.3.424242.122";

// A metric as its owner has it: a number (whole or not) or a text.
using MetricValue = std::variant<std::int64_t, double, std::string>;
using Metrics = std::map<std::string, MetricValue, std::less<>>;
// Client rows by their stable row number.
using MetricRows = std::map<std::uint32_t, Metrics>;

// What the agent serves: the machine or client summary, and optionally the rows. Both
// are called on the agent's thread.
struct MetricSource {
    std::function<Metrics()> snapshot;
    std::function<MetricRows()> rows;
};

// The wire value of a metric: a missing one is empty text or 0; numbers are whole,
// never below 0, and a gauge stops at 4294967295; text is cut to MAX_TEXT_BYTES.
Value metric_value(MetricType type, const Metrics& metrics, std::string_view name);

// The objects in walk order, rebuilt from a source's maps.
class MibTable {
  public:
    explicit MibTable(Oid root);
    void update(const Metrics& scalars, const MetricRows& rows);

    // The value at exactly that name, or null when there is none.
    const Value* find(const Oid& name) const;
    // The first object after the name in walk order, or null at the end.
    const VarBind* next(const Oid& name) const;
    std::size_t size() const { return objects_.size(); }

  private:
    void fill(std::size_t& at, const Oid& prefix, const Metrics& metrics);

    Oid root_;
    std::vector<VarBind> objects_;
};

}  // namespace tarvel::snmp
