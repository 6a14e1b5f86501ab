// The least that staging has to do, as the yardstick for it: list each watched
// folder, then for every file read its time (the age rule needs it), make the lock
// test the engine's platform code makes (open, F_SETSIG, F_SETLEASE, flock, close),
// rename it into the staging folder under the same relative folders and write a
// 100-byte record beside it. Nothing else is checked, nothing logged.
//
//   tarvel-move-baseline STAGING WATCHED...
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string RECORD(100, 'r');

// Relative paths of the regular files below folder, "" being the folder itself.
void list_files(const std::string& folder, const std::string& relative,
                std::vector<std::string>& files) {
    DIR* dir = ::opendir((folder + "/" + relative).c_str());
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.starts_with('.')) {
            continue;
        }
        const std::string path = relative.empty() ? name : relative + "/" + name;
        if (entry->d_type == DT_DIR) {
            list_files(folder, path, files);
        } else if (entry->d_type == DT_REG) {
            files.push_back(path);
        }
    }
    ::closedir(dir);
}

void make_folders(const std::string& path, std::set<std::string>& made) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (made.insert(path.substr(0, slash)).second) {
            ::mkdir(path.substr(0, slash).c_str(), 0755);
        }
    }
}

// Old enough and not open for writing nor locked elsewhere.
bool ready(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || status.st_mtime > ::time(nullptr) - 60) {
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    ::fcntl(fd, F_SETSIG, SIGURG);
    const bool free = ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

bool stage(const std::string& source, const std::string& target, std::set<std::string>& made) {
    if (!ready(source)) {
        std::fprintf(stderr, "%s: not ready\n", source.c_str());
        return false;
    }
    make_folders(target, made);
    if (::rename(source.c_str(), target.c_str()) != 0) {
        std::perror(source.c_str());
        return false;
    }
    const int fd =
        ::open((target + ".metadata").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(target.c_str());
        return false;
    }
    const bool written =
        ::write(fd, RECORD.data(), RECORD.size()) == static_cast<ssize_t>(RECORD.size());
    return ::close(fd) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s STAGING WATCHED...\n", argv[0]);
        return 2;
    }
    const std::string staging = argv[1];
    std::set<std::string> made;
    for (int i = 2; i < argc; ++i) {
        const std::string watched = argv[i];
        const std::string category = watched.substr(watched.rfind('/') + 1);
        std::vector<std::string> files;
        list_files(watched, "", files);
        for (const auto& file : files) {
            if (!stage(watched + "/" + file, staging + "/" + category + "/" + file, made)) {
                return 1;
            }
        }
    }
    return 0;
}
