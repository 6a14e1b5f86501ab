#include "fuzz_support.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "platforms/base/scratch_folder.hpp"

namespace tarvel::fuzz {
namespace fs = std::filesystem;

namespace {

// The run's folder, with the machine's folders pointed into it.
class FuzzMachine {
  public:
    FuzzMachine() {
        setenv("PROGRAMDATA", (path() / "programdata").c_str(), 1);
        setenv("TARVEL_MACHINE_KEY", (path() / "machine.key").c_str(), 1);
        setenv("TARVEL_SCM_DIR", (path() / "scm").c_str(), 1);
        unsetenv("TARVEL_CLIENT_ID");
    }

    const fs::path& path() const { return folder_.path(); }

  private:
    platform::ScratchFolder folder_{"tarvel-fuzz-"};
};

}  // namespace

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

const fs::path& scratch() {
    static const FuzzMachine machine;
    return machine.path();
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
