#include "platforms/base/protected_data.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>

#include <fmt/format.h>

#include <limits>
#include <memory>

#include "common/error.hpp"

namespace tarvel::platform {

namespace {

// Binds every blob to this product, besides the machine.
constexpr std::string_view CONTEXT = "Tarvel Server";

DATA_BLOB blob_of(std::string_view data) {
    if (data.size() > std::numeric_limits<DWORD>::max()) {
        throw ValueError("Data too large");
    }
    return DATA_BLOB{static_cast<DWORD>(data.size()),
                     reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
}

struct LocalFreer {
    void operator()(BYTE* data) const { LocalFree(data); }
};

std::string taken(DATA_BLOB& out) {
    const std::unique_ptr<BYTE, LocalFreer> owned(out.pbData);
    return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

}  // namespace

// Machine scope: any account of this machine can open the blob, as the services, the
// Server Manager and the command line all must.
std::string seal_for_machine(std::string_view clear) {
    DATA_BLOB in = blob_of(clear);
    DATA_BLOB entropy = blob_of(CONTEXT);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr,
                          CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        throw OSError(fmt::format("[WinError {}] CryptProtectData failed", GetLastError()));
    }
    return taken(out);
}

std::string open_for_machine(std::string_view blob) {
    DATA_BLOB in = blob_of(blob);
    DATA_BLOB entropy = blob_of(CONTEXT);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
        throw ValueError(fmt::format("[WinError {}] CryptUnprotectData failed", GetLastError()));
    }
    return taken(out);
}

}  // namespace tarvel::platform
