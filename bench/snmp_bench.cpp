/*
 * Measures the SNMP agent's speed and its memory. For speed, the agent runs in this process beside
 * a separate snmpd, an equal set of sessions is opened to each, and measure_sides times the same
 * GET load on both. For memory, the bench program starts itself again as a child, which takes its
 * resident size before and after the agent has served its rows and prints labelled numbers that
 * the parent reads back from a file. Both paths use the same credentials and the same made-up
 * client rows.
 */
#include "snmp_bench.hpp"

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "snmp/snmp_agent.hpp"
#include "snmp/snmp_manager.hpp"
#include "support/reserved_port.hpp"
#include "support/snmpd.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::bench {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The agent, snmpd and every manager are configured from these three values, so the two sides of
// the ratio authenticate and encrypt alike.
constexpr const char* USER = "tarvel-monitor";
constexpr const char* AUTH = "bench-auth-secret";
constexpr const char* PRIV = "bench-priv-secret";
constexpr int MANAGERS = 4;
constexpr int REQUESTS_PER_MANAGER = 1500;
constexpr int RUNS = 3;
// Rows are numbered from 1 to ROWS, both where client_rows builds them and where the memory child
// asks for them.
constexpr std::uint32_t ROWS = 100;

// The values are matched by position, so their order has to follow ManagerSettings.
snmp::ManagerSettings manager_settings(std::uint16_t port) {
    return {"127.0.0.1", port, USER, AUTH, PRIV, 2000ms, 2};
}

// Sessions that have found the agent's engine, ready to send GETs in parallel.
std::vector<std::unique_ptr<snmp::SnmpManager>> sessions(std::uint16_t port,
                                                         const std::vector<snmp::Oid>& names) {
    std::vector<std::unique_ptr<snmp::SnmpManager>> managers;
    for (int i = 0; i < MANAGERS; ++i) {
        auto manager = std::make_unique<snmp::SnmpManager>(manager_settings(port));
        // Each manager gets its own 20 s, so four that only just succeed can take about 80 s
        // together.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (true) {
            try {
                const snmp::Pdu answer = manager->get(names);
                // The size is compared before varbinds[0] is read. A wrong answer throws a plain
                // runtime_error, which the handler below does not catch, so it ends the bench at
                // once instead of being retried.
                if (answer.error_status != 0 || answer.varbinds.size() != names.size() ||
                    answer.varbinds[0].value.tag != snmp::tag::OCTET_STRING) {
                    throw std::runtime_error("the agent does not serve the measured objects");
                }
                break;
            } catch (const snmp::SnmpError&) {
                // Checked only after a failed GET, so at least one attempt is made, and the last
                // SnmpError is the one the caller sees.
                if (std::chrono::steady_clock::now() > deadline) {
                    throw;
                }
                std::this_thread::sleep_for(100ms);
            }
        }
        managers.push_back(std::move(manager));
    }
    return managers;
}

void load(std::vector<std::unique_ptr<snmp::SnmpManager>>& managers,
          const std::vector<snmp::Oid>& names) {
    // The jthreads join when this vector goes out of scope, so load returns only after every
    // answer is in. The timing and the references captured below both depend on that.
    std::vector<std::jthread> threads;
    for (auto& manager : managers) {
        threads.emplace_back([&manager, &names] {
            for (int i = 0; i < REQUESTS_PER_MANAGER; ++i) {
                manager->get(names);
            }
        });
    }
}

snmp::MetricRows client_rows() {
    snmp::MetricRows rows;
    for (std::uint32_t row = 1; row <= ROWS; ++row) {
        snmp::Metrics metrics;
        for (const auto& object : snmp::OBJECTS) {
            if (object.type == snmp::MetricType::Text) {
                metrics[std::string(object.name)] =
                    fmt::format("{} of client {}", object.name, row);
            } else {
                // Gives each row its own numbers: row 3 and index 7 make 3007.
                metrics[std::string(object.name)] = std::int64_t{row * 1000 + object.index};
            }
        }
        // Set after the loop so that these values replace whatever it stored under the same names.
        // Row 100 becomes "client-0000000000000064", as the number is in hex.
        metrics["client_id"] = fmt::format("client-{:016x}", row);
        metrics["last_error"] = std::string(200, 'e');
        rows[row] = std::move(metrics);
    }
    return rows;
}

}  // namespace

Figure snmp_get_ratio(const fs::path& work) {
    const fs::path folder = work / "snmp";
    fs::create_directories(folder);
    const std::uint16_t ours_port = test::unused_udp_port();
    snmp::AgentSettings settings;
    settings.enabled = true;
    settings.port = ours_port;
    settings.username = USER;
    settings.auth_password = AUTH;
    settings.priv_password = PRIV;
    settings.boots_file = folder / "snmp-engine-boots";
    // Declared before the agent so that it is destroyed after it: the second callback keeps a
    // reference to these rows and returns a copy at each call.
    const auto rows = client_rows();
    snmp::SnmpAgent agent(settings, {[] {
                                         return snmp::Metrics{{"version", std::string("1.2.2")},
                                                              {"state", std::string("monitoring")}};
                                     },
                                     [&rows] { return rows; }});
    agent.start();
    if (agent.state() != "listening") {
        throw std::runtime_error("our agent did not start: " + agent.state());
    }
    const test::Snmpd snmpd(folder / "snmpd", USER, AUTH, PRIV);
    const std::uint16_t snmpd_port = snmpd.port();

    // Two text objects from each: the version and state scalars, sysDescr and sysContact.
    const std::vector<snmp::Oid> ours_names{*snmp::parse_oid("1.3.6.1.3.424242.122.1.0"),
                                            *snmp::parse_oid("1.3.6.1.3.424242.122.2.0")};
    const std::vector<snmp::Oid> snmpd_names{*snmp::parse_oid("1.3.6.1.2.1.1.1.0"),
                                             *snmp::parse_oid("1.3.6.1.2.1.1.4.0")};
    // Opened before the timing starts, so finding the engine and waiting for a slow start are not
    // part of either side.
    auto ours = sessions(ours_port, ours_names);
    auto theirs = sessions(snmpd_port, snmpd_names);
    const Sides sides = measure_sides(
        RUNS, [&] { load(ours, ours_names); }, [&] { load(theirs, snmpd_names); });
    const double requests = MANAGERS * REQUESTS_PER_MANAGER;
    note(fmt::format("{} managers x {} authPriv GETs of two text objects (SHA-256, AES-128)",
                     MANAGERS, REQUESTS_PER_MANAGER));
    note(
        fmt::format("our agent (31 scalars, {} client rows): {:.0f} requests/s; snmpd "
                    "(system group view): {:.0f} requests/s; medians of {} runs",
                    ROWS, requests / sides.measured, requests / sides.baseline, RUNS));
    // Times are turned into a ratio of rates: 0.6 s for snmpd and 0.3 s for our agent give 2.0,
    // twice the requests per second.
    return {"snmp_get_ratio", sides.baseline / sides.measured, "x", 1.5, Goal::AtLeast};
}

Figure snmp_agent_rss_mib() {
    test::TempDir dir;
    const fs::path output = dir / "child.txt";
    run_program({(executable_dir() / "tarvel-bench").string(), std::string(SNMP_RSS_CHILD_FLAG),
                 dir.path().string()},
                output);
    std::ifstream in(output);
    std::string word;
    long before = 0;
    long after = 0;
    long objects = 0;
    // Labels may come in any order and unknown words are skipped; a label that never appears
    // leaves its number at zero.
    while (in >> word) {
        if (word == "BEFORE_KIB") {
            in >> before;
        } else if (word == "AFTER_KIB") {
            in >> after;
        } else if (word == "OBJECTS") {
            in >> objects;
        }
    }
    if (after == 0) {
        throw std::runtime_error("the agent's memory was not measured");
    }
    note(
        fmt::format("VmRSS {} KiB before the agent, {} KiB with it listening, {} objects read "
                    "({} client rows of 31 metrics, text values up to 200 bytes)",
                    before, after, objects, ROWS));
    return {"snmp_agent_rss_mib", static_cast<double>(after - before) / 1024.0, "MiB", 8};
}

int run_snmp_rss_child(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        fmt::print(stderr, "{} DIR\n", SNMP_RSS_CHILD_FLAG);
        return 2;
    }
    // Built before the first reading, so this copy of the rows is not charged to the agent.
    const auto rows = client_rows();
    const long before = rss_kib();
    snmp::AgentSettings settings;
    settings.enabled = true;
    settings.port = test::unused_udp_port();
    settings.username = USER;
    settings.auth_password = AUTH;
    settings.priv_password = PRIV;
    settings.boots_file = fs::path(args[0]) / "snmp-engine-boots";
    snmp::SnmpAgent agent(settings, {[] {
                                         return snmp::Metrics{{"version", std::string("1.2.2")}};
                                     },
                                     [&rows] { return rows; }});
    agent.start();
    if (agent.state() != "listening") {
        fmt::print(stderr, "the agent did not start: {}\n", agent.state());
        return 1;
    }
    snmp::SnmpManager manager(manager_settings(settings.port));
    long objects = 0;
    // One GET per row asks for all of its objects; with 31 objects, 100 rows and two sweeps, a
    // full count is 6200.
    for (int sweep = 0; sweep < 2; ++sweep) {
        for (std::uint32_t row = 1; row <= ROWS; ++row) {
            std::vector<snmp::Oid> names;
            for (const auto& object : snmp::OBJECTS) {
                names.push_back(*snmp::parse_oid(
                    fmt::format("1.3.6.1.3.424242.122.100.{}.{}.0", row, object.index)));
            }
            objects += static_cast<long>(manager.get(names).varbinds.size());
        }
        std::this_thread::sleep_for(600ms);  // past a refresh of every value
    }
    // The second reading is taken here, while the agent is still listening; after close its memory
    // could already be given back.
    fmt::print("BEFORE_KIB {}\nAFTER_KIB {}\nOBJECTS {}\n", before, rss_kib(), objects);
    agent.close();
    return 0;
}

}  // namespace tarvel::bench
