/*
 * Starts metrics endpoints on unused loopback ports and asks them over HTTP, so the tests see what
 * a scraper sees: status, content type and body. Two helpers build what an endpoint is made from,
 * a settings section and a source of figures; a test varies one of them or the address it asks
 * from. The state of an endpoint is settled once its constructor returns, and state() tells
 * whether it listens, is disabled or has failed.
 */
#include "core/monitoring/metrics_endpoint.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/monitoring/metrics_exposition.hpp"
#include "support/http_get.hpp"
#include "support/log_capture.hpp"
#include "support/reserved_port.hpp"

namespace tarvel::core {
namespace {

using test::http_get;
using test::HttpAsk;

// The values are strings, as the settings hold them, so the port goes through to_string. The
// caller can still change a key before it builds the endpoint.
monitoring_settings::Section section(std::uint16_t port, const std::string& allowed) {
    return {{"enabled", "true"},
            {"host", "127.0.0.1"},
            {"port", std::to_string(port)},
            {"allowed_hosts", allowed}};
}

// The first function gives the summary, the second the rows by number. The summary's health is 1
// and the client's is 2, so a health sample of 2 can only come from the row.
snmp::MetricSource source() {
    return {[] {
                return snmp::Metrics{{"client_id", std::string("application")},
                                     {"health", std::int64_t{1}}};
            },
            [] {
                return snmp::MetricRows{{1,
                                         {{"client_id", std::string("client-a")},
                                          {"client_name", std::string("Acme")},
                                          {"health", std::int64_t{2}}}}};
            }};
}

// Any peer may connect; only those of the allow-list get figures. 127.0.0.2 is a second
// loopback address, a foreign peer to an allow-list of 127.0.0.1 alone.
TEST(MetricsEndpoint, AnswersByPeerPathAndMethod) {
    const std::uint16_t port = test::unused_tcp_port();
    const MetricsEndpoint endpoint(section(port, "127.0.0.1/32"), source());
    ASSERT_EQ(endpoint.state(), "listening");
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string open_metrics = "application/openmetrics-text;version=1.0.0,*/*;q=0.1";
    struct Case {
        std::string path;
        HttpAsk ask;
        long status;
        std::string content_type;
    };
    const std::vector<Case> cases = {
        {"/metrics", {"GET", open_metrics, ""}, 200, std::string(OPENMETRICS_CONTENT_TYPE)},
        {"/metrics", {"GET", "", "127.0.0.1"}, 200, std::string(PROMETHEUS_TEXT_CONTENT_TYPE)},
        {"/metrics", {"HEAD", "", ""}, 200, std::string(PROMETHEUS_TEXT_CONTENT_TYPE)},
        {"/metrics?x=1", {"GET", "", ""}, 200, std::string(PROMETHEUS_TEXT_CONTENT_TYPE)},
        {"/metrics", {"GET", open_metrics, "127.0.0.2"}, 403, "text/plain; charset=utf-8"},
        {"/", {"GET", "", "127.0.0.2"}, 403, "text/plain; charset=utf-8"},
        {"/", {"GET", "", ""}, 404, "text/plain; charset=utf-8"},
        {"/metrics/../status.json", {"GET", "", ""}, 404, "text/plain; charset=utf-8"},
        {"/metrics", {"POST", "", ""}, 405, "text/plain; charset=utf-8"},
        {"/metrics", {"DELETE", "", ""}, 405, "text/plain; charset=utf-8"},
    };
    for (const Case& c : cases) {
        const test::HttpAnswer answer = http_get(base + c.path, c.ask);
        const std::string what = c.ask.method + " " + c.path + " from " + c.ask.from_address;
        EXPECT_EQ(answer.status, c.status) << what;
        EXPECT_EQ(answer.content_type, c.content_type) << what;
        // Searching the body for the sample shows that a refusal carries no figures along with its
        // status.
        const bool figures = answer.body.find("tarvel_health{") != std::string::npos;
        EXPECT_EQ(figures, c.status == 200 && c.ask.method != "HEAD") << what << "\n"
                                                                      << answer.body;
    }
    const auto answer = http_get(base + "/metrics", {"GET", open_metrics, ""});
    EXPECT_NE(answer.body.find("tarvel_health{client_id=\"client-a\",client_name=\"Acme\"} 2\n"),
              std::string::npos)
        << answer.body;
    EXPECT_TRUE(answer.body.ends_with("# EOF\n"));
}

TEST(MetricsEndpoint, AnAllowedNetworkLetsItsWholeRangeIn) {
    const std::uint16_t port = test::unused_tcp_port();
    const MetricsEndpoint endpoint(section(port, "192.0.2.1, 127.0.0.0/30"), source());
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
    EXPECT_EQ(http_get(url, {"GET", "", "127.0.0.2"}).status, 200);
    EXPECT_EQ(http_get(url, {"GET", "", "127.0.0.5"}).status, 403);
}

TEST(MetricsEndpoint, ADisabledEndpointListensNowhere) {
    const std::uint16_t port = test::unused_tcp_port();
    monitoring_settings::Section disabled = section(port, "127.0.0.1");
    disabled["enabled"] = "false";
    std::atomic<int> asked = 0;
    // The counter shows that a disabled endpoint does not call its source; the row function can
    // stay empty for the same reason.
    const MetricsEndpoint endpoint(disabled, {[&] {
                                                  ++asked;
                                                  return snmp::Metrics{};
                                              },
                                              {}});
    EXPECT_EQ(endpoint.state(), "disabled");
    // Status 0 stands for no HTTP answer at all.
    EXPECT_EQ(http_get("http://127.0.0.1:" + std::to_string(port) + "/metrics").status, 0);
    EXPECT_EQ(asked, 0);
}

TEST(MetricsEndpoint, APortInUseFailsTheEndpointWithItsKindAndOneErrorRecord) {
    const std::uint16_t port = test::unused_tcp_port();
    const MetricsEndpoint first(section(port, "127.0.0.1"), source());
    ASSERT_EQ(first.state(), "listening");
    // Capturing starts once the first endpoint is up, so the error counted below belongs to the
    // second one.
    test::LogCapture log;
    const MetricsEndpoint second(section(port, "127.0.0.1"), source());
    EXPECT_EQ(second.state(), "failed: OSError");
    EXPECT_EQ(log.count(log::Level::Error,
                        "Metrics endpoint failed (OSError). Check its address, unique port and "
                        "monitoring settings."),
              1);
    EXPECT_EQ(http_get("http://127.0.0.1:" + std::to_string(port) + "/metrics").status, 200)
        << "the first endpoint goes on";
}

}  // namespace
}  // namespace tarvel::core
