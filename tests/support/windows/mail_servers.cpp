/*
 * Finds mail listeners through a folder named by an environment variable: ports come from a JSON
 * file there, mails from one subfolder per listener, both read again on each call.
 */
#include "support/windows/mail_servers.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <stdexcept>

#include "common/path_text.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {

MailServers::MailServers() {
    const char* folder = std::getenv("TARVEL_MAIL_SERVERS");
    if (folder == nullptr || *folder == '\0') {
        throw std::runtime_error(
            "TARVEL_MAIL_SERVERS is not set: run the Windows tests through scripts/check-windows");
    }
    folder_ = utf8_path(folder);
}

int MailServers::port(const std::string& name) const {
    // An unknown name throws from at instead of giving port 0.
    return nlohmann::json::parse(read_file(folder_ / "ports.json")).at(name).get<int>();
}

std::vector<ReceivedMail> MailServers::received(const std::string& name) const {
    return received_mails(folder_ / "mail" / utf8_path(name));
}

}  // namespace tarvel::test
