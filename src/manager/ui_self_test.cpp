/*
 * Builds a small hidden window with the real toolkit, writes what it found as a JSON report and
 * turns the report's ok field into the exit code. The report path is kept at namespace level
 * because the message handler is a plain function that gets no argument of ours, so the path must
 * be set before the handler is installed. An ordinary exception becomes a failure report; a fatal
 * toolkit message writes its own report and ends the process from inside the handler.
 */
#include "manager/ui_self_test.hpp"

#include <QComboBox>
#include <QLibraryInfo>
#include <QMainWindow>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtGlobal>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "common/error.hpp"
#include "manager/application.hpp"
#include "platforms/base/environment.hpp"
#include "platforms/base/process.hpp"

namespace tarvel::manager {

namespace fs = std::filesystem;

namespace {

fs::path report_path;

void write_report(const nlohmann::ordered_json& report) {
    // A bare file name such as report.json has no parent, so there is no folder to create.
    if (report_path.has_parent_path()) {
        fs::create_directories(report_path.parent_path());
    }
    std::ofstream out(report_path, std::ios::binary | std::ios::trunc);
    out << report.dump(2) << '\n';
    // Closing flushes the buffer, so the test below also sees an error that shows only at the last
    // write, such as a full disk.
    out.close();
    if (!out) {
        throw OSError("Could not write the self-test report " + report_path.string());
    }
}

nlohmann::ordered_json failure(const std::string& error) {
    return {{"ok", false}, {"error", error}};
}

// The toolkit ends the process when it cannot start; the report says why first.
void report_fatal(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtFatalMsg) {
        return;
    }
    // Nothing may be thrown back into the toolkit from here; when the report fails too, the exit
    // code still tells of the failure.
    try {
        write_report(failure(message.toStdString()));
    } catch (...) {
    }
    std::_Exit(1);
}

// An installed program finds its data files in <prefix>/share beside <prefix>/bin.
bool frozen() {
    // The error_code form turns a folder that is missing or cannot be read into false instead of
    // an exception.
    std::error_code ec;
    return fs::is_directory(
        platform::executable_path().parent_path().parent_path() / "share" / "brovik-tarvel", ec);
}

nlohmann::ordered_json check_toolkit() {
    // Nothing is shown, so a server without a display checks the toolkit off screen.
    if (!display_available()) {
        // Must come before the application object, which picks its platform plugin as it is built.
        platform::set_env("QT_QPA_PLATFORM", "offscreen");
    }
    const auto app = make_application();
    {
        // The block destroys the window, and its children with it, before the report is put
        // together, so taking the window down is part of the check.
        QMainWindow window;
        window.hide();
        auto* central = new QWidget(&window);
        auto* layout = new QVBoxLayout(central);
        auto* choice = new QComboBox(central);
        choice->addItem(QStringLiteral("Synthetic client"));
        layout->addWidget(choice);
        layout->addWidget(new QPushButton(QStringLiteral("Start"), central));
        layout->addWidget(new QWidget(central));
        window.setCentralWidget(central);
        central->adjustSize();
        // Handles the events pending so far, then returns; the event loop itself is never entered.
        QApplication::processEvents();
    }
    return {{"ok", true},
            {"frozen", frozen()},
            {"toolkit", "Qt"},
            {"toolkit_version", qVersion()},
            {"toolkit_library", QLibraryInfo::path(QLibraryInfo::LibrariesPath).toStdString()},
            {"manager_imported", "ServerManager"}};
}

}  // namespace

int run_ui_self_test(const fs::path& report) {
    report_path = report;
    qInstallMessageHandler(report_fatal);
    nlohmann::ordered_json result;
    try {
        result = check_toolkit();
    } catch (const std::exception& e) {
        result = failure(e.what());
    }
    qInstallMessageHandler(nullptr);
    try {
        write_report(result);
    } catch (const std::exception& e) {
        std::cerr << "The self-test report cannot be written to " << report.string() << ": "
                  << e.what() << "\nName a file in a folder you may write to.\n";
        return 1;
    }
    return result["ok"].get<bool>() ? 0 : 1;
}

}  // namespace tarvel::manager
