// `make screenshots`: the Server Manager's windows, grabbed off screen into PNG files.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <iostream>
#include <string>

#include "manager/application.hpp"
#include "manager/dialogs/message_dialogs.hpp"
#include "manager/dialogs/name_prompt.hpp"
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
    return 0;
}
