// `make screenshots`: the Server Manager's windows, grabbed off screen into PNG files.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <QLabel>
#include <QLineEdit>

#include <filesystem>
#include <iostream>
#include <string>

#include "core/clients/account_registry.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/edition.hpp"
#include "manager/application.hpp"
#include "manager/dialogs/client_folders_dialog.hpp"
#include "manager/dialogs/message_dialogs.hpp"
#include "manager/dialogs/monitoring_dialog.hpp"
#include "manager/dialogs/name_prompt.hpp"
#include "manager/dialogs/sign_in_dialog.hpp"
#include "manager/server_manager.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

void save(QWidget& widget, const fs::path& folder, const std::string& name) {
    widget.show();
    QApplication::processEvents();
    QApplication::processEvents();
    const fs::path file = folder / (name + ".png");
    if (!widget.grab().save(QString::fromStdString(file.string()))) {
        throw std::runtime_error("Could not write " + file.string());
    }
    std::cout << file.string() << '\n';
    widget.hide();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tarvel-manager-screenshots <folder>\n";
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const fs::path folder = argv[1];
    fs::create_directories(folder);
    tarvel::manager::set_process_arguments(1, argv);
    const auto app = tarvel::manager::make_application();
    tarvel::test::IsolatedMachine machine;

    tarvel::manager::MessageDialog info(
        "Tarvel Server", "Administrator rights are required to manage the Brovik Tarvel service.",
        false);
    save(info, folder, "message-box");
    tarvel::manager::MessageDialog confirm("Remove client",
                                           "Remove the client Acme Ltd and its service? Its data "
                                           "folder stays on this server for recovery.",
                                           true);
    save(confirm, folder, "confirm-box");
    tarvel::manager::NamePrompt prompt("Add client", "Name of the new client", "Acme Ltd");
    save(prompt, folder, "name-prompt");

    // A client with two source folders, for the dialogs that edit one client.
    tarvel::test::ScopedEnv resources("TARVEL_RESOURCE_DIR", TARVEL_SOURCE_DIR);
    const fs::path uploads = machine.root() / "uploads";
    const tarvel::core::AccountRegistry registry;
    const tarvel::core::ClientRecord client =
        registry.add("Acme Ltd", uploads / "acme", uploads / "legacy");
    for (const auto& [source, target] :
         {std::pair{"scanner-2nd-floor", "Scans"}, std::pair{"invoices-mailbox", "E-mail"}}) {
        fs::create_directories(machine.root() / "shares" / source);
        registry.add_folder(client.id, machine.root() / "shares" / source, target,
                            uploads / "legacy");
    }
    tarvel::test::ScopedEnv current("TARVEL_CLIENT_ID", client.id);

    tarvel::manager::ClientFoldersDialog folders(client, uploads / "legacy", {});
    save(folders, folder, "client-folders");
    tarvel::manager::ClientFoldersDialog no_folders({"default", "Existing account"},
                                                    uploads / "legacy", {});
    save(no_folders, folder, "client-folders-empty");

    tarvel::manager::MonitoringDialog monitoring(client.id, client.id, {});
    save(monitoring, folder, "monitoring-client");
    tarvel::manager::MonitoringDialog general(std::nullopt, client.id, {});
    save(general, folder, "monitoring-general");

    tarvel::manager::SignInDialog sign_in;
    sign_in.email_field()->setText("ops@acme.example");
    save(sign_in, folder, "sign-in");
    return 0;
}
