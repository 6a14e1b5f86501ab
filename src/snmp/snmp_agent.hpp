#pragma once
// The read-only SNMPv3 agent on its own thread: one UDP address, one user at authPriv,
// a source allow-list in front of the engine, and the monitoring objects refreshed
// twice a second from the owner's metric source. An agent runs once: its owner closes
// it and makes a new one when the settings change.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "snmp/mib.hpp"

namespace tarvel::snmp {

// The SNMP settings after validation.
struct AgentSettings {
    bool enabled = false;
    std::string host = "127.0.0.1";
    // 0 lets the system choose a free port; port() tells which.
    std::uint16_t port = 1161;
    std::string username = "tarvel-monitor";
    // As stored; `reveal`, when given, turns each into clear text on the agent's thread,
    // and a password it cannot reveal fails the listener like any other set-up step.
    std::string auth_password;
    std::string priv_password;
    std::function<std::string(const std::string&)> reveal;
    std::string allowed_hosts = "127.0.0.1/32";
    std::string oid_root = std::string(DEFAULT_OID_ROOT);
    // The file that keeps snmpEngineBoots: ENGINE_BOOTS_FILE in the owner's data folder.
    std::filesystem::path boots_file;
};

class SnmpAgent {
  public:
    SnmpAgent(AgentSettings settings, MetricSource source);
    ~SnmpAgent();
    SnmpAgent(const SnmpAgent&) = delete;
    SnmpAgent& operator=(const SnmpAgent&) = delete;

    // Nothing unless enabled; otherwise starts the "snmp-agent" thread and waits up to
    // 10 seconds until it listens or has failed.
    void start();
    // Asks the listener to stop and waits at most 3 seconds for it.
    void close();
    // "disabled", "starting", "listening", "stopped" or "failed: <kind>".
    std::string state() const;
    // The port the listener is bound to; 0 until it listens.
    std::uint16_t port() const;

  private:
    // What the listener thread shares with the agent; the thread keeps it alive, so
    // that a listener that outlives close() never touches a destroyed agent.
    struct Shared;

    std::shared_ptr<Shared> shared_;
    std::jthread thread_;
};

}  // namespace tarvel::snmp
