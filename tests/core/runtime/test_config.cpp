/*
 * Tests ConfigFact, which layers template files and built-in defaults under a client's user.ini
 * and writes back a limited set of keys. Most tests prepare user.ini, construct a ConfigFact and
 * compare what get() returns with the raw text on disk, because the two differ on purpose: the
 * sign-in token is protected in the file and readable in memory, and defaults outside the saved
 * set stay out of the file. Saving must also respect what another process has written in the
 * meantime. Each test runs on an isolated machine with the development-mode variables cleared.
 */
#include "core/runtime/config.hpp"
#include "platforms/base/time_zone.hpp"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/log.hpp"
#include "core/runtime/protected_secret.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LogCapture;
using test::read_file;
using test::ScopedEnv;
using test::write_file;

// The same text form that last_check has in the file, in local time and whole seconds.
std::string local_time(std::chrono::system_clock::time_point t) {
    return format_timestamp(platform::to_local(t));
}

class Config : public testing::Test {
  protected:
    test::IsolatedMachine machine;
    // Points at the source tree so that the real templates are read; ConfigTemplates replaces this
    // with its own.
    ScopedEnv resources{"TARVEL_RESOURCE_DIR", TARVEL_SOURCE_DIR};
    // Both names switch development mode on, so both are removed; otherwise the developer's own
    // environment would change the results.
    ScopedEnv dev_mode{"TARVEL_DEV_MODE", std::nullopt};
    ScopedEnv other_dev_mode{"DEV_MODE", std::nullopt};

    fs::path client_dir() const {
        // The folder's name doubles as the identifier: the first test expects server_client_id to
        // equal it.
        return machine.data_root() / "clients" / "client-0123456789abcdef";
    }
    fs::path user_ini() const { return client_dir() / "user.ini"; }
    // Constructs a new object on each call, so calling it again acts like a restart that reads the
    // file anew.
    ConfigFact load() const { return ConfigFact({}, nullptr, client_dir()); }
    // Reads the file without ConfigFact, so a protected token shows up as its stored "dpapi:" text
    // and a key that is absent gives nullopt.
    std::optional<std::string> on_disk(std::string_view section, std::string_view key) const {
        return IniDocument::load(user_ini()).get(section, key);
    }
};

TEST_F(Config, FirstLoadWritesOnlyTheSavedSettingsWithTheirDefaults) {
    LogCapture logs;
    const ConfigFact config = load();

    // The whole text is compared, so a new saved key, a changed default or a different order has
    // to be reflected here.
    EXPECT_EQ(read_file(user_ini()),
              "[AUTH]\n"
              "profiletimestamp = \n"
              "batch_size = 20\n"
              "oauth_token = \n"
              "email = \n"
              "\n"
              "[DIRECTORIES]\n"
              "base_dir = \n"
              "source_dirs = \n"
              "\n"
              "[SETTINGS]\n"
              "upload_interval_minutes = 1\n"
              "language = en\n"
              "last_check = \n"
              "schedule_enabled = true\n"
              "auth_reprompt_interval = 1h\n"
              "\n");
    EXPECT_TRUE(
        logs.has_prefix(log::Level::Info, "Created user config file: " + user_ini().string()));
    EXPECT_TRUE(logs.has_prefix(log::Level::Warning, "[config] Missing section [DIRECTORIES]"));
    EXPECT_EQ(config.server_client_id, "client-0123456789abcdef");
    EXPECT_EQ(config.user_config_file, user_ini());
    // These values are readable although the file above does not contain them, so a later change
    // of a template still reaches existing clients.
    EXPECT_EQ(config.get("SETTINGS", "upload_url"), "https://api.brovik.example/uploadservicetest");
    EXPECT_EQ(config.get("SETTINGS", "update_url"), "https://api.brovik.example/uploadservicetest");
    EXPECT_EQ(config.get("SETTINGS", "download_url"), "https://downloads.brovik.example");
    EXPECT_EQ(config.get("SETTINGS", "days_to_keep_backup"), "90");
    EXPECT_EQ(config.get("DIRECTORIES", "backup_dir_name"), "backup");
}

TEST_F(Config, ALoadThatChangesNothingSavedLeavesTheFileAlone) {
    { const ConfigFact first = load(); }
    // Set back by an hour, so that a rewrite cannot go unnoticed because it fell within the file
    // system's time resolution.
    const auto backdated = fs::last_write_time(user_ini()) - 1h;
    fs::last_write_time(user_ini(), backdated);

    const ConfigFact again = load();

    EXPECT_EQ(fs::last_write_time(user_ini()), backdated)
        << "other processes reload on every change of this time";
}

TEST_F(Config, AnotherProcessesTokenSurvivesOurLaterSave) {
    ConfigFact mine = load();

    // A real second process signs in after mine was loaded, so mine still holds an empty token in
    // memory when it saves.
    test::ChildProcess other([&] {
        ConfigFact theirs = load();
        theirs.set("AUTH", "oauth_token", "token-of-the-sign-in");
        theirs.save_config();
        return 0;
    });
    ASSERT_EQ(other.wait(), 0);

    // One unrelated key is changed. Writing out the whole memory state would now erase the other
    // process's token.
    mine.set("SETTINGS", "last_check", "2024-05-01 10:00:00");
    mine.save_config();

    EXPECT_EQ(on_disk("SETTINGS", "last_check"), "2024-05-01 10:00:00");
    const std::string stored = on_disk("AUTH", "oauth_token").value_or("");
    EXPECT_TRUE(stored.starts_with("dpapi:")) << stored;
    EXPECT_EQ(reveal(stored), "token-of-the-sign-in");
    EXPECT_EQ(mine.get("AUTH", "oauth_token"), "token-of-the-sign-in") << "disk not taken in";
}

TEST_F(Config, SavingWritesOnlyChangedWritableValuesAndKeepsEverythingElse) {
    write_file(user_ini(),
               "[SETTINGS]\n"
               "upload_url = \n"
               "\n"
               "[SERVICE]\n"
               "account = .\\tarvel\n"
               "\n"
               "[VENDOR]\n"
               "Mixed_Case = 100%\n"
               "\n");
    ConfigFact config = load();
    // An empty value on disk counts as not set for readers, yet the file must keep it empty, as
    // checked below.
    EXPECT_EQ(config.get("SETTINGS", "upload_url"), "https://api.brovik.example/uploadservicetest");

    // Neither this key nor the service account is among those a save writes, so both changes stay
    // in memory.
    config.set("SETTINGS", "days_to_keep_backup", "7");
    config.set("SERVICE", "account", "LocalSystem");
    // Saves by itself: there is no save_config() call before the file is read back.
    config.set_language("nl");

    const auto disk = IniDocument::load(user_ini());
    EXPECT_EQ(disk.get("SETTINGS", "language"), "nl");
    EXPECT_EQ(disk.get("SETTINGS", "upload_url"), "") << "an unsaved default was written";
    EXPECT_EQ(disk.get("SETTINGS", "days_to_keep_backup"), std::nullopt);
    EXPECT_EQ(disk.get("SERVICE", "account"), ".\\tarvel");
    // Key lookup ignores case, so "Mixed_Case" is found in lower case, and the percent sign comes
    // through untouched.
    EXPECT_EQ(disk.get("VENDOR", "mixed_case"), "100%");
}

TEST_F(Config, ATokenFoundInTheClearIsStoredProtectedDuringTheLoad) {
    write_file(user_ini(),
               "[AUTH]\n"
               "oauth_token = clear-secret-token\n"
               "email = admin@customer.example\n"
               "\n"
               "[VENDOR]\n"
               "keep = me\n"
               "\n");

    const ConfigFact config = load();

    EXPECT_EQ(config.get("AUTH", "oauth_token"), "clear-secret-token");
    const std::string text = read_file(user_ini());
    // Searches the whole file rather than the one key, so a clear copy left elsewhere would be
    // caught too.
    EXPECT_EQ(text.find("clear-secret-token"), std::string::npos) << text;
    const std::string stored = on_disk("AUTH", "oauth_token").value_or("");
    ASSERT_TRUE(stored.starts_with("dpapi:")) << stored;
    EXPECT_EQ(reveal(stored), "clear-secret-token");
    // Protecting the token rewrites the file, and neighbouring keys and unknown sections have to
    // come through that.
    EXPECT_EQ(on_disk("AUTH", "email"), "admin@customer.example");
    EXPECT_EQ(on_disk("VENDOR", "keep"), "me");
}

TEST_F(Config, TheDefaultsGoToDiskInTheSameSaveThatProtectsAClearToken) {
    write_file(user_ini(),
               "[AUTH]\n"
               "oauth_token = clear-secret-token\n"
               "\n");
    LogCapture logs;

    const ConfigFact config = load();

    EXPECT_TRUE(on_disk("AUTH", "oauth_token").value_or("").starts_with("dpapi:"));
    EXPECT_EQ(on_disk("AUTH", "batch_size"), "20");
    EXPECT_EQ(on_disk("SETTINGS", "upload_interval_minutes"), "1");
    EXPECT_EQ(on_disk("SETTINGS", "schedule_enabled"), "true");
    EXPECT_EQ(on_disk("DIRECTORIES", "base_dir"), "");
    // Exactly one save: the defaults and the protected token go out together, not in two writes
    // that other processes would each react to.
    EXPECT_EQ(logs.count(log::Level::Info, "User configuration saved successfully."), 1);
}

TEST_F(Config, AProtectedTokenIsRevealedForReadersAndLeftAsStored) {
    const std::string stored = protect("stored-token");
    write_file(user_ini(), "[AUTH]\noauth_token = " + stored + "\n\n");

    const ConfigFact config = load();

    EXPECT_EQ(config.get("AUTH", "oauth_token"), "stored-token");
    // The stored text must be identical, not merely reveal the same token, so a load does not
    // protect it a second time.
    EXPECT_EQ(on_disk("AUTH", "oauth_token"), stored);
}

TEST_F(Config, AnUnreadableSettingsFileFailsTheConstruction) {
    // The key email appears twice, which the parser refuses. The error reaches the caller instead
    // of the file being replaced by defaults.
    write_file(user_ini(), "[AUTH]\nemail = a\nemail = b\n");
    EXPECT_THROW(load(), IniParseError);
}

TEST_F(Config, WithoutAFolderTheCurrentClientsDataFolderHoldsTheSettings) {
    ScopedEnv client("TARVEL_CLIENT_ID", "client-00000000000000aa");
    const ConfigFact config;

    EXPECT_EQ(config.user_config_file,
              machine.data_root() / "clients" / "client-00000000000000aa" / "user.ini");
    EXPECT_EQ(config.server_client_id, "client-00000000000000aa");
    EXPECT_TRUE(fs::exists(config.user_config_file));
}

TEST_F(Config, AnInaccessibleSettingsFolderFailsTheConstruction) {
    // A platform manager whose settings folder cannot be determined, because its function throws.
    // ConfigFact keeps the error type but gives its own message.
    const std::shared_ptr<platform::PlatformManager> manager =
        platform::PlatformFactory::create_platform_manager(
            []() -> fs::path { throw OSError("Permission denied"); });
    try {
        ConfigFact config({}, manager);
        FAIL() << "constructed";
    } catch (const OSError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot access the client settings directory");
    }
}

// A null dev_mode_value means that the variable is not set at all, which is different from an
// empty one.
struct VerifyCase {
    const char* skip_ssl_verify;
    const char* dev_mode_variable;
    const char* dev_mode_value;
    bool verify;
};

class RequestsVerify : public Config, public testing::WithParamInterface<VerifyCase> {};

TEST_P(RequestsVerify, FollowsSkipSslVerifyAndDevelopmentMode) {
    const auto& c = GetParam();
    write_file(user_ini(), fmt::format("[SETTINGS]\nskip_ssl_verify = {}\n\n", c.skip_ssl_verify));
    ScopedEnv dev(c.dev_mode_variable, c.dev_mode_value == nullptr
                                           ? std::nullopt
                                           : std::optional<std::string>(c.dev_mode_value));

    EXPECT_EQ(load().requests_verify(), c.verify);
}

// Verification stays on unless a value clearly says otherwise: "maybe", "OFF" and empty text keep
// it, "Yes" and "1" turn it off. Development mode turns it off under either variable name even
// with skip_ssl_verify = false, while "nope" does not count as on.
INSTANTIATE_TEST_SUITE_P(Cases, RequestsVerify,
                         testing::Values(VerifyCase{"maybe", "DEV_MODE", nullptr, true},
                                         VerifyCase{"Yes", "DEV_MODE", nullptr, false},
                                         VerifyCase{"1", "DEV_MODE", nullptr, false},
                                         VerifyCase{"OFF", "DEV_MODE", nullptr, true},
                                         VerifyCase{"", "DEV_MODE", nullptr, true},
                                         VerifyCase{"false", "TARVEL_DEV_MODE", "On", false},
                                         VerifyCase{"false", "DEV_MODE", "1", false},
                                         VerifyCase{"false", "DEV_MODE", "nope", true}));

TEST_F(Config, ALastCheckThatIsNoDateCountsAsTwentyDaysAgo) {
    // Well formed but impossible: February 2024 has 29 days. The date itself has to be checked,
    // not just the pattern.
    write_file(user_ini(), "[SETTINGS]\nlast_check = 2024-02-30 10:00:00\n\n");
    const ConfigFact config = load();
    LogCapture logs;

    // The fallback is computed from the current time, so readings taken before and after the call
    // bracket it without a guessed tolerance.
    const auto before = std::chrono::system_clock::now();
    const auto last = config.get_last_check();
    const auto after = std::chrono::system_clock::now();

    EXPECT_GE(last, before - std::chrono::days(20));
    EXPECT_LE(last, after - std::chrono::days(20));
    EXPECT_TRUE(logs.has_prefix(log::Level::Error, "Error reading last_check from config: "));
    EXPECT_TRUE(config.can_update());
}

struct LastCheckCase {
    int days_ago;
    bool can_update;
};

class CanUpdate : public Config, public testing::WithParamInterface<LastCheckCase> {};

TEST_P(CanUpdate, ComparesTheLastCheckWithTheInterval) {
    const auto when = std::chrono::system_clock::now() - std::chrono::days(GetParam().days_ago);
    write_file(user_ini(), "[SETTINGS]\nlast_check = " + local_time(when) + "\n\n");
    const ConfigFact config = load();

    // The file holds whole seconds, so up to one second is lost on the way through the text.
    EXPECT_LE(std::chrono::abs(config.get_last_check() - when), 1s);
    EXPECT_EQ(config.can_update(), GetParam().can_update);
}

// The interval lies between 4 and 6 days; exactly 5 is not pinned down by these cases.
INSTANTIATE_TEST_SUITE_P(Cases, CanUpdate,
                         testing::Values(LastCheckCase{1, false}, LastCheckCase{4, false},
                                         LastCheckCase{6, true}, LastCheckCase{40, true}));

TEST_F(Config, SetLastCheckStoresTheLocalTimeNow) {
    ConfigFact config = load();
    // Rounded down to the second, as the stored text is. With the fraction kept, a time stored
    // within the same second would seem to lie before it.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

    config.set_last_check();

    const std::string stored = on_disk("SETTINGS", "last_check").value_or("");
    EXPECT_EQ(stored, config.get("SETTINGS", "last_check"));
    EXPECT_GE(config.get_last_check(), before);
    EXPECT_FALSE(config.can_update());
}

// Templates of one's own, to see which files are read in which mode.
class ConfigTemplates : public Config {
  protected:
    // The base class is complete by now, so machine already exists and its root can take the
    // files. The three templates overlap on upload_url, which shows which of them wins.
    ConfigTemplates() {
        write_file(
            machine.root() / "res" / "resources" / "core" / "config_prod.ini",
            "[SETTINGS]\nupload_url = https://prod.example\nupdate_url = https://prod.example\n");
        write_file(machine.root() / "res" / "resources" / "core" / "config.ini",
                   "[AUTH]\nbatch_size = 5\n\n[SETTINGS]\nupload_url = https://base.example\n");
        write_file(machine.root() / "res" / "resources" / "core" / "config_dev.ini",
                   "[SETTINGS]\nupload_url = https://dev.example\n");
    }
    // Lies outside the "clients" folder, so its name is not taken as an identifier and the client
    // is "default".
    fs::path own_folder() const { return machine.root() / "somewhere" / "settings"; }
    ConfigFact load_own() const { return ConfigFact({}, nullptr, own_folder()); }

    // Overrides the variable that the base class set. Being a member of the derived class it is
    // destroyed first, which puts the base's value back before that one is undone.
    ScopedEnv own_resources{"TARVEL_RESOURCE_DIR", (machine.root() / "res").string()};
};

TEST_F(ConfigTemplates, LaterTemplatesOverrideEarlierOnesAndAuthKeysSeedTheNewFile) {
    const ConfigFact config = load_own();

    EXPECT_FALSE(config.is_dev_mode);
    // Both files set upload_url and config.ini wins over config_prod.ini. update_url stands in
    // config_prod.ini alone and therefore still comes through.
    EXPECT_EQ(config.get("SETTINGS", "upload_url"), "https://base.example");
    EXPECT_EQ(config.get("SETTINGS", "update_url"), "https://prod.example");
    EXPECT_EQ(config.server_client_id, "default");
    EXPECT_EQ(config.config_file, machine.root() / "res" / "resources" / "core" / "config.ini");
    const auto disk = IniDocument::load(own_folder() / "user.ini");
    // batch_size is a saved key, so the template's 5 replaces the built-in 20 in the new file;
    // upload_url is not saved and stays out.
    EXPECT_EQ(disk.get("AUTH", "batch_size"), "5");
    EXPECT_EQ(disk.get("SETTINGS", "upload_url"), std::nullopt);
}

TEST_F(ConfigTemplates, DevelopmentModeReadsOnlyTheDevelopmentTemplate) {
    ScopedEnv dev("TARVEL_DEV_MODE", "yes");
    const ConfigFact config = load_own();

    EXPECT_TRUE(config.is_dev_mode);
    EXPECT_EQ(config.get("SETTINGS", "upload_url"), "https://dev.example");
    // The development template has no update_url, so the built-in default answers. Together with
    // the batch size of 20 instead of 5 this shows that the other two templates were not read.
    EXPECT_EQ(config.get("SETTINGS", "update_url"), "https://api.brovik.example/uploadservicetest");
    EXPECT_EQ(config.get("AUTH", "batch_size"), "20");
}

}  // namespace
}  // namespace tarvel::core
