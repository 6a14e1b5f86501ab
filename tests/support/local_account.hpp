#pragma once
// A local account made for one test (useradd, chpasswd) and removed after it (userdel).
// Only root may make accounts; tests skip with the reason unavailable() gives.
#include <sys/types.h>

#include <optional>
#include <string>

namespace tarvel::test {

class LocalAccount {
  public:
    // A new account with its own group and no home folder; the name ends with the
    // suffix ("$" makes a managed service account's name). Throws std::runtime_error
    // when the system refuses.
    explicit LocalAccount(const std::string& password, const std::string& suffix = "");
    ~LocalAccount();
    LocalAccount(const LocalAccount&) = delete;
    LocalAccount& operator=(const LocalAccount&) = delete;

    const std::string& name() const { return name_; }
    // ".\<name>", the way an administrator names a local account.
    std::string local_name() const { return ".\\" + name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    void set_password(const std::string& password) const;

    // Why accounts cannot be made here; none when they can.
    static std::optional<std::string> unavailable();

  private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace tarvel::test
