// docs/admin-guide.md as an administrator follows it: every shell block runs, in order,
// as root on a machine of its own with the server package (overlay_machine.hpp), against
// the reference backend; and its troubleshooting tables hold every error text that the
// product logs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/runtime/protected_secret.hpp"
#include "packaging/built_packages.hpp"
#include "packaging/overlay_machine.hpp"
#include "support/child_process.hpp"
#include "support/reserved_port.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path GUIDE = fs::path(TARVEL_SOURCE_DIR) / "docs" / "admin-guide.md";
constexpr std::string_view EMAIL = "scans@acme.example";

// The guide's "```sh" blocks before and from the section of the given heading.
std::pair<std::string, std::string> shell_blocks(const std::string& split_at) {
    std::ifstream in(GUIDE);
    std::string before;
    std::string after;
    bool in_block = false;
    bool split = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("## ")) {
            split = split || line == split_at;
        } else if (line == "```sh") {
            in_block = true;
        } else if (in_block && line == "```") {
            in_block = false;
        } else if (in_block) {
            (split ? after : before) += line + "\n";
        }
    }
    return {before, after};
}

// Every text that the product logs at error level, as the literal pieces around its
// "{}" fields.
std::vector<std::vector<std::string>> logged_error_texts() {
    std::vector<std::vector<std::string>> texts;
    const std::regex call(R"re(log::error\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+))re");
    const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
    const std::regex field(R"(\{[^}]*\})");
    for (const auto& entry :
         fs::recursive_directory_iterator(fs::path(TARVEL_SOURCE_DIR) / "src")) {
        if (entry.path().extension() != ".cpp") {
            continue;
        }
        const std::string source = read_file(entry.path());
        for (auto it = std::sregex_iterator(source.begin(), source.end(), call);
             it != std::sregex_iterator(); ++it) {
            std::string text;
            const std::string literals = (*it)[1];
            for (auto part = std::sregex_iterator(literals.begin(), literals.end(), literal);
                 part != std::sregex_iterator(); ++part) {
                text += (*part)[1];
            }
            std::vector<std::string> pieces;
            std::sregex_token_iterator piece(text.begin(), text.end(), field, -1);
            for (; piece != std::sregex_token_iterator(); ++piece) {
                if (!piece->str().empty()) {
                    pieces.push_back(*piece);
                }
            }
            if (!pieces.empty()) {
                texts.push_back(pieces);
            }
        }
    }
    return texts;
}

bool some_line_holds_in_order(const std::string& document, const std::vector<std::string>& pieces) {
    std::istringstream lines(document);
    for (std::string line; std::getline(lines, line);) {
        std::size_t at = 0;
        bool all = true;
        for (const auto& piece : pieces) {
            at = line.find(piece, at);
            if (at == std::string::npos) {
                all = false;
                break;
            }
            at += piece.size();
        }
        if (all) {
            return true;
        }
    }
    return false;
}

TEST(AdminGuide, TheTroubleshootingTablesHoldEveryLoggedErrorText) {
    const std::string guide = read_file(GUIDE);
    const std::string tables = guide.substr(guide.find("## Troubleshooting"));
    const auto texts = logged_error_texts();
    ASSERT_GT(texts.size(), 50u);
    for (const auto& pieces : texts) {
        EXPECT_TRUE(some_line_holds_in_order(tables, pieces)) << testing::PrintToString(pieces);
    }
}

class AdminGuideTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto missing = OverlayMachine::missing_tool()) {
            GTEST_SKIP() << *missing << " is not installed";
        }
        if (!fs::exists("/usr/bin/snmpwalk") || !fs::exists("/usr/bin/curl")) {
            GTEST_SKIP() << "net-snmp's snmpwalk or curl is not installed";
        }
        ASSERT_EQ(built_packages().failure, "");
        // What the machine gets besides the package: the backend's CA, and the settings
        // template pointing every client at the backend, in a resource folder of its own.
        const fs::path files = scratch_folder("guide-files");
        fs::copy_file(built_packages().current.server,
                      files / built_packages().current.server.filename(),
                      fs::copy_options::overwrite_existing);
        fs::copy_file(standin_.ca_file(), files / "ca.pem", fs::copy_options::overwrite_existing);
        fs::remove_all(files / "resources");
        fs::copy(fs::path(TARVEL_SOURCE_DIR) / "resources", files / "resources",
                 fs::copy_options::recursive);
        write_file(files / "resources" / "core" / "config.ini",
                   fmt::format("[SETTINGS]\nupload_url = {0}\nupdate_url = {0}\n"
                               "download_url = {1}\n",
                               standin_.base_url(), standin_.origin()));
        write_file(files / "answers", std::string(EMAIL) + "\n");
        machine_ = std::make_unique<OverlayMachine>(files);
        if (!machine_->ready()) {
            GTEST_SKIP() << OverlayMachine::NOT_HERE;
        }
        // The guide's apt commands ask before a removal; here nobody answers.
        ASSERT_EQ(machine_
                      ->shell("echo 'APT::Get::Assume-Yes \"true\";' > "
                              "/etc/apt/apt.conf.d/90tarvel-test")
                      .exit_code,
                  0);
    }

    // The blocks as one root shell runs them: sudo is that shell itself (so the
    // backend's CA and resources stay in the environment), the terminal's answers come
    // from a file, and the working folder holds the package.
    ProcessResult run_blocks(const std::string& blocks, const std::vector<std::string>& env) const {
        const std::string files(OverlayMachine::FILES);
        const std::string script = fmt::format(
            "set -e\nsudo() {{ \"$@\"; }}\ncd {0}\nexec <{0}/answers\n{1}", files, blocks);
        std::vector<std::string> all{"SSL_CERT_FILE=" + files + "/ca.pem",
                                     "TARVEL_RESOURCE_DIR=" + files};
        all.insert(all.end(), env.begin(), env.end());
        return machine_->shell(script, all);
    }

    // The SNMP and metrics settings as the Server Manager's dialog saves them, the SNMP
    // passwords sealed with the machine's key.
    void enable_monitoring(std::uint16_t snmp_port, std::uint16_t metrics_port,
                           const std::string& auth, const std::string& priv) {
        TempDir outside;
        write_file(outside / "machine.key", machine_->read("/etc/brovik-tarvel/machine.key"));
        ScopedEnv key("TARVEL_MACHINE_KEY", (outside / "machine.key").string());
        const std::string settings = fmt::format(
            "[SNMP]\nenabled = true\ninherit = false\nhost = 127.0.0.1\nport = {}\n"
            "username = tarvel-monitor\nauth_password = {}\npriv_password = {}\n"
            "allowed_hosts = 127.0.0.1/32\noid_root = 1.3.6.1.3.424242.122\n\n"
            "[METRICS]\nenabled = true\nhost = 127.0.0.1\nport = {}\n"
            "allowed_hosts = 127.0.0.1/32\n",
            snmp_port, core::protect(auth), core::protect(priv), metrics_port);
        ASSERT_EQ(machine_
                      ->shell("cat > /var/lib/brovik-tarvel/global/settings.ini <<'EOF'\n" +
                              settings + "EOF\n")
                      .exit_code,
                  0);
    }

    Standin standin_{{"--auto-confirm"}};
    std::unique_ptr<OverlayMachine> machine_;
};

TEST_F(AdminGuideTest, EveryShellBlockRunsAsPrinted) {
    const auto [setup, later] = shell_blocks("## Monitoring in five minutes");
    ASSERT_NE(setup.find("--auth-mode"), std::string::npos);
    ASSERT_NE(later.find("snmpwalk "), std::string::npos);
    ASSERT_NE(later.find("curl "), std::string::npos);
    ASSERT_NE(later.find("apt purge brovik-tarvel"), std::string::npos);

    const auto first = run_blocks(setup, {});
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_NE(first.out.find(fmt::format("Signed in as {}.", EMAIL)), std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("/srv/scanner\tScans"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("signed in     yes"), std::string::npos) << first.out;
    EXPECT_TRUE(machine_->exists("/root/brovik-tarvel-settings.tar.gz"));

    const std::uint16_t snmp_port = unused_udp_port();
    const std::uint16_t metrics_port = unused_tcp_port();
    const std::string auth = "guide-auth-secret";
    const std::string priv = "guide-priv-secret";
    enable_monitoring(snmp_port, metrics_port, auth, priv);
    // The printed addresses are the defaults; here the ports are free ones.
    std::string blocks = later;
    for (const auto& [printed, used] :
         {std::pair{std::string("127.0.0.1:1161"), "127.0.0.1:" + std::to_string(snmp_port)},
          std::pair{std::string("127.0.0.1:9742"), "127.0.0.1:" + std::to_string(metrics_port)}}) {
        for (auto at = blocks.find(printed); at != std::string::npos;
             at = blocks.find(printed, at)) {
            blocks.replace(at, printed.size(), used);
        }
    }
    const std::vector<std::string> secrets{"AUTH=" + auth, "PRIV=" + priv};
    // The monitor service takes the new settings at its next cycle.
    for (const std::string tool : {"snmpwalk ", "curl "}) {
        const std::string from = blocks.substr(blocks.find(tool));
        const std::string probe = from.substr(0, from.find('\n'));
        EXPECT_TRUE(wait_until([&] { return run_blocks(probe, secrets).exit_code == 0; }, 30s))
            << probe;
    }

    const auto second = run_blocks(blocks, secrets);
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("\"Acme Scans\""), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("tarvel_health{client_id=\"application\""), std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find("the data folder /var/lib/brovik-tarvel stays"), std::string::npos)
        << second.out;
    EXPECT_FALSE(machine_->exists("/usr/bin/brovik-tarvel-server"));
}

}  // namespace
}  // namespace tarvel::test
