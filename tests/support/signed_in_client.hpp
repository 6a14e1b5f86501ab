#pragma once
// A fixture for tests of one client's engine: the client "acme" on an isolated
// machine, signed in against a running reference backend. Its user.ini names the
// backend and an upload root in the machine's folder and holds the backend's token as
// the sign-in stores it; engines built in the test are given it as their client.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "core/runtime/client_context.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
class ConfigFact;
}

namespace tarvel::test {

class SignedInClientTest : public testing::Test {
  protected:
    // The backend accepts only this token; it is started with the extra arguments.
    explicit SignedInClientTest(std::string token, std::vector<std::string> standin_args = {});
    // Takes away the log handlers the engines set up in this test's folders, once the
    // test's own members (its engines) are gone: later tests must not write there.
    ~SignedInClientTest() override;

    // user.ini as the installer and the Server Manager leave it: the upload root, the
    // backend's addresses and "pdf" as the one allowed extension, after the lines given
    // for the AUTH section. Then `change` may set more through the settings object,
    // which protects what it stores, before it saves.
    void configure(const std::string& auth_lines = "",
                   const std::function<void(core::ConfigFact&)>& change = {}) const;
    // Stores the backend's token, as the sign-in does.
    void sign_in(core::ConfigFact& settings) const;
    // The client "acme" with its folders, as the entry hands it to an engine.
    static core::ClientContext acme() { return core::ClientContext(core::ClientId("acme")); }

    const std::string token;
    IsolatedMachine machine;
    ScopedEnv client{"TARVEL_CLIENT_ID", "acme"};
    std::unique_ptr<Standin> standin;
    // A copy, so the CA stays trusted after the backend has been stopped.
    std::filesystem::path ca_file;
    ScopedEnv cert_file;
    ScopedEnv cert_dir{"SSL_CERT_DIR", std::nullopt};
    std::filesystem::path base = machine.root() / "Brovik";
    std::filesystem::path data = machine.data_root() / "clients" / "acme";

  private:
    std::vector<std::shared_ptr<log::Handler>> handlers_before_ = log::logger().handlers();
};

}  // namespace tarvel::test
