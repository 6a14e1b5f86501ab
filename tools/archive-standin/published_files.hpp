#pragma once
// The plain texts the download host publishes, and the profile file of the backend.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::standin {

// The maker's usual folder catalogue: the header line and one "Upload Folders/..." line
// per category.
std::string default_folder_catalog();
// A version manifest naming this build's own version, so by default no update shows.
std::string default_version_manifest();
// A small profile file that carries its time stamp, so a changed stamp changes the file.
std::string profiles_xml(std::string_view time_stamp);

// The file's content when one is given, else the fallback. Read at every request, so a
// test may rewrite the file while the standin runs.
std::string published_text(const std::optional<std::filesystem::path>& file,
                           std::string_view fallback);

}  // namespace tarvel::standin
