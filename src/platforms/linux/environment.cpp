/*
 * Changes environment variables and derives two facts from the environment: whether a display can
 * be used and whether the user's clock runs to 24 hours.
 */
#include "platforms/base/environment.hpp"

#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <string>

#include "common/error.hpp"

namespace tarvel::platform {

void set_env(std::string_view name, std::string_view value) {
    if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
        throw ValueError(fmt::format("Invalid environment variable name: {}", name));
    }
}

// Removing a variable that is not set succeeds; an empty name or one containing '=' throws.
void unset_env(std::string_view name) {
    if (::unsetenv(std::string(name).c_str()) != 0) {
        throw ValueError(fmt::format("Invalid environment variable name: {}", name));
    }
}

namespace {

// A variable that is set but empty counts as not set.
bool set(const char* name) {
    const char* value = ::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

bool display_available() {
    return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// The user's locale comes from the environment; the process-wide locale stays "C".
bool locale_uses_24_hour_clock() {
    locale_t locale = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) {
        locale = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    }
    // Copied into a string because the text belongs to the locale freed next. "%H:%M:%S" or its
    // short form "%T" means 24 hours; "%I:%M:%S %p" matches no directive below and gives false.
    const std::string format = ::nl_langinfo_l(T_FMT, locale);
    ::freelocale(locale);
    for (const char* directive : {"%H", "%k", "%R", "%T"}) {
        if (format.find(directive) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace tarvel::platform
