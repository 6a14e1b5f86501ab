#pragma once
// The client a process works for: its checked identifier, and its service name and
// folders resolved once where the process learns its client (the command line, or
// TARVEL_CLIENT_ID for a process started by another), then handed to every part that
// works for that client. Nothing below the entry reads TARVEL_CLIENT_ID; the variable
// still tells child processes their client.
#include <compare>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvel::core {

// The legacy client whose data folder is the machine-wide data folder itself.
inline constexpr std::string_view DEFAULT_CLIENT = "default";

// 1 to 64 characters: lower-case ASCII letters, digits and "-", not beginning with "-".
bool is_valid_client_id(std::string_view value);

class ClientId {
  public:
    // Throws ValueError "Invalid client identifier" for a value that breaks the rule.
    explicit ClientId(std::string_view value);
    // The client this process was started for: TARVEL_CLIENT_ID, "default" when unset.
    // Only a process's entry asks; an empty or malformed value is refused as above.
    static ClientId from_environment();

    const std::string& str() const { return value_; }
    bool is_default() const { return value_ == DEFAULT_CLIENT; }

    bool operator==(const ClientId&) const = default;
    auto operator<=>(const ClientId&) const = default;

  private:
    std::string value_;
};

// A client's service name and folders, resolved (and the folders created) once.
struct ClientContext {
    explicit ClientContext(ClientId client);

    ClientId id;
    std::string service_name;
    std::filesystem::path data_dir;
    std::filesystem::path settings_file;  // user.ini in the data folder
    std::filesystem::path status_file;
    std::filesystem::path commands_dir;
};

}  // namespace tarvel::core
