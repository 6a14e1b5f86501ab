#pragma once
// A small file replaced whole and durably: after a crash or a power cut it holds the
// old text or the new one.
#include <filesystem>
#include <string_view>

namespace tarvel::snmp {

// Throws OSError "Cannot write <file>: ..." when it cannot be written.
void write_durably(const std::filesystem::path& file, std::string_view text);

}  // namespace tarvel::snmp
