#pragma once
// The reference backend as a real child process on 127.0.0.1, in a temporary data
// folder of its own, for tests that talk HTTPS to it.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tarvel::test {

class Standin {
  public:
    // Starts TARVEL_STANDIN_EXE with --data-dir, --port 0 and the extra arguments and
    // waits for its "LISTENING <port>" line; raises with its error output when it
    // does not come up.
    explicit Standin(std::vector<std::string> extra_args = {});
    // Stops it (SIGTERM, then SIGKILL when it does not end).
    ~Standin();
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    int port() const { return port_; }
    std::string origin() const;    // "https://127.0.0.1:<port>"
    std::string base_url() const;  // origin() + "/uploadservicetest"
    std::filesystem::path data_dir() const { return dir_ / "data"; }
    std::filesystem::path ca_file() const { return data_dir() / "ca.pem"; }
    std::filesystem::path archive_dir() const { return data_dir() / "archive"; }

    // POSTs the request to the control endpoint and returns the record it answers;
    // raises when the standin refuses the request.
    nlohmann::json control(const nlohmann::json& request);
    // Everything the standin printed so far, e.g. its request log.
    std::string output() const;

  private:
    bool exited();
    void stop();

    TempDir dir_;
    int pid_ = -1;
    int status_ = 0;
    int port_ = 0;
};

}  // namespace tarvel::test
