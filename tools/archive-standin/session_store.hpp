#pragma once
// Bearer tokens and e-mail activations: what the sign-in calls change and the other
// calls check. Thread-safe.
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>

namespace tarvel::standin {

enum class TokenState { ACTIVE, INACTIVE, UNKNOWN };

struct Activation {
    enum class State { UNKNOWN, PENDING, CONFIRMED };
    State state = State::UNKNOWN;
    std::string token;  // issued at confirmation
};

class SessionStore {
  public:
    void set_auto_confirm(bool on);

    void add_token(const std::string& token);
    // Known or not, the token answers as a deactivated session from now on.
    void deactivate(const std::string& token);
    TokenState token_state(const std::string& token) const;

    // A new activation identifier; confirmed at once under auto-confirm.
    std::string initiate(const std::string& email);
    // Issues the activation's token, which is valid from then on; false for an
    // unknown identifier. Confirming twice keeps the first token.
    bool confirm(const std::string& guid);
    bool knows(const std::string& guid) const;
    Activation activation(const std::string& guid) const;

    // [{"guid", "email", "state": "pending"|"confirmed"}] in the order of initiation;
    // tokens are left out.
    nlohmann::ordered_json activations() const;

  private:
    struct Record {
        std::size_t order = 0;
        std::string email;
        std::string token;  // empty while pending
    };
    bool confirm_locked(const std::string& guid);

    mutable std::mutex mutex_;
    bool auto_confirm_ = false;
    std::map<std::string, TokenState> tokens_;
    std::map<std::string, Record> activations_;
};

// 128 random bits as a version-4 UUID text.
std::string random_uuid();

}  // namespace tarvel::standin
