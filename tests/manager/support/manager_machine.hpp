#pragma once
// A machine of its own for the Server Manager's tests and screenshots: clients in the
// registry with upload roots in a temporary folder, hand-made status files and counters,
// and stand-in services under the real supervisor.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tarvel::test {

class ManagerMachine {
  public:
    ManagerMachine();
    // Stops every service that was started.
    ~ManagerMachine();

    // A new client in the registry, with its upload root below this machine's folder.
    std::string add_client(const std::string& name);
    std::filesystem::path upload_root(const std::string& id) const;
    const std::filesystem::path& root() const { return machine_.root(); }

    // A status record of an engine that answers, base_path included; extra members on top.
    nlohmann::ordered_json healthy_status(const std::string& id,
                                          const nlohmann::ordered_json& extra = {}) const;
    void write_status(const std::string& id, const nlohmann::ordered_json& record) const;
    // A token and e-mail address in the client's user.ini.
    void sign_in(const std::string& id, const std::string& email) const;
    void write_metrics(const std::string& id, std::int64_t total,
                       const std::string& timestamp) const;
    // Registers and starts the stand-in service of the client ("monitor" for the central
    // one), and waits until it runs.
    void start_service(const std::string& id);
    // Registers the stand-in service without starting it.
    void install_service(const std::string& id);
    // Leaves only the given clients in the registry.
    void keep_only(const std::vector<std::string>& ids) const;
    // The central monitoring's status file.
    void write_central_status(const nlohmann::ordered_json& record) const;

  private:
    IsolatedMachine machine_;
    std::vector<std::string> started_;
};

// The local ISO date-time of the moment `age` ago, as an engine writes it.
std::string local_iso(std::chrono::seconds age = std::chrono::seconds(0));

}  // namespace tarvel::test
