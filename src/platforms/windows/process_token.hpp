#pragma once
// What the running process's access token says.
#include <windows.h>

#include <vector>

namespace tarvel::platform {

// The token's information of that kind (TokenUser: a TOKEN_USER), in a buffer as large
// as the system asks for. Throws OSError.
std::vector<unsigned char> token_information(TOKEN_INFORMATION_CLASS kind);

}  // namespace tarvel::platform
