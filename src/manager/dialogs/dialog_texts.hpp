#pragma once
// Texts of the dialogs in the client's language, from its settings' translations.
#include <QString>

#include <string>
#include <string_view>

namespace tarvel::core {
class ConfigFact;
}

namespace tarvel::manager {

QString ui_text(const core::ConfigFact& settings, std::string_view key, std::string_view english);
// With the one placeholder "{}" filled in.
QString ui_text(const core::ConfigFact& settings, std::string_view key, std::string_view english,
                std::string_view value);

// The client's display name from the registry; its identifier when it is not listed or
// the registry cannot be read.
std::string client_name(const std::string& id);

}  // namespace tarvel::manager
