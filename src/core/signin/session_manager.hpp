#pragma once
// Ends the client's session on the backend when it signs out, so the token stops
// counting as an active session there. A failure never blocks signing out: the call
// reports its outcome and never raises.
#include <string>

namespace tarvel::core {

class ConfigFact;

class SessionManager {
  public:
    // The settings must outlive this object.
    explicit SessionManager(ConfigFact& settings) : settings_(settings) {}

    // True when the backend answered with a 2xx status.
    bool deactivate_session();

  private:
    // Empty when no upload_url is configured.
    std::string deactivate_url() const;

    ConfigFact& settings_;
};

}  // namespace tarvel::core
