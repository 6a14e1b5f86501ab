#pragma once
// The accounts that client services run under: one general account for every client
// in the machine-wide settings, and a client's own account in its user.ini, both in a
// SERVICE section. A policy is proved by a real service logon before it is kept, and
// is written to the service manager before a service starts; the account gains access
// to the client's data folder and upload root and loses it again when the client
// changes account or goes. Passwords are kept only protected and are never logged.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/clients/service_control.hpp"

namespace tarvel::core {

inline constexpr std::string_view LOCAL_SYSTEM = "LocalSystem";
inline constexpr std::string_view SOURCE_CLIENT_EXISTING = "client (existing)";
inline constexpr std::string_view SOURCE_CLIENT = "client";
inline constexpr std::string_view SOURCE_GENERAL = "general";

inline constexpr std::string_view STOP_BEFORE_CHANGE =
    "Stop this client service before changing its service account.";
inline constexpr std::string_view ENTER_ACCOUNT =
    "Enter a domain or local account, for example DOMAIN\\svc-tarvel.";
inline constexpr std::string_view ENTER_PASSWORD = "Enter the service account password.";

struct ServiceCredentials {
    std::string account;
    std::string password;

    bool operator==(const ServiceCredentials&) const = default;
};

struct AccountDescription {
    std::string account;
    // SOURCE_CLIENT_EXISTING, SOURCE_CLIENT or SOURCE_GENERAL.
    std::string source;

    bool operator==(const AccountDescription&) const = default;
};

// Refusals are ValueError with the texts above; failures of the system (an unknown
// account, a wrong password, a service manager that refuses) propagate as OSError or
// platform::ServiceError with their Windows code. A client is a client identifier or
// "default".
class ServiceIdentity {
  public:
    // The service control that asks service states; its own account policy is not used.
    explicit ServiceIdentity(ServiceControl control = ServiceControl());

    // The account the service manager has for the client's service, "LocalSystem" for
    // the machine's own.
    std::string current_account(const ClientId& client) const;
    // The account of this process in "DOMAIN\user" form.
    static std::string process_account();

    // Proves the account and writes it to the client's service, with file access.
    void configure(const ClientId& client, const std::string& account, const std::string& password,
                   bool allow_running = false) const;
    // The general account ("LocalSystem" when none) and its revealed password.
    ServiceCredentials global_credentials() const;
    AccountDescription describe(const ClientId& client) const;
    // Proves and keeps the general policy, then hands it to every installed client
    // service that follows it. An empty password for the stored account keeps its
    // password.
    void save_global(const std::string& account, const std::string& password) const;
    // Proves and keeps the client's own policy; an empty account returns the client to
    // the general policy. The client's service must be stopped.
    void configure_client(const ClientId& client, const std::string& account,
                          const std::string& password) const;
    // Brings the service manager in line with the client's policy just before its
    // service starts.
    void apply_policy(const ClientId& client) const;
    // Takes away the file access of the client's service account, before the client is
    // removed.
    void release(const ClientId& client) const;

  private:
    using Section = std::map<std::string, std::string>;

    void require_stopped(const ClientId& id) const;
    void set_service_account(const ClientId& id, const std::string& account,
                             const std::string& password) const;
    void grant_client_access(const ClientId& id, const std::string& account) const;
    void revoke_client_access(const ClientId& id, const std::string& account) const;
    // The clients other than this one that run their service as the account.
    std::vector<ClientId> other_clients_of(const ClientId& id, const std::string& account) const;
    bool adopt_existing_account(const ClientId& id, const Section& policy) const;

    ServiceControl control_;
};

// Service control that applies the service-account policy before every client start.
ServiceControl service_control_with_identity(
    std::filesystem::path program = platform::executable_path());

// The service-removal step of a client's removal from the registry: its service account
// loses its access to the client's folders, then the service is stopped and deleted.
void remove_client_service(const ServiceControl& control, const ClientId& client);

}  // namespace tarvel::core
