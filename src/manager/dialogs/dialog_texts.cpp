/*
 * Turns translated settings texts into Qt strings for the dialogs, and looks up a client's display
 * name in the registry, with the identifier as the fallback.
 */
#include "manager/dialogs/dialog_texts.hpp"

#include "core/clients/account_registry.hpp"
#include "core/runtime/config.hpp"
#include "core/signin/sign_in_flow.hpp"

namespace tarvel::manager {

QString ui_text(const core::ConfigFact& settings, std::string_view key, std::string_view english) {
    return QString::fromStdString(settings.translate(key, english));
}

QString ui_text(const core::ConfigFact& settings, std::string_view key, std::string_view english,
                std::string_view value) {
    return QString::fromStdString(core::translated(settings, key, english, value));
}

std::string client_name(const std::string& id) {
    try {
        // A client that is not listed raises no error here; control falls through to the
        // identifier below.
        if (const auto record = core::AccountRegistry().find(id)) {
            return record->name;
        }
    } catch (const std::exception&) {
        // An unreadable registry only costs the name.
    }
    return id;
}

}  // namespace tarvel::manager
