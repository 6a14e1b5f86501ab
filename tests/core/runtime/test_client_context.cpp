/*
 * Checks which client identifiers are accepted, how the process's own identifier is taken from
 * TARVEL_CLIENT_ID, and what a ClientContext derives from an identifier. Invalid input surfaces as
 * a ValueError with a fixed message. The context tests run on an isolated machine, because
 * constructing a context creates folders.
 */
#include "core/runtime/client_context.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/error.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {
namespace fs = std::filesystem;
using test::IsolatedMachine;
using test::ScopedEnv;

// Gives text in both outcomes, so an identifier that is wrongly accepted shows up in the failure
// message as "accepted as ...". Exceptions other than ValueError pass through and fail the test.
std::string refusal_of(std::string_view id) {
    try {
        const ClientId client(id);
        return "accepted as " + client.str();
    } catch (const ValueError& e) {
        return e.what();
    }
}

TEST(ClientId, AcceptsOnlyTheIdentifierRule) {
    // The table pins the edges: 64 characters pass and 65 do not, and a hyphen may end an
    // identifier but not begin it. The last entry is a non-ASCII letter in UTF-8.
    const struct {
        std::string id;
        bool valid;
    } cases[] = {
        {"a", true},
        {"9x", true},
        {"client-0123456789abcdef", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"-a", false},
        {"A", false},
        {"a_b", false},
        {"a b", false},
        {"", false},
        {" a", false},
        {"a-", true},
        {"Acme", false},
        {"\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_client_id(c.id), c.valid) << c.id;
        if (c.valid) {
            EXPECT_EQ(ClientId(c.id).str(), c.id);
        } else {
            EXPECT_EQ(refusal_of(c.id), "Invalid client identifier") << c.id;
        }
    }
}

TEST(ClientId, OfTheProcessComesFromTheEnvironment) {
    {
        // nullopt stands for a variable that is not set, which selects the default client.
        ScopedEnv unset("TARVEL_CLIENT_ID", std::nullopt);
        EXPECT_EQ(ClientId::from_environment().str(), "default");
        EXPECT_TRUE(ClientId::from_environment().is_default());
    }
    {
        ScopedEnv set("TARVEL_CLIENT_ID", "acme");
        EXPECT_EQ(ClientId::from_environment(), ClientId("acme"));
        EXPECT_FALSE(ClientId::from_environment().is_default());
    }
    // A variable that is set but empty is refused, unlike one that is missing; it does not fall
    // back to "default".
    for (const char* refused : {"", "Acme"}) {
        ScopedEnv set("TARVEL_CLIENT_ID", refused);
        EXPECT_THROW(ClientId::from_environment(), ValueError) << '"' << refused << '"';
    }
}

// The context holds what every part of a client's process needs, made once: the other
// client that TARVEL_CLIENT_ID names has no say and gets no folder.
TEST(ClientContext, ResolvesAndCreatesTheClientsFoldersWhateverTheEnvironmentSays) {
    IsolatedMachine machine;
    const ScopedEnv other("TARVEL_CLIENT_ID", "beta");
    const struct {
        std::string id;
        std::string service;
        fs::path data;
    } cases[] = {
        {"default", "BrovikTarvel", machine.data_root()},
        {"acme", "BrovikTarvel-acme", machine.data_root() / "clients" / "acme"},
    };
    for (const auto& c : cases) {
        const ClientContext context{ClientId(c.id)};
        EXPECT_EQ(context.id.str(), c.id);
        EXPECT_EQ(context.service_name, c.service);
        EXPECT_EQ(context.data_dir, c.data);
        EXPECT_EQ(context.settings_file, c.data / "user.ini");
        EXPECT_EQ(context.status_file, c.data / "status.json");
        EXPECT_EQ(context.commands_dir, c.data / "commands");
        // Construction creates the commands folder but leaves the status file to be written later.
        EXPECT_TRUE(fs::is_directory(context.commands_dir)) << c.id;
        EXPECT_FALSE(fs::exists(context.status_file)) << c.id;
    }
    EXPECT_FALSE(fs::exists(machine.data_root() / "clients" / "beta"));
}

}  // namespace
}  // namespace tarvel::core
