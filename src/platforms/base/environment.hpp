#pragma once
// The process environment and the user's locale.
#include <string>
#include <string_view>

namespace tarvel::platform {

void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);
// True when a window can be shown: a platform chosen through QT_QPA_PLATFORM, an X
// display or a Wayland display.
bool display_available();
// True when the locale's time format is a 24-hour one.
bool locale_uses_24_hour_clock();

}  // namespace tarvel::platform
