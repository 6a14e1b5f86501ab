/*
 * Holds two linked tables under one mutex: tokens with their state, and activations that gain a
 * token once confirmed. initiate creates an activation, confirm issues its token and enters it in
 * the token table as active, and token_state then answers for it like for a token added directly.
 * Later state changes touch the token table only, so an activation stays confirmed after its token
 * is deactivated.
 */
#include "session_store.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <vector>

#include "common/error.hpp"

namespace tarvel::standin {
namespace {

template <std::size_t N>
std::array<unsigned char, N> random_bytes() {
    std::array<unsigned char, N> bytes{};
    // RAND_bytes reports success as 1. Anything else must throw, or the zero-filled array would
    // pass as a random token or identifier.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw Error("The random generator failed");
    }
    return bytes;
}

std::string new_token() {
    std::string text;
    for (const unsigned char byte : random_bytes<32>()) {
        // Two digits per byte keep leading zeros (0x0a gives "0a"), so a token has 64 characters
        // whatever its bytes.
        text += fmt::format("{:02x}", byte);
    }
    return text;
}

}  // namespace

std::string random_uuid() {
    auto bytes = random_bytes<16>();
    // Puts version 4 in the high half of byte 6: 0xab becomes 0x4b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    // Sets the top two bits of byte 8 to binary 10, the standard UUID variant: 0xff becomes 0xbf,
    // so this group starts with 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before these bytes give the usual 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += fmt::format("{:02x}", bytes[i]);
    }
    return text;
}

void SessionStore::set_auto_confirm(bool on) {
    std::lock_guard lock(mutex_);
    auto_confirm_ = on;
}

void SessionStore::add_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    tokens_[token] = TokenState::ACTIVE;
}

void SessionStore::deactivate(const std::string& token) {
    std::lock_guard lock(mutex_);
    tokens_[token] = TokenState::INACTIVE;
}

TokenState SessionStore::token_state(const std::string& token) const {
    std::lock_guard lock(mutex_);
    const auto found = tokens_.find(token);
    return found == tokens_.end() ? TokenState::UNKNOWN : found->second;
}

std::string SessionStore::initiate(const std::string& email) {
    std::lock_guard lock(mutex_);
    std::string guid = random_uuid();
    // The right side of an assignment is evaluated first, so size() does not yet count the new
    // entry: the first activation gets order 0, the next 1. No entry is ever erased, so the
    // numbers keep rising.
    activations_[guid] = Record{activations_.size(), email, {}};
    if (auto_confirm_) {
        // Calling confirm here would lock the non-recursive mutex_ a second time on this thread.
        confirm_locked(guid);
    }
    return guid;
}

bool SessionStore::confirm(const std::string& guid) {
    std::lock_guard lock(mutex_);
    return confirm_locked(guid);
}

// The caller must hold mutex_.
bool SessionStore::confirm_locked(const std::string& guid) {
    const auto found = activations_.find(guid);
    if (found == activations_.end()) {
        return false;
    }
    // An empty token marks a pending activation. Skipping this block on a repeat also means that
    // confirming again does not revive a token deactivated in between.
    if (found->second.token.empty()) {
        found->second.token = new_token();
        tokens_[found->second.token] = TokenState::ACTIVE;
    }
    return true;
}

bool SessionStore::knows(const std::string& guid) const {
    std::lock_guard lock(mutex_);
    return activations_.contains(guid);
}

Activation SessionStore::activation(const std::string& guid) const {
    std::lock_guard lock(mutex_);
    const auto found = activations_.find(guid);
    if (found == activations_.end()) {
        return Activation{};
    }
    if (found->second.token.empty()) {
        return Activation{Activation::State::PENDING, {}};
    }
    return Activation{Activation::State::CONFIRMED, found->second.token};
}

nlohmann::ordered_json SessionStore::activations() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::size_t, nlohmann::ordered_json>> rows;
    for (const auto& [guid, record] : activations_) {
        rows.emplace_back(
            record.order,
            nlohmann::ordered_json{{"guid", guid},
                                   {"email", record.email},
                                   {"state", record.token.empty() ? "pending" : "confirmed"}});
    }
    // The map iterates by guid, which is random, so the order of initiation has to be restored
    // from the stored number.
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    auto list = nlohmann::ordered_json::array();
    for (auto& row : rows) {
        list.push_back(std::move(row.second));
    }
    return list;
}

}  // namespace tarvel::standin
