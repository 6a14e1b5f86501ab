/*
 * Checks which addresses a parsed allow list admits, and which texts the parser refuses with a
 * ValueError.
 */
#include "snmp/allow_list.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"

namespace tarvel::snmp {
namespace {

// For valid addresses only, since the result is dereferenced unchecked.
std::uint32_t ip(const char* text) {
    return *parse_ipv4(text);
}

TEST(AllowList, AdmitsOnlyTheListedNetworks) {
    const AllowList list = AllowList::parse(" 127.0.0.1 , ,192.0.2.7/24,10.0.0.0/8");
    struct Case {
        const char* host;
        bool allowed;
    };
    for (const auto& c :
         {Case{"127.0.0.1", true}, Case{"127.0.0.2", false}, Case{"192.0.2.200", true},
          Case{"192.0.3.1", false}, Case{"10.255.255.255", true}, Case{"11.0.0.0", false}}) {
        EXPECT_EQ(list.allows(ip(c.host)), c.allowed) << c.host;
    }
    EXPECT_TRUE(AllowList::parse("0.0.0.0/0").allows(ip("203.0.113.9")));
    EXPECT_FALSE(AllowList::parse("").allows(ip("127.0.0.1")));
}

TEST(AllowList, RefusesWhatIsNoIpv4Network) {
    for (const char* bad : {"127.0.0", "127.0.0.1.5", "256.0.0.1", "::1", "10.0.0.0/33",
                            "10.0.0.0/", "host.example", "1.2.3.4/8/8", "01234.1.1.1"}) {
        EXPECT_THROW(AllowList::parse(bad), ValueError) << bad;
    }
}

}  // namespace
}  // namespace tarvel::snmp
