/*
 * Creates a system account with useradd, reads its ids back from the user database and pipes its
 * password to chpasswd. The constructor takes these steps in that order, as the later ones need
 * the account to exist; the destructor runs userdel. The static check unavailable looks at the
 * needs of all this beforehand and changes nothing.
 */
#include "support/local_account.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "support/child_process.hpp"

namespace tarvel::test {

namespace {

constexpr const char* USERADD = "/usr/sbin/useradd";
constexpr const char* USERDEL = "/usr/sbin/userdel";
constexpr const char* CHPASSWD = "/usr/sbin/chpasswd";

// The process id keeps the names of parallel test processes apart, the counter those within one
// process: process 412 gets tvt412x0, then tvt412x1.
std::string fresh_name(const std::string& suffix) {
    static std::atomic<int> counter{0};
    return "tvt" + std::to_string(::getpid()) + "x" + std::to_string(counter++) + suffix;
}

}  // namespace

LocalAccount::LocalAccount(const std::string& password, const std::string& suffix)
    : name_(fresh_name(suffix)) {
    const auto made = run_program(
        USERADD, {"--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name_});
    if (made.exit_code != 0) {
        throw std::runtime_error("useradd " + name_ + " failed: " + made.err);
    }
    const passwd* entry = ::getpwnam(name_.c_str());
    if (entry == nullptr) {
        throw std::runtime_error("useradd made no account " + name_);
    }
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    set_password(password);
}

LocalAccount::~LocalAccount() {
    run_program(USERDEL, {name_});
}

void LocalAccount::set_password(const std::string& password) const {
    FILE* tool = ::popen(CHPASSWD, "w");
    if (tool == nullptr) {
        throw std::runtime_error("chpasswd cannot be started");
    }
    // Sent through the pipe, the password stays out of the argument list, which other processes
    // could read.
    std::fprintf(tool, "%s:%s\n", name_.c_str(), password.c_str());
    // pclose waits for the tool to end and gives its status.
    if (::pclose(tool) != 0) {
        throw std::runtime_error("chpasswd refused the password of " + name_);
    }
}

std::optional<std::string> LocalAccount::unavailable() {
    if (::geteuid() != 0) {
        return "making local accounts needs root";
    }
    for (const char* tool : {USERADD, USERDEL, CHPASSWD}) {
        if (!std::filesystem::exists(tool)) {
            return std::string(tool) + " is missing";
        }
    }
    return std::nullopt;
}

}  // namespace tarvel::test
