/*
 * Puts one client and a running backend on an isolated machine, so that engines in a test can
 * reach it over HTTPS. The members are built in the order the class declares them, and data flows
 * that way: the token goes into the backend's arguments, the started backend supplies its CA file,
 * and the path of the copy goes into SSL_CERT_FILE. A test then calls configure for user.ini and
 * sign_in to store the same token.
 */
#include "support/signed_in_client.hpp"

#include <algorithm>
#include <utility>

#include "core/runtime/config.hpp"

namespace tarvel::test {

namespace fs = std::filesystem;

namespace {

fs::path copied_ca(const Standin& standin, const fs::path& folder) {
    const fs::path copy = folder / "ca.pem";
    fs::copy_file(standin.ca_file(), copy);
    return copy;
}

}  // namespace

SignedInClientTest::SignedInClientTest(std::string token, std::vector<std::string> standin_args)
    : token(std::move(token)),
      standin(std::make_unique<Standin>([&] {
          standin_args.insert(standin_args.begin(), {"--token", this->token});
          return std::move(standin_args);
      }())),
      ca_file(copied_ca(*standin, machine.root())),
      cert_file("SSL_CERT_FILE", ca_file.string()) {}

SignedInClientTest::~SignedInClientTest() {
    for (const auto& handler : log::logger().handlers()) {
        // Handlers are compared by identity, so those that were there before the test stay open.
        if (std::find(handlers_before_.begin(), handlers_before_.end(), handler) ==
            handlers_before_.end()) {
            log::logger().remove_handler(handler);
            handler->close();
        }
    }
}

void SignedInClientTest::configure(const std::string& auth_lines,
                                   const std::function<void(core::ConfigFact&)>& change) const {
    const std::string auth = auth_lines.empty() ? "" : "[AUTH]\n" + auth_lines + "\n\n";
    write_file(data / "user.ini", auth + "[DIRECTORIES]\nbase_dir = " + base.string() +
                                      "\n\n[SETTINGS]\nupload_url = " + standin->base_url() +
                                      "\ndownload_url = " + standin->origin() +
                                      "\nallowed_extensions = pdf\n");
    if (!change) {
        return;
    }
    // Built only now, when user.ini is already on disk.
    core::ConfigFact settings;
    change(settings);
    settings.save_config();
}

void SignedInClientTest::sign_in(core::ConfigFact& settings) const {
    settings.set("AUTH", "oauth_token", token);
}

}  // namespace tarvel::test
