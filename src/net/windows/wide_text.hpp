#pragma once
// UTF-8 text to and from the UTF-16 of the Win32 calls, for the network transports.
#include <string>
#include <string_view>

namespace tarvel::net {

std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);

}  // namespace tarvel::net
