/*
 * Checks how a LocalizationManager picks a translation folder, a language and finally a text. One
 * folder supplies both the languages and the texts, an unavailable language falls back to English,
 * and built-in English texts serve when no English file exists. The fixture points
 * TARVEL_RESOURCE_DIR at a temporary folder, and each test writes its locale files before it
 * constructs the manager, which looks for languages only then. The last test uses the real
 * translation files instead.
 */
#include "core/runtime/localization.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/error.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// A runtime resource folder of the test's own, so the shipped files play no part.
class LocalizationTest : public ::testing::Test {
  protected:
    fs::path resources_locales() const { return dir_ / "resources" / "locales"; }
    fs::path core_locales() const { return dir_ / "core" / "locales"; }
    void write_locale(const fs::path& folder, const std::string& code, const std::string& json) {
        fs::create_directories(folder);
        write_file(folder / (code + ".json"), json);
    }

    TempDir dir_;
    // Declared after dir_ because its initializer uses that folder's path, and members are
    // initialized in declaration order.
    ScopedEnv resource_dir_{"TARVEL_RESOURCE_DIR", dir_.path().string()};
};

TEST_F(LocalizationTest, UnknownLanguageFallsBackToEnglish) {
    write_locale(resources_locales(), "en", R"({"greeting": "Hello"})");
    write_locale(resources_locales(), "nl", R"({"greeting": "Hallo"})");

    LocalizationManager french("fr");
    EXPECT_EQ(french.get_current_language(), "en");
    EXPECT_EQ(french.get_available_languages(), (std::vector<std::string>{"en", "nl"}));
    EXPECT_EQ(french.translate("greeting"), "Hello");

    LocalizationManager dutch("nl");
    EXPECT_EQ(dutch.get_current_language(), "nl");
    // The default passed in is ignored when the language file has the key.
    EXPECT_EQ(dutch.translate("greeting", "Hello"), "Hallo");
}

TEST_F(LocalizationTest, MissingKeyGivesTheDefaultElseTheKey) {
    write_locale(resources_locales(), "en", R"({"greeting": "Hello", "blank": ""})");
    LocalizationManager texts;
    EXPECT_EQ(texts.translate("update_available", "Update Available"), "Update Available");
    EXPECT_EQ(texts.translate("update_available"), "update_available");
    // An empty default counts as no default, so the key itself comes back.
    EXPECT_EQ(texts.translate("update_available", ""), "update_available");
    // An empty text in the file is still a translation: the key is present, so the fallback is not
    // used.
    EXPECT_EQ(texts.translate("blank", "Fallback"), "");
}

TEST_F(LocalizationTest, WithoutAnyFolderOnlyTheBuiltInTextsExist) {
    LocalizationManager texts("nl");
    EXPECT_EQ(texts.get_available_languages(), std::vector<std::string>{"en"});
    EXPECT_EQ(texts.get_current_language(), "en");
    // The core folder is listed although it does not exist here, while the resources folder is
    // left out.
    EXPECT_EQ(LocalizationManager::candidate_folders(),
              std::vector<fs::path>{fs::absolute(core_locales()).lexically_normal()});
    // A built-in text wins over the caller's default. The reprompt_1h key below has no built-in
    // text, so there the default or the key is returned.
    EXPECT_EQ(texts.translate("config_saved", "x"), "Configuration saved successfully.");
    EXPECT_EQ(texts.translate("language_changed"), "Language changed to: {}");
    EXPECT_EQ(texts.translate("reprompt_1h", "Every 1 Hour"), "Every 1 Hour");
    EXPECT_EQ(texts.translate("reprompt_1h"), "reprompt_1h");
}

TEST_F(LocalizationTest, FirstExistingFolderDecidesLanguagesAndTexts) {
    write_locale(resources_locales(), "en", R"({"greeting": "Hello from resources"})");
    write_locale(resources_locales(), "de", R"({"greeting": "Hallo"})");
    write_locale(core_locales(), "en", R"({"greeting": "Hello from core"})");

    // Both folders exist now and core comes first, which is the order that decides the outcome
    // below.
    EXPECT_EQ(LocalizationManager::candidate_folders(),
              (std::vector<fs::path>{fs::absolute(core_locales()).lexically_normal(),
                                     fs::absolute(resources_locales()).lexically_normal()}));
    LocalizationManager german("de");
    // German exists only in the second folder, and the folders are not combined, so it is not
    // offered.
    EXPECT_EQ(german.get_available_languages(), std::vector<std::string>{"en"});
    EXPECT_EQ(german.get_current_language(), "en");
    EXPECT_EQ(german.translate("greeting"), "Hello from core");
}

TEST_F(LocalizationTest, NoEnglishFileGivesTheBuiltInTexts) {
    // The Dutch text must not show up: the requested language is "de", and the fallback is English
    // even without an English file.
    write_locale(resources_locales(), "nl", R"({"config_saved": "Opgeslagen"})");
    LocalizationManager texts("de");
    EXPECT_EQ(texts.get_current_language(), "en");
    EXPECT_EQ(texts.translate("config_saved"), "Configuration saved successfully.");
}

TEST_F(LocalizationTest, SetLanguageReloadsAmongTheLanguagesFoundAtStart) {
    write_locale(resources_locales(), "en", R"({"greeting": "Hello"})");
    write_locale(resources_locales(), "nl", R"({"greeting": "Hallo"})");
    LocalizationManager texts;
    texts.set_language("nl");
    EXPECT_EQ(texts.get_current_language(), "nl");
    EXPECT_EQ(texts.translate("greeting"), "Hallo");

    // This file appears after construction, so "de" is not among the languages already found and
    // the manager goes from Dutch back to English.
    write_locale(resources_locales(), "de", R"({"greeting": "Guten Tag"})");
    texts.set_language("de");
    EXPECT_EQ(texts.get_current_language(), "en");
    EXPECT_EQ(texts.translate("greeting"), "Hello");
}

TEST_F(LocalizationTest, InvalidTranslationFileFailsTheConstruction) {
    // A cut-off object, an empty file, and valid JSON that is an array. The last one parses, but
    // translations must form an object, so it gives the same error.
    const std::string broken[] = {R"({"greeting": "Hello")", "", R"(["not", "an", "object"])"};
    for (const auto& json : broken) {
        write_locale(resources_locales(), "en", json);
        EXPECT_THROW(LocalizationManager{}, JSONDecodeError) << json;
    }
}

// The translation files shipped with the program.
TEST(ShippedLocales, DutchCoversEveryEnglishKeyAndEnglishKeepsTheBuiltInTexts) {
    ScopedEnv resource_dir("TARVEL_RESOURCE_DIR", TARVEL_SOURCE_DIR);
    const fs::path folder = fs::path(TARVEL_SOURCE_DIR) / "resources" / "locales";
    const auto en = nlohmann::json::parse(test::read_file(folder / "en.json"));
    const auto nl = nlohmann::json::parse(test::read_file(folder / "nl.json"));
    for (const auto& [key, text] : en.items()) {
        EXPECT_TRUE(nl.contains(key)) << key;
    }
    // Together with the loop above, equal sizes mean that the key sets are the same and Dutch has
    // no extra keys.
    EXPECT_EQ(en.size(), nl.size());
    // reprompt_1h has no built-in text, so unless the English file supplies it, users without a
    // default would see the bare key.
    for (const std::string key :
         {"reprompt_5m", "reprompt_1h", "reprompt_5h", "reprompt_never", "auth_error_network"}) {
        EXPECT_TRUE(en.contains(key)) << key;
    }

    LocalizationManager dutch("nl");
    EXPECT_EQ(dutch.get_current_language(), "nl");
    // "Nooit" differs from the default, which shows that the text came from the Dutch file.
    EXPECT_EQ(dutch.translate("reprompt_never", "Never"), "Nooit");
    LocalizationManager english;
    EXPECT_EQ(english.translate("error_loading_config"), "Error loading configuration");
    EXPECT_EQ(english.translate("reprompt_5h"), "Every 5 Hours");
}

}  // namespace
}  // namespace tarvel::core
