#include "manager/manager_app.hpp"

#include <QMainWindow>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "common/log.hpp"
#include "core/clients/service_control.hpp"
#include "core/monitoring/error_journal.hpp"
#include "core/runtime/application_settings.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/edition.hpp"
#include "manager/application.hpp"
#include "manager/dialogs/message_dialogs.hpp"
#include "manager/elevation.hpp"
#include "manager/server_manager.hpp"
#include "manager/single_instance.hpp"
#include "platforms/base/process.hpp"
#include "platforms/base/time_zone.hpp"
#include "server/dispatch.hpp"

namespace tarvel::manager {

namespace fs = std::filesystem;

namespace {

// logs/server-manager.log in the data folder of the client TARVEL_CLIENT_ID names, INFO and above;
// a folder that cannot be made leaves logging as it is.
void log_to_file() {
    static std::ofstream file;
    try {
        const fs::path folder =
            core::get_server_data_dir(core::ClientId::from_environment()) / "logs";
        fs::create_directories(folder);
        file.open(folder / "server-manager.log", std::ios::app | std::ios::binary);
        if (file) {
            log::logger().add_handler(
                std::make_shared<log::StreamHandler>(file, platform::to_local));
            log::logger().set_level(log::Level::Info);
        }
    } catch (const std::exception&) {
    }
}

// Every error of the manager also reaches the central error mail, with the selected
// client's token as the secret to keep out of it.
void attach_journal(const std::string& client) {
    try {
        const core::ConfigFact settings({}, nullptr,
                                        core::get_server_data_dir(core::ClientId(client)));
        core::attach(core::application_settings::directory(), "application",
                     {settings.get("AUTH", "oauth_token")});
    } catch (const std::exception& e) {
        log::warning("The error journal is unavailable: {}", e.what());
    }
}

std::vector<std::string> own_arguments() {
    auto arguments = platform::process_arguments();
    if (!arguments.empty()) {
        arguments.erase(arguments.begin());
    }
    return arguments;
}

}  // namespace

int refuse_without_administrator(const std::function<std::optional<int>()>& relaunch) {
    if (const auto status = relaunch()) {
        return *status;
    }
    QMainWindow hidden;
    set_main_window(&hidden);
    showerror(QStringLiteral("Tarvel Server"), QString::fromLatin1(ADMIN_REQUIRED));
    set_main_window(nullptr);
    return 0;
}

int run_manager(bool start_in_tray) {
    if (!display_available()) {
        std::cerr << "The Server Manager needs a display: run it in a desktop session, or "
                     "use the administration options of --help.\n";
        return 1;
    }
    const auto app = make_application();
    const QString channel = show_channel_name();
    // A start with --tray while an instance runs changes nothing.
    if (signal_running_instance(channel, !start_in_tray)) {
        return 0;
    }
    if (!platform::running_as_administrator()) {
        // The logon task starts the manager for every user; it stays for administrators.
        if (start_in_tray) {
            return 0;
        }
        return refuse_without_administrator([] { return relaunch_as_admin(own_arguments()); });
    }
    log_to_file();
    const fs::path self = platform::executable_path();
    ServerManager window(start_in_tray, {core::server_program(), self});
    attach_journal(window.client_id());
    const ShowChannel show_requests(channel, [&window] {
        log::info("Show requested by a second start");
        window.show_window();
    });
    log::info("Server Manager started");
    return QApplication::exec();
}

}  // namespace tarvel::manager
