/*
 * Turns the monitoring figures into the text a metrics scraper reads, in the Prometheus text
 * format or OpenMetrics. A fixed table maps each figure to its published name, kind and help text.
 * The exposition goes through that table family by family: it writes the header, then one sample
 * for the summary and for each client row that has the figure. The kind decides the name suffix,
 * the type line and whether the value is a number or a label. Both formats share the sample lines
 * and differ in headers and ending.
 */
#include "core/monitoring/metrics_exposition.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

namespace tarvel::core {
namespace {

// Seconds: a gauge with the unit seconds (an age, an uptime or a time since 1970).
// State and Info: a gauge of 1 whose label carries the text.
enum class Kind { Gauge, Counter, Seconds, State, Info };

// The help text is written without escaping, so it must hold no line break, backslash or quote. A
// Seconds name must end in "_seconds", because OpenMetrics wants the unit as the suffix of the
// family name.
struct Family {
    std::string_view metric;  // the name in the snapshot and the rows
    std::string_view name;
    Kind kind;
    std::string_view help;
    // A State or Info family must set this; left empty, its samples would carry a label without a
    // name.
    std::string_view label = {};  // State and Info only
};

// The order here is the order of the output. A figure that is not listed is not published, and
// counter and info names stand without "_total" or "_info", which the writers add.
constexpr std::array FAMILIES{
    Family{"version", "tarvel_version", Kind::Info, "Program version.", "version"},
    Family{"state", "tarvel_state", Kind::State,
           "Engine state of the client; monitoring for the machine summary.", "state"},
    Family{"heartbeat_age", "tarvel_heartbeat_age_seconds", Kind::Seconds,
           "Seconds since the last heartbeat; 2147483647 when none is known."},
    Family{"reachable", "tarvel_backend_reachable", Kind::Gauge,
           "1 when the backend was reachable."},
    Family{"authenticated", "tarvel_authenticated", Kind::Gauge, "1 when the sign-in is valid."},
    Family{"schedule_enabled", "tarvel_schedule_enabled", Kind::Gauge,
           "1 when scheduled uploads are on."},
    Family{"failed_files", "tarvel_failed_files", Kind::Gauge,
           "Files waiting after failed uploads."},
    Family{"last_cycle_success", "tarvel_last_cycle_uploaded_files", Kind::Gauge,
           "Files uploaded in the last upload cycle."},
    Family{"last_cycle_failed", "tarvel_last_cycle_failed_files", Kind::Gauge,
           "Files that failed in the last upload cycle."},
    Family{"total_uploaded", "tarvel_uploaded_documents", Kind::Counter,
           "Documents uploaded in total."},
    Family{"total_failed", "tarvel_failed_uploads", Kind::Counter, "Failed uploads in total."},
    Family{"error_count", "tarvel_error_records", Kind::Counter,
           "Error records counted by the monitoring."},
    Family{"last_error_at", "tarvel_last_error_timestamp_seconds", Kind::Seconds,
           "Time of the last error record."},
    Family{"last_action", "tarvel_last_action", Kind::State, "Name of the last service action.",
           "action"},
    Family{"last_action_at", "tarvel_last_action_timestamp_seconds", Kind::Seconds,
           "Time of the last service action."},
    Family{"smtp_state", "tarvel_smtp_state", Kind::State, "Mail delivery state.", "state"},
    Family{"uptime_seconds", "tarvel_uptime_seconds", Kind::Seconds,
           "Seconds since the monitoring started."},
    Family{"update_available", "tarvel_update_available", Kind::Gauge,
           "1 when a newer server version is known."},
    Family{"health", "tarvel_health", Kind::Gauge, "1 healthy, 2 needs attention."},
    Family{"last_cycle_at", "tarvel_last_cycle_timestamp_seconds", Kind::Seconds,
           "End of the last upload cycle."},
    Family{"statistics_valid", "tarvel_statistics_valid", Kind::Gauge,
           "1 when the upload statistics could be read."},
    Family{"smtp_last_sent", "tarvel_smtp_last_sent_timestamp_seconds", Kind::Seconds,
           "Time of the last mail sent."},
    Family{"windows_start_type", "tarvel_service_start_type", Kind::Gauge,
           "Start type of the client's service: 2 automatic, 3 manual, 4 disabled."},
    Family{"activation_required", "tarvel_activation_required", Kind::Gauge,
           "1 when the account must be confirmed again."},
    Family{"reactivation_last_attempt", "tarvel_reactivation_last_attempt_timestamp_seconds",
           Kind::Seconds, "Time of the last reactivation attempt."},
    Family{"reactivation_next_attempt", "tarvel_reactivation_next_attempt_timestamp_seconds",
           Kind::Seconds, "Time of the next reactivation attempt."},
    Family{"inactive_accounts", "tarvel_inactive_accounts", Kind::Gauge,
           "Accounts that need reactivation."},
    Family{"reactivation_state", "tarvel_reactivation_state", Kind::State,
           "Reactivation state name.", "state"},
};

using Out = std::back_insert_iterator<std::string>;

// Escapes a label value: a backslash, a quote or a line break would otherwise end or break the
// quoted text. The value a"b is written as a\"b, and a line break as a backslash and the letter n.
void escaped(Out out, std::string_view text) {
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            *out++ = '\\';
            *out++ = c;
        } else if (c == '\n') {
            *out++ = '\\';
            *out++ = 'n';
        } else {
            *out++ = c;
        }
    }
}

// A missing figure and one that is not text both read as empty, so series_labels() can write its
// two labels in any case.
std::string text_of(const snmp::Metrics& metrics, std::string_view name) {
    const auto found = metrics.find(name);
    if (found == metrics.end()) {
        return {};
    }
    const auto* text = std::get_if<std::string>(&found->second);
    return text == nullptr ? std::string() : *text;
}

// Whole numbers, never below 0, as the SNMP objects read.
std::int64_t number_of(const snmp::MetricValue& value) {
    if (const auto* whole = std::get_if<std::int64_t>(&value)) {
        return std::max<std::int64_t>(0, *whole);
    }
    if (const auto* real = std::get_if<double>(&value)) {
        // Finiteness is tested before the cast because converting NaN or infinity to an integer is
        // undefined. The fraction is cut off: 12.9 gives 12, while -3.5 gives 0.
        return std::isfinite(*real) && *real > 0 ? static_cast<std::int64_t>(*real) : 0;
    }
    return 0;
}

// The client labels of one series, written once and repeated in each of its samples.
struct Series {
    // Points into the caller's maps, which must outlive the series.
    const snmp::Metrics* metrics;
    std::string labels;
};

// These labels tell the summary and the clients apart within a family. They are returned without
// braces so that write_sample() can append a further label.
std::string series_labels(const snmp::Metrics& metrics) {
    std::string labels = "client_id=\"";
    escaped(std::back_inserter(labels), text_of(metrics, "client_id"));
    labels += "\",client_name=\"";
    escaped(std::back_inserter(labels), text_of(metrics, "client_name"));
    labels += '"';
    return labels;
}

void write_header(Out out, const Family& family, ExpositionFormat format) {
    const bool open_metrics = format == ExpositionFormat::OpenMetrics;
    // The older format names a counter and an info family by their samples.
    std::string name(family.name);
    // For the family tarvel_uploaded_documents the older format announces
    // tarvel_uploaded_documents_total, while OpenMetrics announces the bare name; the sample line
    // ends in "_total" in both.
    if (!open_metrics && family.kind == Kind::Counter) {
        name += "_total";
    } else if (!open_metrics && family.kind == Kind::Info) {
        name += "_info";
    }
    std::string_view type = "gauge";
    if (family.kind == Kind::Counter) {
        // An info family outside OpenMetrics keeps the type gauge, since the older format has no
        // info type. State is a gauge in both.
        type = "counter";
    } else if (family.kind == Kind::Info && open_metrics) {
        type = "info";
    }
    fmt::format_to(out, "# HELP {} {}\n# TYPE {} {}\n", name, family.help, name, type);
    if (open_metrics && family.kind == Kind::Seconds) {
        fmt::format_to(out, "# UNIT {} seconds\n", name);
    }
}

void write_sample(Out out, const Family& family, const Series& series,
                  const snmp::MetricValue& value) {
    // There is no default case, so a new Kind needs its own case here or its samples are silently
    // left out.
    switch (family.kind) {
        case Kind::State:
        case Kind::Info: {
            const auto* text = std::get_if<std::string>(&value);
            // Doubled braces are literal ones in fmt. A client 7 named Desk in state idle gives
            // tarvel_state{client_id="7",client_name="Desk",state="idle"} 1. The value stays 1, so
            // a changed text appears as another series.
            fmt::format_to(out, "{}{}{{{},{}=\"", family.name,
                           family.kind == Kind::Info ? "_info" : "", series.labels, family.label);
            // A value that is not text leaves the label empty instead of dropping the sample.
            escaped(out, text == nullptr ? std::string_view() : std::string_view(*text));
            fmt::format_to(out, "\"}} 1\n");
            return;
        }
        case Kind::Counter:
            fmt::format_to(out, "{}_total{{{}}} {}\n", family.name, series.labels,
                           number_of(value));
            return;
        case Kind::Gauge:
        case Kind::Seconds:
            fmt::format_to(out, "{}{{{}}} {}\n", family.name, series.labels, number_of(value));
            return;
    }
}

}  // namespace

ExpositionFormat negotiated_format(std::string_view accept) {
    // A plain search for the media type: quality values and the order of the accepted types are
    // not weighed. An empty header gives the older format.
    return accept.find("application/openmetrics-text") != std::string_view::npos
               ? ExpositionFormat::OpenMetrics
               : ExpositionFormat::PrometheusText;
}

std::string exposition(const snmp::Metrics& summary, const snmp::MetricRows& rows,
                       ExpositionFormat format) {
    std::vector<Series> series;
    series.reserve(rows.size() + 1);
    // The summary comes first and is written like a client row, with empty client labels if it has
    // no such figures.
    series.push_back({&summary, series_labels(summary)});
    for (const auto& [index, row] : rows) {
        series.push_back({&row, series_labels(row)});
    }
    std::string text;
    // Only an estimate to spare reallocations; the text may grow beyond it. With 28 families and 3
    // series it reserves 7168 + 8064 = 15232 bytes.
    text.reserve(256 * FAMILIES.size() + 96 * FAMILIES.size() * series.size());
    const Out out(text);
    // Families form the outer loop because both formats want all samples of a family together
    // under its header.
    for (const Family& family : FAMILIES) {
        write_header(out, family, format);
        for (const Series& one : series) {
            const auto found = one.metrics->find(family.metric);
            // A figure that a row lacks gets no sample, rather than a 0 that would look measured.
            // The header is written even when no series has the figure.
            if (found != one.metrics->end()) {
                write_sample(out, family, one, found->second);
            }
        }
    }
    // OpenMetrics requires this closing line, by which a reader can tell a complete answer from
    // one cut short.
    if (format == ExpositionFormat::OpenMetrics) {
        text += "# EOF\n";
    }
    return text;
}

}  // namespace tarvel::core
