/*
 * Builds a pkexec command line and runs this same executable through it, blocking until the
 * elevated copy ends. elevated_command() only assembles the words; relaunch_as_admin() finds
 * pkexec, starts it and separates the program's own exit status from a start that never happened.
 */
#include "manager/elevation.hpp"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <cstdlib>

#include "common/log.hpp"
#include "core/clients/service_control.hpp"
#include "platforms/base/process.hpp"

namespace tarvel::manager {

namespace {

// pkexec's own exit statuses: the prompt was dismissed, or the user is not authorised.
constexpr int PKEXEC_DISMISSED = 126;
// The elevated program must not use 126 or 127 as its own exit status: relaunch_as_admin() would
// take either for a refusal.
constexpr int PKEXEC_NOT_AUTHORISED = 127;

}  // namespace

// With only DISPLAY set to ":0" and the argument "--tray", the result is: pkexec env DISPLAY=:0
// program --tray.
std::vector<std::string> elevated_command(const std::string& program,
                                          const std::vector<std::string>& arguments) {
    // pkexec starts the program with a clean environment: the display and the
    // product's own variables are handed over explicitly.
    std::vector<std::string> command{"pkexec", "env"};
    std::vector<std::string_view> names{"DISPLAY",         "XAUTHORITY",     "WAYLAND_DISPLAY",
                                        "XDG_RUNTIME_DIR", "XDG_SESSION_ID", "TARVEL_CLIENT_ID",
                                        "TARVEL_SCM_DIR"};
    names.insert(names.end(), core::SERVICE_ENVIRONMENT_VARIABLES.begin(),
                 core::SERVICE_ENVIRONMENT_VARIABLES.end());
    for (const auto name : names) {
        // getenv needs a terminated string, which a string_view does not promise, hence the copy.
        // Unset and empty variables are both left out, so the elevated program sees them as unset.
        if (const char* value = std::getenv(std::string(name).c_str()); value && *value) {
            command.push_back(std::string(name) + "=" + value);
        }
    }
    // env takes the first word after its assignments as the program, so the variables have to come
    // before it.
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

std::optional<int> relaunch_as_admin(const std::vector<std::string>& arguments) {
    const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
    if (pkexec.isEmpty()) {
        log::warning("Elevation is not possible: pkexec is not installed");
        return std::nullopt;
    }
    const auto command = elevated_command(platform::executable_path().string(), arguments);
    QStringList args;
    // Starts at 1: word 0 is the bare "pkexec", replaced by the full path found above.
    for (std::size_t i = 1; i < command.size(); ++i) {
        args << QString::fromStdString(command[i]);
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(pkexec, args);
    // -1 switches off the default time limit of 30 seconds, as the wait covers the password prompt
    // and the whole run of the program. A crash counts as no status.
    if (!process.waitForStarted() || !process.waitForFinished(-1) ||
        process.exitStatus() != QProcess::NormalExit) {
        return std::nullopt;
    }
    const int status = process.exitCode();
    if (status == PKEXEC_DISMISSED || status == PKEXEC_NOT_AUTHORISED) {
        return std::nullopt;
    }
    return status;
}

}  // namespace tarvel::manager
