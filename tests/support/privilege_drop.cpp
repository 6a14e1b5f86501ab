/*
 * Runs a body in a ChildProcess without write access in one of two ways: an ordinary user takes
 * the folder's write bit away for the time of the run, while root, whom mode bits do not stop,
 * switches the child to another account.
 */
#include "support/privilege_drop.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "support/child_process.hpp"

namespace tarvel::test {

namespace fs = std::filesystem;

std::optional<int> without_write_access(const fs::path& folder, const fs::path& reachable,
                                        const std::function<int()>& body,
                                        const std::optional<fs::path>& own) {
    if (::geteuid() != 0) {
        fs::permissions(folder, fs::perms::owner_write, fs::perm_options::remove);
        ChildProcess child(body);
        const int code = child.wait();
        fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
        return code;
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        return std::nullopt;
    }
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    fs::permissions(reachable, fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    if (own && ::chown(own->c_str(), uid, gid) != 0) {
        return std::nullopt;
    }
    ChildProcess child([&] {
        // The order matters: once setuid has given up root, the groups can no longer be changed. A
        // body should not return 10 itself, as the caller could not tell the two cases apart.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            return 10;
        }
        return body();
    });
    return child.wait();
}

}  // namespace tarvel::test
