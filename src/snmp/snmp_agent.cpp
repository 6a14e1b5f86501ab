/*
 * Runs the SNMP listener on a thread of its own and lets its owner start, stop and observe it.
 * start() launches run() and waits for `ready`; close() requests a stop and waits for `ended`.
 * serve() does the set-up, announces "listening", then alternates between refreshing the table and
 * answering datagrams until stopped. An exception from set-up, the metric source or the engine
 * ends the listener and becomes a "failed" state. The two threads meet only in Shared, whose mutex
 * guards the state, port and both flags.
 */
#include "snmp/snmp_agent.hpp"

#include <pthread.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/error.hpp"
#include "common/log.hpp"
#include "snmp/agent_engine.hpp"
#include "snmp/allow_list.hpp"
#include "snmp/engine_boots.hpp"
#include "snmp/udp_socket.hpp"

namespace tarvel::snmp {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto START_LIMIT = 10s;
constexpr auto CLOSE_LIMIT = 3s;
constexpr auto REFRESH_INTERVAL = 500ms;
// How soon the listener notices a stop request while nothing arrives.
constexpr auto STOP_POLL = 100ms;
// Datagrams handled in a row before the listener looks at the clock and its stop
// request again, so that a flood delays neither.
constexpr int BATCH = 64;

Oid root_of(const std::string& text) {
    auto root = parse_oid(text);
    // An encoded OID packs its first two sub-identifiers into one value (1.3 becomes 43), so a
    // root needs at least two.
    if (!root || root->size() < 2) {
        throw ValueError("Enter a numeric OID subtree under 1.3.6.1.");
    }
    return *root;
}

std::uint32_t listen_address(const std::string& host) {
    const auto address = parse_ipv4(host);
    if (!address) {
        throw ValueError("The SNMP listener address must be an IPv4 address");
    }
    return *address;
}

}  // namespace

// The settings and the source are filled in before the thread starts and not written afterwards,
// so they are read without the mutex.
struct SnmpAgent::Shared {
    AgentSettings settings;
    MetricSource source;
    std::mutex mutex;
    std::condition_variable changed;
    std::string state = "disabled";
    std::uint16_t port = 0;
    bool ready = false;
    bool ended = false;

    void set_state(std::string text) {
        std::lock_guard lock(mutex);
        state = std::move(text);
    }
    void run(std::stop_token stop);
    void serve(std::stop_token stop);
};

SnmpAgent::SnmpAgent(AgentSettings settings, MetricSource source)
    : shared_(std::make_shared<Shared>()) {
    shared_->settings = std::move(settings);
    shared_->source = std::move(source);
}

SnmpAgent::~SnmpAgent() {
    close();
}

void SnmpAgent::start() {
    if (!shared_->settings.enabled || thread_.joinable()) {
        return;
    }
    shared_->set_state("starting");
    // The lambda captures the shared pointer and not `this`, so the thread can go on after the
    // agent is destroyed.
    thread_ = std::jthread([shared = shared_](std::stop_token stop) { shared->run(stop); });
    std::unique_lock lock(shared_->mutex);
    // The wait also ends when set-up fails, since run() sets `ready` on that path too. After a
    // timeout the state still reads "starting" and the thread carries on.
    shared_->changed.wait_for(lock, START_LIMIT, [this] { return shared_->ready; });
}

void SnmpAgent::close() {
    if (!thread_.joinable()) {
        return;
    }
    thread_.request_stop();
    std::unique_lock lock(shared_->mutex);
    // A thread that misses the limit must be detached, because the destructor of a joinable
    // jthread would join it and wait without limit. With `ended` set, the join is short, as
    // setting it is the last thing run() does.
    const bool ended =
        shared_->changed.wait_for(lock, CLOSE_LIMIT, [this] { return shared_->ended; });
    lock.unlock();
    if (ended) {
        thread_.join();
    } else {
        // The listener is held up in the owner's metric source; it ends by itself once
        // that returns, and must not hold up the owner.
        thread_.detach();
    }
}

std::string SnmpAgent::state() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state;
}

std::uint16_t SnmpAgent::port() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->port;
}

void SnmpAgent::Shared::run(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "snmp-agent");
    try {
        serve(stop);
    } catch (const std::exception& e) {
        const std::string kind = error_kind(e);
        set_state("failed: " + kind);
        log::error(
            "SNMP listener failed ({}). Check its address, unique port and monitoring settings.",
            kind);
    }
    // Reached after a normal stop and after a failure alike, so neither start() nor close() waits
    // out its limit for a listener that is gone. The state is set earlier, so a woken start()
    // leaves the final text visible. Neither flag is ever set back, which ties an agent to a
    // single run.
    std::lock_guard lock(mutex);
    ready = true;
    ended = true;
    changed.notify_all();
}

void SnmpAgent::Shared::serve(std::stop_token stop) {
    // The allow-list, the root and the address are parsed and the socket is bound before
    // next_engine_boots() is called, so a bad setting or a port in use never gets that far.
    const AllowList allowed = AllowList::parse(settings.allowed_hosts);
    MibTable table(root_of(settings.oid_root));
    const UdpSocket socket(listen_address(settings.host), settings.port);
    const auto clear = [this](const std::string& stored) {
        return settings.reveal ? settings.reveal(stored) : stored;
    };
    const UsmUser user{settings.username, clear(settings.auth_password),
                       clear(settings.priv_password)};
    AgentEngine engine(generate_engine_id(), next_engine_boots(settings.boots_file), user, table);
    const auto started = Clock::now();
    // A source without one of its functions counts as empty; its scalars are then served as empty
    // text or 0.
    const auto refresh = [&] {
        table.update(source.snapshot ? source.snapshot() : Metrics{},
                     source.rows ? source.rows() : MetricRows{});
    };
    // Filled before "listening" is announced, so that no request is answered from an empty table.
    refresh();
    auto next_refresh = Clock::now() + REFRESH_INTERVAL;
    {
        std::lock_guard lock(mutex);
        state = "listening";
        // Asked of the socket because the configured port may be 0.
        port = socket.local_port();
        ready = true;
        changed.notify_all();
    }
    // Room for the largest datagram, whatever a length field inside it claims.
    std::array<char, 65536> buffer{};
    while (!stop.stop_requested()) {
        const auto now = Clock::now();
        if (now >= next_refresh) {
            refresh();
            next_refresh = now + REFRESH_INTERVAL;
        }
        // With 30 ms left until the refresh the wait is 30 ms; with 400 ms left it is 100 ms, for
        // the sake of the stop request.
        const auto wait = std::min<Clock::duration>(next_refresh - now, STOP_POLL);
        // Rounded up, since a remainder below one millisecond would otherwise become 0 and make
        // the loop spin until the refresh is due.
        if (!socket.wait_readable(std::chrono::ceil<std::chrono::milliseconds>(wait))) {
            continue;
        }
        for (int handled = 0; handled < BATCH; ++handled) {
            const auto datagram = socket.receive(buffer);
            if (!datagram) {
                break;
            }
            // A sender outside the list gets no reply at all, and its datagram still counts
            // towards the batch.
            if (!allowed.allows(datagram->source.address)) {
                continue;
            }
            // Whole seconds since set-up on the steady clock, taken anew for each datagram;
            // changes to the system time do not affect it.
            const auto engine_time = static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count());
            if (const auto answer =
                    engine.handle(std::string_view(buffer.data(), datagram->size), engine_time)) {
                socket.send(*answer, datagram->source);
            }
        }
    }
    // Only a requested stop leads here; a failure leaves by exception and keeps its "failed" text.
    set_state("stopped");
}

}  // namespace tarvel::snmp
