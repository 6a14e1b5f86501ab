#include "platforms/base/scratch_folder.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "common/error.hpp"
#include "common/path_text.hpp"
#include "crypto/crypto.hpp"
#include "platforms/windows/process_token.hpp"
#include "platforms/windows/win_error.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

constexpr int ATTEMPTS = 100;

// The account the process runs as, in SDDL's S-1-... form.
std::wstring own_sid() {
    const auto user = token_information(TokenUser);
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid,
                                &text)) {
        throw_win_error(GetLastError(), "ConvertSidToStringSidW", "the process token");
    }
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

}  // namespace

// The folder's access list is made with the folder: owned by this account and open to it
// alone, with nothing inherited from the temporary folder above, and passed down to
// everything made inside. CreateDirectoryW refuses a name that is taken.
ScratchFolder::ScratchFolder(std::string_view prefix) {
    std::error_code ec;
    const fs::path below = fs::temp_directory_path(ec);
    if (ec) {
        throw OSError(fmt::format(
            "The temporary folder is not usable ({}); point TMP to a folder that exists",
            ec.message()));
    }
    const std::wstring sid = own_sid();
    const std::wstring sddl = L"O:" + sid + L"D:P(A;OICI;FA;;;" + sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        throw_win_error(GetLastError(), "ConvertStringSecurityDescriptorToSecurityDescriptorW",
                        below);
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    DWORD error = ERROR_ALREADY_EXISTS;
    for (int attempt = 0; attempt < ATTEMPTS && error == ERROR_ALREADY_EXISTS; ++attempt) {
        path_ = below / utf8_path(fmt::format("{}{}", prefix, crypto::uuid4().substr(0, 8)));
        error = CreateDirectoryW(path_.c_str(), &attributes) ? 0 : GetLastError();
    }
    LocalFree(descriptor);
    if (error != 0) {
        throw_win_error(error, "CreateDirectoryW", path_);
    }
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

}  // namespace tarvel::platform
