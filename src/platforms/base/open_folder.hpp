#pragma once
// A folder held open, so that a run of operations on the names in it walks its path
// once, and all of them act on the folder first opened even if it is renamed meanwhile.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tarvel::platform {

class OpenFolder {
  public:
    // Throws OSError when the folder cannot be opened.
    static OpenFolder open(const std::filesystem::path& path);
    OpenFolder(OpenFolder&& other) noexcept;
    OpenFolder& operator=(OpenFolder&& other) noexcept;
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder();

    // As rename_no_replace: the file name here gets the name to_name in the folder to,
    // only while that name is free. Throws FileExistsError when the name is taken,
    // OSError for other failures; a failure leaves the file under its old name only.
    void rename_no_replace(const std::string& name, const OpenFolder& to,
                           const std::string& to_name) const;
    // Creates the file only while its name is free (a link holds the name too) and
    // writes all of the data with one call where the system allows. Throws
    // FileExistsError when the name is taken, OSError for other failures, also for one
    // reported on closing; a failed write leaves no file behind.
    void write_file(const std::string& name, std::string_view data) const;

  private:
    struct Impl;
    explicit OpenFolder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::platform
