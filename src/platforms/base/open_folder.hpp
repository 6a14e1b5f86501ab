#pragma once
// A folder held open, so that a run of operations on the names in it walks its path
// once, and all of them act on the folder first opened even if it is renamed meanwhile.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platforms/base/exclusive_file.hpp"
#include "platforms/base/read_only_file.hpp"

namespace tarvel::platform {

// A symbolic link stands where a walk expected a folder, or the walk would climb out of
// its root.
TARVEL_DEFINE_ERROR(LinkRefusedError, OSError);

class OpenFolder {
  public:
    // Throws OSError when the folder cannot be opened.
    static OpenFolder open(const std::filesystem::path& path);
    // The folder root / relative, walked one folder at a time from root without following
    // a symbolic link anywhere below root, so that a folder swapped for a link cannot send
    // what follows elsewhere; with create, missing folders are made on the way. Throws
    // LinkRefusedError for a link or a ".." in the walk, OSError for other failures.
    static OpenFolder open_below(const std::filesystem::path& root,
                                 const std::filesystem::path& relative, bool create);
    // As open_below, from this folder.
    OpenFolder below(const std::filesystem::path& relative, bool create) const;
    // A name held as text becomes a path through utf8_path: a path made from a
    // std::string reads it in the ANSI code page on Windows.
    OpenFolder below(const std::string& relative, bool create) const = delete;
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
    // Gives the file here the name to_name here in one step, replacing a file of that
    // name. Throws OSError.
    void replace(const std::string& name, const std::string& to_name) const;
    // As rename_no_replace; where the folders lie on different file systems, the file is
    // copied through the two folders instead, with its modification time, forced to disk
    // and checked for size before the name here goes. Never opens a link. A failure
    // leaves the file here and no copy behind. Throws FileExistsError when the name is
    // taken, OSError for other failures.
    void move_file(const std::string& name, const OpenFolder& to, const std::string& to_name) const;
    // Hands the content of the regular file of that name to read, a chunk at a time, and
    // never reads through a link. Throws OSError for a link, a folder, a device or a
    // failed read.
    void read_file(const std::string& name,
                   const std::function<void(std::string_view chunk)>& read) const;
    // As ReadOnlyFile::open, for the name in this folder.
    ReadOnlyFile open_for_reading(const std::string& name) const;
    // Removes the name here: a file, a symbolic link (never what it points to) or an
    // empty folder. Returns false when the name is free. Throws OSError for other
    // failures, also for a folder that is not empty.
    bool remove(const std::string& name) const;
    // Removes the name here only when it is an empty folder: never a file, and a
    // symbolic link is refused rather than followed. Throws OSError (not empty, no
    // folder, missing, access denied).
    void remove_empty_folder(const std::string& name) const;
    // As ExclusiveFile::create, for the name in this folder.
    ExclusiveFile create_exclusive(const std::string& name) const;
    // As set_file_times, for the name in this folder.
    void set_file_times(const std::string& name, std::int64_t nanoseconds) const;
    // As file_status, for the name in this folder.
    std::optional<FileStatus> status(const std::string& name) const;
    // True when both hold the same folder, wherever it lies now. Throws OSError.
    bool is_same_folder(const OpenFolder& other) const;
    // The platform's lock test (PlatformManager::is_file_locked) for the name here; a
    // symbolic link is not followed and counts as locked.
    bool is_file_locked(const std::string& name) const;
    // Forces the folder's entries to the disk. Throws OSError.
    void sync() const;
    const std::filesystem::path& path() const;

  private:
    struct Impl;
    OpenFolder child(const std::string& name, bool create) const;
    void copy_file(const std::string& name, const OpenFolder& to, const std::string& to_name) const;
    explicit OpenFolder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::platform
