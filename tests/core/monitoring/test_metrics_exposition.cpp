/*
 * Checks the text that exposition() makes from a summary and numbered client rows, in the
 * OpenMetrics and the Prometheus text format, and the choice between the two by Accept header. One
 * set of made-up metrics feeds the format tests: a summary, and two clients whose names need
 * escaping. Expected lines are compared whole, and promtool judges the text format as a second
 * opinion. Another test takes the Prometheus configuration and alert rules out of the
 * documentation and runs them through promtool against made-up series.
 */
#include "core/monitoring/metrics_exposition.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/prometheus.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {

using snmp::MetricRows;
using snmp::Metrics;

// The summary leaves out last_cycle_at, which a client row has; a test below expects that gap to
// give no sample. client_id and client_name become the labels that ALL spells out.
Metrics summary() {
    return Metrics{{"version", std::string("1.2.2")},
                   {"state", std::string("monitoring")},
                   {"client_id", std::string("application")},
                   {"client_name", std::string("All clients")},
                   {"failed_files", std::int64_t{3}},
                   {"total_uploaded", std::int64_t{40}},
                   {"error_count", std::int64_t{5}},
                   {"smtp_state", std::string("failed: ConnectionError")},
                   {"smtp_last_sent", std::int64_t{1767000000}},
                   {"uptime_seconds", std::int64_t{90}},
                   {"health", std::int64_t{2}}};
}

// A client row as the coordinator builds it, with texts that a label must escape and
// a last error that names a file and a password.
Metrics client(const std::string& id, const std::string& name) {
    // Some values are odd so that their conversion shows: total_failed 2.9 comes out as the
    // counter value 2, and last_cycle_failed -2 as 0. last_error and index must not appear in the
    // output at all.
    return Metrics{{"client_id", id},
                   {"client_name", name},
                   {"version", std::string("1.2.2")},
                   {"state", std::string("idle")},
                   {"heartbeat_age", std::int64_t{4}},
                   {"reachable", std::int64_t{1}},
                   {"authenticated", std::int64_t{1}},
                   {"schedule_enabled", std::int64_t{1}},
                   {"failed_files", std::int64_t{3}},
                   {"last_cycle_success", std::int64_t{7}},
                   {"last_cycle_failed", std::int64_t{-2}},
                   {"total_uploaded", std::int64_t{40}},
                   {"total_failed", 2.9},
                   {"error_count", std::int64_t{5}},
                   {"last_error", std::string("Cannot read /srv/Brovik/Upload/payroll.pdf: "
                                              "password=hunter2")},
                   {"last_error_at", std::int64_t{1767000100}},
                   {"last_action", std::string("upload_cycle")},
                   {"last_action_at", std::int64_t{1767000200}},
                   {"smtp_state", std::string("general")},
                   {"update_available", std::int64_t{0}},
                   {"health", std::int64_t{1}},
                   {"last_cycle_at", std::int64_t{1767000300}},
                   {"statistics_valid", std::int64_t{1}},
                   {"windows_start_type", std::int64_t{2}},
                   {"activation_required", std::int64_t{0}},
                   {"reactivation_last_attempt", std::int64_t{0}},
                   {"reactivation_next_attempt", std::int64_t{0}},
                   {"inactive_accounts", std::int64_t{0}},
                   {"reactivation_state", std::string("idle")},
                   {"index", std::int64_t{1}}};
}

// The second name holds a real line break, which would split a sample in two if it were written as
// it is; the label must show a backslash and an n instead.
MetricRows rows() {
    return {{1, client("client-00000000000000a1", "Acme \"North\" \\ Depot")},
            {2, client("client-00000000000000b2", "Line\nbreak")}};
}

// Matches whole lines: the line break put before the text lets its first line match, and the one
// after the line keeps a value of 4 from matching 40. A last line without a line break does not
// count.
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The raw string shows the label as it is written out: a quote in the name becomes \" and its one
// backslash becomes two.
const std::string ACME =
    R"(client_id="client-00000000000000a1",client_name="Acme \"North\" \\ Depot")";
const std::string ALL = R"(client_id="application",client_name="All clients")";

TEST(MetricsExposition, EachKindOfFigureHasItsSampleInBothFormats) {
    struct Case {
        const char* open_metrics;
        const char* prometheus_text;
    };
    // ACME and ALL stand for the label sets above and are filled in by expand. The formats differ
    // in their metadata: OpenMetrics names a counter's family without _total while the text format
    // keeps the suffix, and the info type turns into a gauge with _info in its name. The samples
    // are alike in both.
    const std::vector<Case> cases = {
        {"# TYPE tarvel_uploaded_documents counter",
         "# TYPE tarvel_uploaded_documents_total counter"},
        {"tarvel_uploaded_documents_total{ACME} 40", "tarvel_uploaded_documents_total{ACME} 40"},
        {"tarvel_failed_uploads_total{ACME} 2", "tarvel_failed_uploads_total{ACME} 2"},
        {"tarvel_error_records_total{ALL} 5", "tarvel_error_records_total{ALL} 5"},
        {"# TYPE tarvel_version info", "# TYPE tarvel_version_info gauge"},
        {"tarvel_version_info{ACME,version=\"1.2.2\"} 1",
         "tarvel_version_info{ACME,version=\"1.2.2\"} 1"},
        {"tarvel_state{ACME,state=\"idle\"} 1", "tarvel_state{ACME,state=\"idle\"} 1"},
        {"tarvel_state{ALL,state=\"monitoring\"} 1", "tarvel_state{ALL,state=\"monitoring\"} 1"},
        {"tarvel_smtp_state{ALL,state=\"failed: ConnectionError\"} 1",
         "tarvel_smtp_state{ALL,state=\"failed: ConnectionError\"} 1"},
        {"tarvel_last_action{ACME,action=\"upload_cycle\"} 1",
         "tarvel_last_action{ACME,action=\"upload_cycle\"} 1"},
        {"# UNIT tarvel_last_cycle_timestamp_seconds seconds",
         "# TYPE tarvel_last_cycle_timestamp_seconds gauge"},
        {"tarvel_last_cycle_timestamp_seconds{ACME} 1767000300",
         "tarvel_last_cycle_timestamp_seconds{ACME} 1767000300"},
        {"tarvel_heartbeat_age_seconds{ACME} 4", "tarvel_heartbeat_age_seconds{ACME} 4"},
        {"tarvel_last_cycle_failed_files{ACME} 0", "tarvel_last_cycle_failed_files{ACME} 0"},
        {"tarvel_failed_files{ALL} 3", "tarvel_failed_files{ALL} 3"},
        {"tarvel_health{ACME} 1", "tarvel_health{ACME} 1"},
        {"tarvel_service_start_type{ACME} 2", "tarvel_service_start_type{ACME} 2"},
        {R"(tarvel_health{client_id="client-00000000000000b2",client_name="Line\nbreak"} 1)",
         R"(tarvel_health{client_id="client-00000000000000b2",client_name="Line\nbreak"} 1)"},
    };
    const std::string open_metrics = exposition(summary(), rows(), ExpositionFormat::OpenMetrics);
    const std::string text = exposition(summary(), rows(), ExpositionFormat::PrometheusText);
    // The first place of each name is replaced, which is enough as no case has one twice. Upper
    // case matters: the label value "Acme" is no match for ACME, nor "All clients" for ALL, so
    // text already filled in is left alone.
    const auto expand = [](std::string line) {
        for (const auto& [name, labels] : {std::pair{"ACME", ACME}, std::pair{"ALL", ALL}}) {
            const std::size_t at = line.find(name);
            if (at != std::string::npos) {
                line.replace(at, std::string(name).size(), labels);
            }
        }
        return line;
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(has_line(open_metrics, expand(c.open_metrics))) << expand(c.open_metrics);
        EXPECT_TRUE(has_line(text, expand(c.prometheus_text))) << expand(c.prometheus_text);
    }
    // OpenMetrics demands # EOF as its last line, by which a reader can tell a cut-off answer. The
    // text format has neither that mark nor # UNIT.
    EXPECT_TRUE(open_metrics.ends_with("\n# EOF\n"));
    EXPECT_EQ(text.find("# EOF"), std::string::npos);
    EXPECT_EQ(text.find("# UNIT"), std::string::npos);
}

TEST(MetricsExposition, NoFreeTextAndNoFigureASeriesLacks) {
    for (const auto format : {ExpositionFormat::OpenMetrics, ExpositionFormat::PrometheusText}) {
        const std::string text = exposition(summary(), rows(), format);
        EXPECT_EQ(text.find("payroll"), std::string::npos);
        EXPECT_EQ(text.find("hunter2"), std::string::npos);
        EXPECT_EQ(text.find("/srv"), std::string::npos);
        // The summary has no last cycle of its own: it reads as no sample, not as 0.
        EXPECT_EQ(text.find("tarvel_last_cycle_timestamp_seconds{" + ALL), std::string::npos);
        // index is a key of the row that must give neither a label nor a sample.
        EXPECT_EQ(text.find("index"), std::string::npos);
    }
}

TEST(MetricsExposition, PromtoolAcceptsThePrometheusTextFormat) {
    for (const MetricRows& some : {MetricRows{}, rows()}) {
        const auto checked = test::promtool(
            {"check", "metrics"}, exposition(summary(), some, ExpositionFormat::PrometheusText));
        EXPECT_EQ(checked.exit_code, 0) << checked.out;
        // The output is checked besides the exit code, so that mere advice from the linter fails
        // the test too.
        EXPECT_EQ(checked.out, "") << "lint findings";
    }
}

// The document's alert rules as Prometheus evaluates them, minute by minute: each fires
// after its own delay for the series it is about, never for the machine summary.
constexpr const char* RULE_TESTS = R"(rule_files: [tarvel-alerts.yml]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'up{job="brovik_tarvel",instance="192.0.2.10:9742"}'
        values: '1x10 0x20'
      - series: 'tarvel_state{client_id="c1",client_name="Acme",state="stopped"}'
        values: '_x30 1x10'
      - series: 'tarvel_state{client_id="default",client_name="Unused",state="not_installed"}'
        values: '1x40'
      - series: 'tarvel_failed_files{client_id="c1",client_name="Acme"}'
        values: '0x10 2x70'
      - series: 'tarvel_failed_files{client_id="application",client_name="All clients"}'
        values: '0x10 2x70'
    alert_rule_test:
      - {eval_time: 14m, alertname: TarvelServiceDown, exp_alerts: []}
      - eval_time: 17m
        alertname: TarvelServiceDown
        exp_alerts:
          - exp_labels: {severity: critical, job: brovik_tarvel, instance: '192.0.2.10:9742'}
            exp_annotations: {summary: 'Tarvel service down: 192.0.2.10:9742 '}
      - eval_time: 37m
        alertname: TarvelServiceDown
        exp_alerts:
          - exp_labels: {severity: critical, client_id: c1, client_name: Acme, state: stopped}
            exp_annotations: {summary: 'Tarvel service down:  Acme'}
      - {eval_time: 69m, alertname: TarvelFailedFiles, exp_alerts: []}
      - eval_time: 71m
        alertname: TarvelFailedFiles
        exp_alerts:
          - exp_labels: {severity: warning, client_id: c1, client_name: Acme}
            exp_annotations: {summary: 'Acme: 2 failed files for an hour'}
  - interval: 1m
    input_series:
      - series: 'tarvel_last_cycle_timestamp_seconds{client_id="c1",client_name="Acme"}'
        values: '3600x1600'
      - series: 'tarvel_last_cycle_timestamp_seconds{client_id="c2",client_name="Busy"}'
        values: '0+60x1600'
    alert_rule_test:
      - {eval_time: 25h5m, alertname: TarvelNoSuccessfulCycle, exp_alerts: []}
      - eval_time: 26h
        alertname: TarvelNoSuccessfulCycle
        exp_alerts:
          - exp_labels: {severity: warning, client_id: c1, client_name: Acme}
            exp_annotations: {summary: 'Acme: no finished upload cycle for a day'}
)";

TEST(MetricsDocumentation, TheDocumentedRulesAndScrapeJobPassPromtool) {
    // The files share one directory because tests.yml names tarvel-alerts.yml without a path,
    // which promtool takes relative to the test file.
    const test::TempDir dir;
    for (const char* name : {"prometheus.yml", "tarvel-alerts.yml"}) {
        test::write_file(dir / name, test::documented_block(name));
    }
    // In promtool's notation 0x10 is a value and ten repeats, minutes 0 to 10, so '0x10 2x70'
    // turns to 2 at minute 11. With an hour's delay TarvelFailedFiles is silent at minute 69 and
    // fires at 71. The up series is 0 from minute 11 to 31: silent at 14, firing at 17, and gone
    // by 37, when the client stopped since minute 30 is the one alert left.
    test::write_file(dir / "tests.yml", RULE_TESTS);
    const auto rules = test::promtool({"check", "rules", (dir / "tarvel-alerts.yml").string()});
    EXPECT_EQ(rules.exit_code, 0) << rules.out;
    // The count ties the test to the document: a rule added there, or lost from the extracted
    // block, fails here.
    EXPECT_NE(rules.out.find("SUCCESS: 3 rules found"), std::string::npos) << rules.out;
    const auto config = test::promtool({"check", "config", (dir / "prometheus.yml").string()});
    EXPECT_EQ(config.exit_code, 0) << config.out;
    // A last cycle stamped 3600 is a day old after 90000 seconds, at 25 h. No alert at 25 h 5 min
    // and one at 26 h leaves the rule room for its own delay. The Busy client's stamp grows by 60
    // a minute and so stays current.
    const auto evaluated = test::promtool({"test", "rules", (dir / "tests.yml").string()});
    EXPECT_EQ(evaluated.exit_code, 0) << evaluated.out;
}

TEST(MetricsExposition, OpenMetricsOnlyWhenTheScraperAsksForIt) {
    // A wildcard is not enough to get OpenMetrics; its media type has to be named. The last header
    // names it without a q, which HTTP counts as 1 and so ahead of the text format's 0.5.
    const std::vector<std::pair<std::string, ExpositionFormat>> cases = {
        {"", ExpositionFormat::PrometheusText},
        {"*/*", ExpositionFormat::PrometheusText},
        {"text/plain;version=0.0.4", ExpositionFormat::PrometheusText},
        {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
         "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         ExpositionFormat::OpenMetrics},
    };
    for (const auto& [accept, format] : cases) {
        EXPECT_EQ(negotiated_format(accept), format) << accept;
    }
}

}  // namespace
}  // namespace tarvel::core
