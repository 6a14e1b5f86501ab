/*
 * Builds the default texts and reads a replacement from disk when a path is set. The builders hold
 * no state and give the same text for the same input. published_text does not call them: its
 * caller passes the fallback in and gets a plain string from either source.
 */
#include "published_files.hpp"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <sstream>

#include "common/error.hpp"

namespace tarvel::standin {

std::string default_folder_catalog() {
    static constexpr std::array FOLDERS{"Distribution",
                                        "Distribution-Cache",
                                        "E-mail",
                                        "Integrations",
                                        "Scans",
                                        "Scans-1P",
                                        "Scans-1P-Original",
                                        "Scans-Original",
                                        "ToBrovik",
                                        "Integrations/Brovik_List_Converter",
                                        "Integrations/OnView-Relaties",
                                        "Integrations/Stratech",
                                        "Integrations/SMART-FMS",
                                        "Integrations/Other",
                                        "Integrations/Fincent"};
    std::string text = "# Brovik upload folder catalogue\nTarvel_Upload_Folders:\n";
    // Nested categories need no special case: "Integrations/Other" becomes the line "Upload
    // Folders/Integrations/Other". The last line ends in a newline too.
    for (const char* folder : FOLDERS) {
        text += fmt::format("Upload Folders/{}\n", folder);
    }
    return text;
}

std::string default_version_manifest() {
    return "# Brovik software versions\n"
           "Tarvel_Desktop: https://127.0.0.1/software/Brovik-Tarvel-Setup-v3.1.0.exe\n"
           "Tarvel_Server: https://127.0.0.1/software/Brovik-Tarvel-Server-Setup-v1.2.2.exe\n";
}

std::string profiles_xml(std::string_view time_stamp) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<Profiles timeStamp=\"{}\">\n"
        "  <Profile name=\"Default\" type=\"ToBrovik\" />\n"
        "  <Profile name=\"Scans\" type=\"Scan\" />\n"
        "</Profiles>\n",
        time_stamp);
}

std::string published_text(const std::optional<std::filesystem::path>& file,
                           std::string_view fallback) {
    // The fallback stands in for an absent path only; a path that is set but cannot be opened
    // throws below, so a mistyped file name shows up instead of quietly serving the default.
    if (!file) {
        return std::string(fallback);
    }
    std::ifstream in(*file, std::ios::binary);
    if (!in) {
        throw OSError("Cannot read " + file->string());
    }
    std::ostringstream text;
    // For an empty file this sets failbit on the string stream, yet str() still gives "", so an
    // empty file is published as empty text.
    text << in.rdbuf();
    return text.str();
}

}  // namespace tarvel::standin
