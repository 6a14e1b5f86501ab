#pragma once
// The reference backend: the archive calls under "/uploadservicetest", the download
// host's two texts under "/software", and the control endpoint "/control", over HTTPS
// on 127.0.0.1.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace tarvel::standin {

struct ServerOptions {
    std::filesystem::path data_dir;
    std::uint16_t port = 0;  // 0: a free port
    std::optional<std::filesystem::path> cert_file;
    std::optional<std::filesystem::path> key_file;
    std::optional<std::filesystem::path> folders_file;
    std::optional<std::filesystem::path> versions_file;
    // A control request applied before the first connection (tokens, faults, ...).
    nlohmann::ordered_json initial_control = nlohmann::ordered_json::object();
};

class ArchiveServer {
  public:
    // Writes data_dir/ca.pem, creates archive/ and mailbox/, and serves; raises when the
    // port cannot be bound or the initial control request is refused.
    explicit ArchiveServer(ServerOptions options);
    ~ArchiveServer();
    ArchiveServer(const ArchiveServer&) = delete;
    ArchiveServer& operator=(const ArchiveServer&) = delete;

    std::uint16_t port() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Serves until SIGTERM or SIGINT, logging one line per request to standard output and
// printing "LISTENING <port>" once it accepts connections. Returns the exit code.
int serve(ServerOptions options);

}  // namespace tarvel::standin
