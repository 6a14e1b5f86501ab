/*
 * Validates client identifiers and derives a client's service name, folders and files from them. A
 * ClientId checks its text on construction, so the context builds its paths only from accepted
 * identifiers.
 */
#include "core/runtime/client_context.hpp"

#include <cstdlib>

#include "common/error.hpp"
#include "core/runtime/constants.hpp"
#include "core/runtime/data_layout.hpp"
#include "core/runtime/edition.hpp"

namespace tarvel::core {

bool is_valid_client_id(std::string_view value) {
    if (value.empty() || value.size() > 64) {
        return false;
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // A hyphen may stand anywhere but first: "shop-2" passes, "-shop" and "Shop" do not.
        if (!alnum && (i == 0 || c != '-')) {
            return false;
        }
    }
    return true;
}

ClientId::ClientId(std::string_view value) : value_(value) {
    if (!is_valid_client_id(value_)) {
        throw ValueError("Invalid client identifier");
    }
}

ClientId ClientId::from_environment() {
    const char* value = std::getenv(std::string(CLIENT_ID_ENV).c_str());
    // Only an unset variable selects the default; one set to empty text fails validation and
    // throws.
    return ClientId(value == nullptr ? DEFAULT_CLIENT : std::string_view(value));
}

ClientContext::ClientContext(ClientId client)
    : id(std::move(client)),
      service_name(get_service_name(id)),
      data_dir(get_server_data_dir(id)),
      settings_file(data_dir / USER_CONFIG_FILE_NAME),
      status_file(data_dir / STATUS_FILE_NAME),
      commands_dir(get_commands_dir(id)) {}

}  // namespace tarvel::core
