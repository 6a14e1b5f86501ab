#include "platforms/base/machine.hpp"

// winsock2.h before windows.h, which would bring the old winsock.h.
#include <windows.h>
#include <winsock2.h>
// After windows.h, which they need.
#include <iphlpapi.h>

#include <vector>

#include "platforms/windows/wide_text.hpp"

namespace tarvel::platform {

std::string os_name() {
    return "windows";
}

// The name that COMPUTERNAME holds.
std::string host_name() {
    std::wstring name(MAX_COMPUTERNAME_LENGTH + 1, L'\0');
    auto size = static_cast<DWORD>(name.size());
    if (!GetComputerNameW(name.data(), &size)) {
        return "";
    }
    name.resize(size);
    return to_utf8(name);
}

std::optional<std::uint64_t> hardware_node() {
    std::vector<BYTE> buffer(16 * 1024);
    ULONG size = static_cast<ULONG>(buffer.size());
    const ULONG flags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                        GAA_FLAG_SKIP_DNS_SERVER;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    while (result == ERROR_BUFFER_OVERFLOW) {
        buffer.resize(size);
        result =
            GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                 reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> node;
    DWORD lowest_index = 0;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK || adapter->PhysicalAddressLength != 6) {
            continue;
        }
        std::uint64_t address = 0;
        for (ULONG i = 0; i < 6; ++i) {
            address = (address << 8) | adapter->PhysicalAddress[i];
        }
        const DWORD index = adapter->IfIndex != 0 ? adapter->IfIndex : adapter->Ipv6IfIndex;
        if (address != 0 && (!node || index < lowest_index)) {
            node = address;
            lowest_index = index;
        }
    }
    return node;
}

}  // namespace tarvel::platform
