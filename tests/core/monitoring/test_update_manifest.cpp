/*
 * Checks how an update manifest, a text of name and address lines, becomes a download address and
 * a version. The refusals of parse_manifest tell four causes apart: no single usable server entry,
 * a wrong host, a wrong file name, and version numbers that cannot be held. The remaining tests
 * cover the ordered key made from a version text, the comparison with the program's own version,
 * and the cutting of a bare host out of an address. Refusal texts are compared whole, so rewording
 * one breaks these tests.
 */
#include "core/monitoring/update_manifest.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/error.hpp"
#include "support/refusal.hpp"

namespace tarvel::core {
namespace {

using test::refusal;

constexpr const char* HOST = "downloads.brovik.example";
constexpr const char* ONE_ENTRY = "The update list must contain exactly one Tarvel_Server entry.";
constexpr const char* WRONG_HOST = "The server installer must use the Brovik HTTPS download host.";
constexpr const char* WRONG_FILE =
    "The server installer filename does not contain a supported version.";

// Only the version varies here, so a caller that passes an odd one still satisfies the entry and
// host checks and reaches the file name check.
std::string installer(const std::string& version) {
    return std::string("https://") + HOST + "/software/Brovik-Tarvel-Server-Setup-v" + version +
           ".exe";
}

TEST(UpdateManifest, FindsTheServerEntryAmongOtherLines) {
    // The desktop entry carries 9.0.0, so picking the wrong line would show in the version. The
    // leading bytes are the UTF-8 byte order mark, and neither the blanks nor the CR around the
    // server address may end up in the result.
    const std::string text =
        "\xEF\xBB\xBF# Brovik software\n\n"
        "Tarvel_Desktop: https://" +
        std::string(HOST) +
        "/software/Brovik-Tarvel-Setup-v9.0.0.exe\n"
        "\n   tarvel_server   :   " +
        installer("1.3.0") + "  \r\nOther: thing\n";
    const UpdateInfo info = parse_manifest(text, HOST);
    EXPECT_EQ(info.version, "1.3.0");
    EXPECT_EQ(info.download_url, installer("1.3.0"));
}

TEST(UpdateManifest, TheAddressMayStandOnTheNextLine) {
    const UpdateInfo info = parse_manifest("Tarvel_Server:\n  " + installer("2.0.1") + "\n", HOST);
    EXPECT_EQ(info.version, "2.0.1");
}

TEST(UpdateManifest, AnythingButOneServerEntryIsRefused) {
    const std::string entry = "Tarvel_Server: " + installer("1.3.0") + "\n";
    // A plain http address does not count as an entry, so it meets this refusal and not the one
    // about the host. Two identical entries are refused even though they agree.
    for (const std::string& text :
         {std::string(), std::string("# nothing here\n"), entry + entry,
          std::string("Tarvel_Server: http://") + HOST + "/software/x.exe\n",
          std::string("x Tarvel_Server: ") + installer("1.3.0"),
          std::string("Tarvel_ServerX: ") + installer("1.3.0")}) {
        EXPECT_EQ(refusal([&] { parse_manifest(text, HOST); }), ONE_ENTRY) << text;
    }
}

TEST(UpdateManifest, TheInstallerMustLieOnTheDownloadHostItself) {
    const std::string path = "/software/Brovik-Tarvel-Server-Setup-v1.3.0.exe";
    // A port, query, fragment or user information is refused even when the host is right. The last
    // address has an empty host, because the path follows the scheme directly.
    for (const std::string& address :
         {"https://elsewhere.example" + path, "https://" + std::string(HOST) + ":8443" + path,
          "https://" + std::string(HOST) + path + "?x=1",
          "https://" + std::string(HOST) + path + "#part",
          "https://user:secret@" + std::string(HOST) + path,
          "https://user@" + std::string(HOST) + path, "https://" + path}) {
        EXPECT_EQ(refusal([&] { parse_manifest("Tarvel_Server: " + address, HOST); }), WRONG_HOST)
            << address;
    }
    // Host names compare without regard to case.
    EXPECT_EQ(
        parse_manifest("Tarvel_Server: " + installer("1.3.0"), "DOWNLOADS.Brovik.example").version,
        "1.3.0");
}

TEST(UpdateManifest, TheFileNameMustCarryASupportedVersion) {
    struct Case {
        std::string version;
        bool accepted;
    };
    // "v1.3.0" fails because installer already writes a v, so the name ends in "-vv1.3.0.exe". A
    // candidate needs capital RC followed by a number.
    const Case cases[] = {{"1.3.0RC2", true},  {"1.3.0.RC2", true}, {"10.20.30", true},
                          {"1.3.0rc2", false}, {"1.3", false},      {"1.3.0-beta", false},
                          {"1.3.0RC", false},  {"v1.3.0", false}};
    for (const auto& c : cases) {
        const std::string text = "Tarvel_Server: " + installer(c.version);
        if (c.accepted) {
            EXPECT_EQ(parse_manifest(text, HOST).version, c.version);
        } else {
            EXPECT_EQ(refusal([&] { parse_manifest(text, HOST); }), WRONG_FILE) << c.version;
        }
    }
    EXPECT_EQ(refusal([&] {
                  parse_manifest(
                      "Tarvel_Server: https://" + std::string(HOST) + "/software/Setup-v1.3.0.exe",
                      HOST);
              }),
              WRONG_FILE);
    // This version has the right form, but twenty nines exceed the largest unsigned 64-bit value,
    // 18446744073709551615, hence a different refusal.
    EXPECT_EQ(refusal([&] {
                  parse_manifest("Tarvel_Server: " + installer("99999999999999999999.0.0"), HOST);
              }),
              "Invalid Tarvel Server version.");
}

TEST(VersionKey, OrdersReleasesAfterTheirCandidates) {
    // Parts compare as numbers; as text, "10" would sort before "9".
    EXPECT_GT(version_key("1.2.10"), version_key("1.2.9"));
    EXPECT_GT(version_key("1.2.3"), version_key("1.2.3RC9"));
    EXPECT_GT(version_key("1.2.3RC2"), version_key("1.2.3RC1"));
    EXPECT_GT(version_key("1.2.3RC1"), version_key("1.2.2"));
    // The key accepts a lower-case rc, which the manifest's file name check refuses.
    EXPECT_EQ(version_key("1.2.3.RC1"), version_key("1.2.3rc1"));
    EXPECT_EQ(version_key("1.2.3"), (VersionKey{1, 2, 3, 1, 0}));
    for (const char* text : {"", "1.2", "1.2.3.4", "1.2.3-RC1", " 1.2.3", "1.2.3RC", "a.b.c"}) {
        EXPECT_EQ(refusal([&] { version_key(text); }), "Invalid Tarvel Server version.") << text;
    }
}

TEST(VersionKey, NewerThanTheProgramIsJudgedByKey) {
    // These expectations hold only while the program's version is at least 1.2.2 and below
    // 1.2.3RC1.
    EXPECT_FALSE(is_newer_than_program("1.2.2"));
    EXPECT_FALSE(is_newer_than_program("1.2.2RC5"));
    // Unlike version_key, this gives false for a malformed text.
    EXPECT_FALSE(is_newer_than_program("not a version"));
    EXPECT_TRUE(is_newer_than_program("1.2.10"));
    EXPECT_TRUE(is_newer_than_program("1.2.3RC1"));
}

TEST(HostName, DropsSchemeUserInformationPortAndPath) {
    EXPECT_EQ(host_name("https://127.0.0.1:4443"), "127.0.0.1");
    EXPECT_EQ(host_name("https://downloads.brovik.example/"), "downloads.brovik.example");
    EXPECT_EQ(host_name("https://u:p@host.example:1/x?y"), "host.example");
    // Colons inside the brackets belong to the IPv6 address; only the one after them starts the
    // port.
    EXPECT_EQ(host_name("https://[::1]:8443/"), "[::1]");
}

}  // namespace
}  // namespace tarvel::core
