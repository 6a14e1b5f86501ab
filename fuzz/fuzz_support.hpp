#pragma once
// What every fuzz target shares: the input as text, and a private scratch folder for
// the readers that take a file. A target catches only the system's own error kinds
// (tarvel::Error), so any other exception reaches libFuzzer as a crash.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tarvel::fuzz {

std::string_view as_text(const std::uint8_t* data, std::size_t size);

// A fresh folder for the whole run, removed at exit. The first call also points
// PROGRAMDATA, TARVEL_MACHINE_KEY and TARVEL_SCM_DIR into it, so no reader ever sees the
// machine's own data.
const std::filesystem::path& scratch();

// Replaces the file's content (creating its folders) with the bytes.
void write_input(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tarvel::fuzz
