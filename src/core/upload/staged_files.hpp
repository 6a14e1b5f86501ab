#pragma once
// The files that one collection staged, in staging order. A pass can stage a great many
// files, so they are held as their names below the staging folder in one block of text,
// not as one path object each; a path is made only when one is asked for.
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::core {

class StagedFiles {
  public:
    class Iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::filesystem::path;
        using difference_type = std::ptrdiff_t;

        Iterator(const StagedFiles& files, std::size_t index) : files_(&files), index_(index) {}
        std::filesystem::path operator*() const { return (*files_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

      private:
        const StagedFiles* files_;
        std::size_t index_;
    };

    explicit StagedFiles(std::filesystem::path staging_folder = {});

    // Appends a file below the staging folder. Throws std::invalid_argument for a path
    // outside it.
    void add(std::string_view staged);

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    // The full path of the file at the index.
    std::filesystem::path operator[](std::size_t index) const;
    Iterator begin() const { return {*this, 0}; }
    Iterator end() const { return {*this, size()}; }
    // Every full path, for a caller that needs them all at once.
    std::vector<std::filesystem::path> paths() const;

  private:
    std::filesystem::path staging_folder_;
    std::string staging_text_;  // the folder as UTF-8 text
    std::string names_;
    std::vector<std::size_t> ends_;
};

}  // namespace tarvel::core
