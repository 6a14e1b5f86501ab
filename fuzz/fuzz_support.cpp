#include "fuzz_support.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tarvel::fuzz {
namespace fs = std::filesystem;

namespace {

class ScratchFolder {
  public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "tarvel-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("Cannot create a scratch folder below " +
                                     fs::temp_directory_path().string());
        }
        path_ = pattern;
        setenv("PROGRAMDATA", (path_ / "programdata").c_str(), 1);
        setenv("TARVEL_MACHINE_KEY", (path_ / "machine.key").c_str(), 1);
        setenv("TARVEL_SCM_DIR", (path_ / "scm").c_str(), 1);
        unsetenv("TARVEL_CLIENT_ID");
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

}  // namespace

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

const fs::path& scratch() {
    static const ScratchFolder folder;
    return folder.path();
}

void write_input(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    // A new file rather than a truncated one: ext4 forces a truncated file to disk when
    // it is closed, which would slow every run down to the disk's pace.
    fs::remove(path);
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        throw std::runtime_error("Cannot write the fuzz input to " + path.string());
    }
}

}  // namespace tarvel::fuzz
