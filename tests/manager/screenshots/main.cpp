// `make screenshots`: the Server Manager's windows, grabbed off screen into PNG files.
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QWidget>

#include <QLabel>
#include <QLineEdit>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <unistd.h>

#include "core/clients/account_registry.hpp"
#include "core/clients/service_control.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/edition.hpp"
#include "manager/application.hpp"
#include "manager/dialogs/client_folders_dialog.hpp"
#include "manager/dialogs/message_dialogs.hpp"
#include "manager/dialogs/monitoring_dialog.hpp"
#include "manager/dialogs/name_prompt.hpp"
#include "manager/dialogs/service_account_dialogs.hpp"
#include "manager/dialogs/sign_in_dialog.hpp"
#include "manager/server_manager.hpp"
#include "support/manager_machine.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using tarvel::test::local_iso;
using tarvel::test::ManagerMachine;

// Five passes, because handling one event can post another, such as a layout request that leads to
// a repaint. It does not wait for time to pass, so a timer due later stays unhandled.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
    }
}

// Shows the widget before grabbing it, so that its layout and styling are those of a visible
// widget, and hides it again before the next one comes. Nothing catches the exception, so one
// picture that cannot be written ends the whole run.
void save(QWidget& widget, const fs::path& folder, const std::string& name) {
    widget.show();
    settle();
    const fs::path file = folder / (name + ".png");
    if (!widget.grab().save(QString::fromStdString(file.string()))) {
        throw std::runtime_error("Could not write " + file.string());
    }
    std::cout << file.string() << '\n';
    widget.hide();
}

// The window once its first refresh has been applied, tall enough for all of it.
void save_window(const fs::path& folder, const std::string& name) {
    // The window starts on the state that the caller's ManagerMachine has already laid out, so
    // files and services must be ready before this function is called.
    tarvel::manager::ServerManager window(false, {TARVEL_TEST_SERVICE_EXE, TARVEL_MANAGER_EXE});
    QElapsedTimer waited;
    waited.start();
    // Polls in slices of at most 50 ms, since the refresh needs the event loop to be applied.
    // After 20 seconds the wait ends and the window is grabbed as it stands.
    while (window.refresh_count() < 1 && waited.elapsed() < 20000) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // The height follows the content: a column that asks for 1200 pixels gives a window of 1210.
    // The central widget must hold a child with the object name "column", as the result is used
    // without a null check.
    window.resize(960,
                  window.centralWidget()->findChild<QWidget*>("column")->sizeHint().height() + 10);
    save(window, folder, name);
}

// The healthy case: one signed-in client with a fresh status and a running service, beside a
// running central monitor. The machine is a local that outlives the window in save_window, and its
// destructor stops both services afterwards.
void one_client(const fs::path& folder) {
    ManagerMachine machine;
    const std::string id = machine.add_client("Acme Logistics");
    machine.sign_in(id, "it@acme.example");
    machine.write_metrics(id, 48213, local_iso(std::chrono::seconds(40)));
    machine.write_status(id, machine.healthy_status(id));
    machine.start_service(id);
    machine.start_service("monitor");
    machine.keep_only({id});
    machine.write_central_status(
        json{{"heartbeat", local_iso()}, {"smtp_state", "ready"}, {"snmp", "listening"}});
    save_window(folder, "manager-one-client");
}

void twenty_clients(const fs::path& folder) {
    ManagerMachine machine;
    // The position of a name decides the state its client gets in the loop below, so reordering
    // the list changes the picture. Brightwater Dental at index 1 is uploading, for example, and
    // Evergreen Care at index 4 is stopped. The one very long name shows how a row copes with it.
    const std::array<const char*, 20> names{
        "Acme Logistics",    "Brightwater Dental", "Cobalt Legal",
        "Delta Freight",     "Evergreen Care",     "Fjord Accountants",
        "Granite Builders",  "Harbour Clinic",     "Ironwood Insurance",
        "Juniper Schools",   "Kestrel Energy",     "Lumen Opticians",
        "Meridian Housing",  "Northgate Pharmacy", "Orchid Veterinary",
        "Pinnacle Notaries", "Quarry Stone Works", "Riverside Municipality Archive Department",
        "Summit Payroll",    "Tidewater Shipping"};
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string id = machine.add_client(names[i]);
        ids.push_back(id);
        // Gives each client its own counter and age: index 0 has 12 uploads from just now, index 3
        // has 3 * 7919 + 12 = 23769 from three minutes ago.
        machine.write_metrics(id, static_cast<std::int64_t>(i * 7919 + 12),
                              local_iso(std::chrono::seconds(60 * static_cast<int>(i))));
        // True for indexes 4, 9, 14 and 19. These four get metrics and a registered service, but
        // no sign-in and no status file; the other sixteen run.
        if (i % 5 == 4) {
            machine.install_service(id);  // stopped
            continue;
        }
        machine.sign_in(id, "it@client" + std::to_string(i) + ".example");
        // Holds only what differs from a healthy record. Indexes without a branch below, such as 0
        // and 5, leave it empty and stay healthy.
        json extra = json::object();
        if (i == 1) {
            extra["state"] = "uploading";
        } else if (i == 2) {
            // Replaces the two-second-old heartbeat of the healthy record with one five minutes
            // old, while the service itself still runs.
            extra["heartbeat"] = local_iso(std::chrono::seconds(300));
        } else if (i == 3) {
            extra["auth_valid"] = false;
        } else if (i == 6) {
            extra["server_reachable"] = false;
        } else if (i == 7) {
            extra["failed_files"] = 4;
        }
        machine.write_status(id, machine.healthy_status(id, extra));
        machine.start_service(id);
    }
    // Must follow the loop, when ids holds all twenty clients, the stopped ones included; a client
    // missing from the list would be dropped from the registry.
    machine.keep_only(ids);
    machine.start_service("monitor");
    machine.write_central_status(
        json{{"heartbeat", local_iso()}, {"smtp_state", "ready"}, {"snmp", "listening"}});
    save_window(folder, "manager-twenty-clients");
}

void empty_machine(const fs::path& folder) {
    ManagerMachine machine;
    // Without a registry the legacy client stands in; with an empty one, nobody does.
    machine.keep_only({});
    save_window(folder, "manager-no-clients");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tarvel-manager-screenshots <folder>\n";
        return 1;
    }
    const fs::path folder = argv[1];
    fs::create_directories(folder);
    // A screen the size of an administrator's, so that no dialog is squeezed to fit the
    // offscreen platform's default 800 x 800 one.
    const fs::path screens = fs::temp_directory_path() /
                             ("tarvel-screenshot-screens-" + std::to_string(getpid()) + ".json");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Qt opens it.
    std::ofstream(screens)
        << R"({"screens": [{"name": "screen", "x": 0, "y": 0, "width": 1920, )"
           R"("height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    // Qt chooses its platform plugin while the application object is constructed, so this has to
    // be set before make_application.
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + screens.c_str());
    // A count of 1 passes on the program name alone and keeps the folder argument out.
    tarvel::manager::set_process_arguments(1, argv);
    const auto app = tarvel::manager::make_application();
    // The offscreen plugin has read its screen configuration by the time the application exists,
    // so the file is no longer needed.
    fs::remove(screens);

    // Each of these three builds its own machine and tears it down on return, so no client or
    // service carries over to the next picture.
    one_client(folder);
    twenty_clients(folder);
    empty_machine(folder);

    tarvel::manager::MessageDialog info(
        "Tarvel Server", "Administrator rights are required to manage the Brovik Tarvel service.",
        false);
    // The dialogs are only shown through save, not executed, so no answer is needed and the
    // program moves on by itself.
    save(info, folder, "message-box");
    tarvel::manager::MessageDialog confirm("Remove client",
                                           "Remove the client Acme Ltd and its service? Its data "
                                           "folder stays on this server for recovery.",
                                           true);
    save(confirm, folder, "confirm-box");
    tarvel::manager::NamePrompt prompt("Add client", "Name of the new client", "Acme Ltd");
    save(prompt, folder, "name-prompt");

    // A client with two source folders, for the dialogs that edit one client.
    const ManagerMachine machine;
    tarvel::test::ScopedEnv resources("TARVEL_RESOURCE_DIR", TARVEL_SOURCE_DIR);
    const fs::path uploads = machine.root() / "uploads";
    const tarvel::core::AccountRegistry registry;
    const tarvel::core::ClientRecord client =
        registry.add("Acme Ltd", uploads / "acme", uploads / "legacy");
    for (const auto& [source, target] :
         {std::pair{"scanner-2nd-floor", "Scans"}, std::pair{"invoices-mailbox", "E-mail"}}) {
        // The folder is made before it is registered as a source. The first round links
        // shares/scanner-2nd-floor to the target Scans, the second shares/invoices-mailbox to
        // E-mail.
        fs::create_directories(machine.root() / "shares" / source);
        registry.add_folder(client.id, machine.root() / "shares" / source, target,
                            uploads / "legacy");
    }
    tarvel::test::ScopedEnv current("TARVEL_CLIENT_ID", client.id);

    tarvel::manager::ClientFoldersDialog folders(client, uploads / "legacy", {});
    save(folders, folder, "client-folders");
    // The source folders above were added to Acme Ltd only, so this client's dialog shows the
    // empty list.
    tarvel::manager::ClientFoldersDialog no_folders({"default", "Existing account"},
                                                    uploads / "legacy", {});
    save(no_folders, folder, "client-folders-empty");

    tarvel::manager::MonitoringDialog monitoring(client.id, client.id, {});
    save(monitoring, folder, "monitoring-client");
    // No client id in the first argument selects the general settings instead of those of one
    // client.
    tarvel::manager::MonitoringDialog general(std::nullopt, client.id, {});
    save(general, folder, "monitoring-general");

    const tarvel::core::ServiceControl control(TARVEL_TEST_SERVICE_EXE);
    // Registers the service without starting it, so the dialogs below have an installed service to
    // work on and nothing has to be stopped at the end.
    control.install(tarvel::core::ClientId(client.id), false);
    tarvel::manager::ClientServiceAccountDialog client_account(client.id, "LocalSystem", control,
                                                               {});
    client_account.password_field()->setText("secret");
    save(client_account, folder, "service-account-client");
    tarvel::manager::GeneralServiceAccountDialog general_account(control, {}, {});
    general_account.account_field()->setText("CORP\\svc-tarvel");
    general_account.password_field()->setText("secret");
    save(general_account, folder, "service-account-general");

    tarvel::manager::SignInDialog sign_in;
    sign_in.email_field()->setText("ops@acme.example");
    save(sign_in, folder, "sign-in");
    // Locals are destroyed in reverse order, so the dialogs go before the machine whose files they
    // use, and before the application object, which has to outlive every widget.
    return 0;
}
