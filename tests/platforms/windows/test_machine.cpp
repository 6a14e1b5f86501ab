// The machine's name and hardware node on Windows, against the system's older calls.
#include "platforms/base/machine.hpp"

#include <gtest/gtest.h>
// winsock2.h before windows.h, which would bring the old winsock.h.
#include <windows.h>
#include <winsock2.h>
// After windows.h, which they need.
#include <iphlpapi.h>

#include <cstdlib>
#include <vector>

namespace tarvel::platform {
namespace {

// The address of the adapter with the lowest index and a non-zero 48-bit address, as
// GetAdaptersInfo lists them.
std::optional<std::uint64_t> node_from_adapter_info() {
    ULONG size = 0;
    GetAdaptersInfo(nullptr, &size);
    std::vector<BYTE> buffer(size);
    auto* adapters = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
    if (size == 0 || GetAdaptersInfo(adapters, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> node;
    DWORD lowest = 0;
    for (auto* adapter = adapters; adapter != nullptr; adapter = adapter->Next) {
        std::uint64_t address = 0;
        for (UINT i = 0; i < adapter->AddressLength && adapter->AddressLength == 6; ++i) {
            address = (address << 8) | adapter->Address[i];
        }
        if (adapter->Type != MIB_IF_TYPE_LOOPBACK && address != 0 &&
            (!node || adapter->Index < lowest)) {
            node = address;
            lowest = adapter->Index;
        }
    }
    return node;
}

TEST(Machine, NameAndHardwareNodeAreTheSystemsOwn) {
    EXPECT_EQ(os_name(), "windows");
    const char* computer = std::getenv("COMPUTERNAME");
    ASSERT_NE(computer, nullptr);
    EXPECT_EQ(host_name(), computer);
    EXPECT_EQ(hardware_node(), node_from_adapter_info());
}

}  // namespace
}  // namespace tarvel::platform
