// Adding and renaming clients and mapping their source folders from the window, on the
// real registry, settings files and service database of an isolated machine.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/clients/account_registry.hpp"
#include "core/clients/service_control.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/ini.hpp"
#include "manager/dialogs/client_accounts.hpp"
#include "manager/dialogs/client_folders_dialog.hpp"
#include "manager/dialogs/message_dialogs.hpp"
#include "manager/dialogs/name_prompt.hpp"
#include "manager/dialogs/portal_folder_chooser.hpp"
#include "manager/dialogs/upload_folder_picker.hpp"
#include "modal.hpp"
#include "platforms/base/service_manager.hpp"
#include "support/notification_bus.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;

// Clicks the first button whose text matches exactly, at any depth in the dialog. A missing button
// marks the test as failed but does not throw, so the caller goes on.
void click(QWidget& dialog, const QString& text) {
    for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
        if (button->text() == text) {
            QTest::mouseClick(button, Qt::LeftButton);
            return;
        }
    }
    ADD_FAILURE() << "no button " << text.toStdString();
}

// Answers the next message box with OK and keeps its text.
void answer_box(QString& text) {
    // This only registers the handler, so it must be called before the step that opens the box.
    // The text is filled in later through the reference, so the caller's string has to live until
    // then.
    when_modal([&text](QWidget& box) {
        EXPECT_NE(dynamic_cast<manager::MessageDialog*>(&box), nullptr);
        text = message_of(box);
        click(box, "OK");
    });
}

// Gives each test a machine, a registry and a folder tree of its own. The order of the members
// counts: machine and the environment settings are built before registry and destroyed after it.
class ClientDialogsTest : public testing::Test {
  protected:
    IsolatedMachine machine;
    ScopedEnv resources{"TARVEL_RESOURCE_DIR", TARVEL_SOURCE_DIR};
    ScopedEnv dev_mode{"TARVEL_DEV_MODE", std::nullopt};
    ScopedEnv other_dev_mode{"DEV_MODE", std::nullopt};
    TempDir folders;
    core::AccountRegistry registry;

    // Resolves symbolic links, because tests compare these paths as text with stored ones, and a
    // temporary folder may itself be reached through a link.
    fs::path tmp() const { return fs::canonical(folders.path()); }
    fs::path legacy_root() const { return tmp() / "legacy"; }
    // Registers Acme on the first call and returns the same record afterwards, so a test may call
    // it repeatedly without adding a second client. Its upload root is tmp()/acme.
    core::ClientRecord acme() {
        if (!acme_) {
            acme_ = registry.add("Acme", tmp() / "acme", legacy_root());
        }
        return *acme_;
    }
    // Creates the folder as well as naming it; a folder that is already there is no error.
    fs::path source(const std::string& name) const {
        fs::create_directories(tmp() / "in" / name);
        return tmp() / "in" / name;
    }
    // Reads the rows from the widget and not from the registry, so that a test can compare what is
    // shown with what is stored.
    std::vector<std::string> lines(const manager::ClientFoldersDialog& dialog) const {
        std::vector<std::string> shown;
        for (int row = 0; row < dialog.mappings()->count(); ++row) {
            shown.push_back(dialog.mappings()->item(row)->text().toStdString());
        }
        return shown;
    }
    // Makes a chooser that opens no window: it notes how it was called and returns the given
    // folder at once. For nullopt it returns an empty string, which the dialogs take as cancelled.
    // The function keeps a pointer to the fixture, so it must not outlive the test.
    manager::FolderChooser chooser(std::optional<fs::path> folder) {
        return [this, folder](QWidget*, const QString& title, const QString& start,
                              bool existing_only) {
            chooser_calls.push_back({title.toStdString(), existing_only});
            chooser_starts.push_back(start.toStdString());
            return folder ? QString::fromStdString(folder->string()) : QString();
        };
    }
    // Title and existing_only of each call; chooser_starts holds the start folder of the same call
    // at the same index.
    std::vector<std::pair<std::string, bool>> chooser_calls;
    std::vector<std::string> chooser_starts;
    // The program the window's services run.
    static core::ServiceControl control() { return core::ServiceControl(TARVEL_SERVER_EXE); }

  private:
    // Empty until acme() is first called, so tests that never call it have no Acme in the
    // registry.
    std::optional<core::ClientRecord> acme_;
};

TEST_F(ClientDialogsTest, FoldersDialogListsEachMappingAsSourceArrowTarget) {
    const auto client = acme();
    // The mapping is stored before the dialog is built, so the first check covers the list as the
    // constructor fills it.
    registry.add_folder(client.id, source("scanner"), "Scans", legacy_root());
    manager::ClientFoldersDialog dialog(client, legacy_root(), {});

    EXPECT_EQ(dialog.windowTitle(), "Client folders \u2014 Acme");
    EXPECT_EQ(lines(dialog),
              std::vector<std::string>{(tmp() / "in" / "scanner").string() + "  \u2192  Scans"});
    // The list follows the settings file, whoever changed it.
    registry.add_folder(client.id, source("mail"), "E-mail", legacy_root());
    // The registry does not tell an open dialog about a change made elsewhere in this test;
    // refresh() reads the mappings again.
    dialog.refresh();
    EXPECT_EQ(lines(dialog).size(), 2U);
}

// Follows one mapping from click to storage: the chooser supplies the source folder, the picker
// supplies the target, and the registry and the list must then agree. The handler for the picker
// is set up first, because the click on the add button does not return until the picker has
// closed.
TEST_F(ClientDialogsTest, AddFolderMapsTheChosenSourceToThePickedUploadFolder) {
    const auto client = acme();
    manager::ClientFoldersDialog dialog(client, legacy_root(), {}, nullptr,
                                        chooser(source("scanner")));
    std::vector<QString> offered;
    when_modal([&](QWidget& modal) {
        auto* picker = dynamic_cast<manager::UploadFolderPicker*>(&modal);
        ASSERT_NE(picker, nullptr);
        EXPECT_EQ(picker->windowTitle(), "Uploadmap kiezen / Choose upload folder");
        for (int i = 0; i < picker->targets()->count(); ++i) {
            offered.push_back(picker->targets()->itemText(i));
        }
        picker->targets()->setCurrentText("Integrations/Stratech");
        QTest::mouseClick(picker->add_button(), Qt::LeftButton);
    });
    QTest::mouseClick(dialog.add_button(), Qt::LeftButton);

    EXPECT_EQ(chooser_calls,
              (std::vector<std::pair<std::string, bool>>{{"Choose the source folder", true}}));
    // The chooser opens at the client's upload root.
    EXPECT_EQ(chooser_starts, std::vector<std::string>{(tmp() / "acme").string()});
    // An ASSERT inside the handler leaves only the handler, not the test, so the list can still be
    // empty here, and front() on an empty list is undefined.
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(offered.front(), "Distribution");
    // The order ignores case, so a folder name in lower case is not pushed behind all the
    // capitals.
    EXPECT_TRUE(std::is_sorted(
        offered.begin(), offered.end(),
        [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; }));
    const auto stored = registry.folder_mappings(client.id);
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored[0].source, (tmp() / "in" / "scanner").string());
    EXPECT_EQ(stored[0].target, "Integrations/Stratech");
    // The expected line is built from the stored mapping, which ties the list to the registry
    // instead of to a second copy of the text.
    EXPECT_EQ(lines(dialog),
              std::vector<std::string>{manager::mapping_line(stored[0]).toStdString()});
}

// Two modal windows are nested here: the refusal box opens on top of the picker, from within the
// click on the picker's button.
TEST_F(ClientDialogsTest, RefusedMappingShowsTheRegistryTextAndKeepsThePickerOpen) {
    const auto client = acme();
    // The client's own upload root is no source.
    fs::create_directories(tmp() / "acme" / "inbox");
    // The folder exists and lies inside tmp()/acme, so the overlap with the upload root is the
    // reason for the refusal.
    manager::ClientFoldersDialog dialog(client, legacy_root(), {}, nullptr,
                                        chooser(tmp() / "acme" / "inbox"));
    QString refusal;
    bool still_open = false;
    when_modal([&](QWidget& modal) {
        auto* picker = dynamic_cast<manager::UploadFolderPicker*>(&modal);
        ASSERT_NE(picker, nullptr);
        // Must come before the click, which does not return until the refusal box has been
        // answered.
        answer_box(refusal);
        QTest::mouseClick(picker->add_button(), Qt::LeftButton);
        // Read before reject(), which hides the picker in any case. Without the reject() the
        // picker would stay open and the outer click would never return.
        still_open = picker->isVisible();
        picker->reject();
    });
    QTest::mouseClick(dialog.add_button(), Qt::LeftButton);

    EXPECT_EQ(refusal, "A source folder cannot overlap any client upload root.");
    EXPECT_TRUE(still_open);
    // The refusal must leave no trace in either the settings or the list.
    EXPECT_TRUE(registry.folder_mappings(client.id).empty());
    EXPECT_TRUE(lines(dialog).empty());
}

TEST_F(ClientDialogsTest, CancelledChooserAddsNothing) {
    const auto client = acme();
    // No modal handler is registered in this test: an empty answer from the chooser has to end the
    // action before any picker opens.
    manager::ClientFoldersDialog dialog(client, legacy_root(), {}, nullptr, chooser(std::nullopt));
    QTest::mouseClick(dialog.add_button(), Qt::LeftButton);
    EXPECT_EQ(chooser_calls.size(), 1U);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(registry.folder_mappings(client.id).empty());
}

// Uses two mappings, so that removing one also shows that the other is left alone.
TEST_F(ClientDialogsTest, RemoveMappingDropsTheSelectedLineOnly) {
    const auto client = acme();
    registry.add_folder(client.id, source("one"), "Scans", legacy_root());
    registry.add_folder(client.id, source("two"), "E-mail", legacy_root());
    manager::ClientFoldersDialog dialog(client, legacy_root(), {});

    // Without a selected line nothing happens.
    EXPECT_FALSE(dialog.remove_button()->isEnabled());
    // Qt delivers no click to a disabled button, so both mappings must still be there.
    QTest::mouseClick(dialog.remove_button(), Qt::LeftButton);
    EXPECT_EQ(registry.folder_mappings(client.id).size(), 2U);

    // Row 0 is the Scans mapping, as the list keeps the order in which the folders were added;
    // E-mail is the one that must remain.
    dialog.mappings()->setCurrentRow(0);
    EXPECT_TRUE(dialog.remove_button()->isEnabled());
    QTest::mouseClick(dialog.remove_button(), Qt::LeftButton);
    const auto kept = registry.folder_mappings(client.id);
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0].target, "E-mail");
    EXPECT_EQ(lines(dialog),
              std::vector<std::string>{manager::mapping_line(kept[0]).toStdString()});
}

TEST_F(ClientDialogsTest, UpdateFoldersRunsTheWindowsActionAndOkCloses) {
    int updates = 0;
    manager::ClientFoldersDialog dialog(acme(), legacy_root(), [&updates] { ++updates; });
    // Shown and not run with exec(), so the clicks return at once and result() can be read
    // straight after OK.
    dialog.show();
    QTest::mouseClick(dialog.update_button(), Qt::LeftButton);
    EXPECT_EQ(updates, 1);
    QTest::mouseClick(dialog.ok_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

// Runs the update twice for one client, first against a host that serves the folder list and then
// against one that cannot be reached. Both outcomes come back as a text for the user, and the
// failure is not thrown.
TEST_F(ClientDialogsTest, FolderUpdateCreatesTheCatalogueFoldersOrNamesOnlyTheFailure) {
    TempDir published;
    write_file(published / "folders.txt",
               "Tarvel_Upload_Folders:\nUpload Folders/Scans\nUpload Folders/E-mail/Inbox\n");
    Standin standin({"--folders-file", (published / "folders.txt").string()});
    // SSL_CERT_FILE names the CA file OpenSSL loads by default, so the download can accept the
    // certificate of the local host.
    ScopedEnv trust("SSL_CERT_FILE", standin.ca_file().string());
    const auto client = acme();
    // update_upload_folders gets only the client's id and finds the host in the client's settings,
    // so the test changes it there. The file is loaded and written back whole, which keeps the
    // other settings, and the client must already be registered.
    const auto point_at = [&client](const std::string& host) {
        const fs::path file = core::get_server_data_dir(core::ClientId(client.id)) / "user.ini";
        core::IniDocument stored = core::IniDocument::load(file);
        stored.set("SETTINGS", "download_url", host);
        write_file(file, stored.to_string());
    };

    point_at(standin.origin());
    // Two listed paths give a count of 3: the count is of folders created, parents on the way
    // included, and not of lines in the list.
    EXPECT_EQ(manager::update_upload_folders(client.id).toStdString(),
              "Uploadmappen bijgewerkt: 3 toegevoegd, 0 lege mappen verwijderd.");
    EXPECT_TRUE(fs::is_directory(tmp() / "acme" / "Upload Folders" / "E-mail" / "Inbox"));

    // Nothing listens there: the text names the kind of failure, not its details.
    point_at("https://127.0.0.1:1");
    EXPECT_EQ(manager::update_upload_folders(client.id).toStdString(),
              "Uploadmappen niet bijgewerkt: ConnectionError");
}

// Follows a new client through prompt, chooser, registry, service and settings file. The name is
// typed with spaces around it, and the trimmed form must already be in the chooser's title.
TEST_F(ClientDialogsTest, AddClientRegistersTheClientAndItsServiceWithoutStartingIt) {
    when_modal([](QWidget& prompt) {
        auto* name = dynamic_cast<manager::NamePrompt*>(&prompt);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->windowTitle(), "Client toevoegen / Add client");
        name->field()->setText("  Beta Archive ");
        QTest::mouseClick(name->save_button(), Qt::LeftButton);
    });
    // tmp()/beta has not been created at this point; the call passes existing_only as false, so a
    // new folder may be named.
    const auto added =
        manager::add_client(nullptr, legacy_root(), "nl", control(), chooser(tmp() / "beta"));

    // An ASSERT, because the checks below dereference the result.
    ASSERT_TRUE(added);
    EXPECT_EQ(added->name, "Beta Archive");
    EXPECT_EQ(registry.find(added->id), added);
    EXPECT_EQ(chooser_calls, (std::vector<std::pair<std::string, bool>>{
                                 {"Choose the upload base folder for Beta Archive", false}}));
    // Stopped, and not NotInstalled, shows that the service was installed but not started.
    EXPECT_EQ(control().query_state(core::ClientId(added->id)), core::ServiceState::Stopped);
    // The service runs the program of the window's control, never the running one.
    EXPECT_EQ(platform::query_service_config(core::get_service_name(core::ClientId(added->id)))
                  .command_line,
              control().service_command_line(core::ClientId(added->id)));
    // The language passed to add_client has to end up in the settings of the new client.
    EXPECT_NE(read_file(core::get_server_data_dir(core::ClientId(added->id)) / "user.ini")
                  .find("language = nl"),
              std::string::npos);
}

// Three attempts, each of which gets one step further: the prompt is cancelled, then the chooser,
// then the registry refuses the folder. The checks at the end cover all three together.
TEST_F(ClientDialogsTest, AddClientCancelledOrRefusedAddsAndInstallsNothing) {
    // The name prompt cancelled: no chooser.
    when_modal([](QWidget& prompt) { QTest::keyClick(&prompt, Qt::Key_Escape); });
    EXPECT_FALSE(
        manager::add_client(nullptr, legacy_root(), "en", control(), chooser(tmp() / "x")));
    EXPECT_TRUE(chooser_calls.empty());

    // The chooser cancelled.
    when_modal([](QWidget& prompt) {
        // Return accepts the prompt as the save button does, so the flow reaches the chooser,
        // which then answers with nothing.
        dynamic_cast<manager::NamePrompt&>(prompt).field()->setText("Gamma");
        QTest::keyClick(&prompt, Qt::Key_Return);
    });
    EXPECT_FALSE(
        manager::add_client(nullptr, legacy_root(), "en", control(), chooser(std::nullopt)));

    // An upload base inside the machine-wide data folder.
    QString refusal;
    when_modal([&refusal](QWidget& prompt) {
        dynamic_cast<manager::NamePrompt&>(prompt).field()->setText("Gamma");
        // Registered while the prompt is already open, so that the next modal window it meets is
        // the refusal box and not the prompt itself.
        answer_box(refusal);
        QTest::keyClick(&prompt, Qt::Key_Return);
    });
    EXPECT_FALSE(manager::add_client(nullptr, legacy_root(), "en", control(),
                                     chooser(machine.data_root() / "clients" / "gamma")));
    EXPECT_EQ(refusal, "Upload folders cannot overlap the protected settings folder.");
    // The default record is the only one expected, so a Gamma left behind by a refused attempt
    // would show up here.
    EXPECT_EQ(registry.accounts(),
              (std::vector<core::ClientRecord>{{"default", "Existing account"}}));
    EXPECT_TRUE(platform::list_services().empty());
}

TEST_F(ClientDialogsTest, RenameClientStoresTheNewNameAndFollowsWithTheService) {
    const auto client = acme();
    // The service has to exist before the rename, or there would be no display name to follow the
    // client's.
    core::ServiceControl().install(core::ClientId(client.id), false);
    QString initial;
    when_modal([&initial](QWidget& prompt) {
        auto& name = dynamic_cast<manager::NamePrompt&>(prompt);
        // Keeps the text the prompt opens with, which must be the current name; it is checked
        // after the prompt has closed.
        initial = name.field()->text();
        name.field()->setText("Acme Holding");
        QTest::mouseClick(name.save_button(), Qt::LeftButton);
    });
    EXPECT_TRUE(manager::rename_client(nullptr, client, control()));
    EXPECT_EQ(initial, "Acme");
    EXPECT_EQ(registry.find(client.id)->name, "Acme Holding");
    // Looks for the new name inside the display name, which may hold more than the name alone.
    EXPECT_NE(platform::query_service_config(core::get_service_name(core::ClientId(client.id)))
                  .display_name.find("Acme Holding"),
              std::string::npos);
}

// The real chooser, driven through its own name field: an existing folder is taken as
// it is, a new name only where a new folder may be named, and files never show.
TEST_F(ClientDialogsTest, TheFolderChooserTakesAnExistingFolderAndANewName) {
    const fs::path start = tmp() / "start";
    fs::create_directories(start / "existing");
    write_file(start / "a file.txt", "");
    struct Case {
        const char* typed;
        bool existing_only;
        // The expected path; nullopt would stand for an empty result, as after a cancel.
        std::optional<fs::path> chosen;
    };
    // "existing" is in the start folder and must come back the same in both modes, while "new
    // folder" is not there and is typed only with existing_only false.
    const std::vector<Case> cases = {{"existing", false, start / "existing"},
                                     {"existing", true, start / "existing"},
                                     {"new folder", false, start / "new folder"}};
    for (const auto& [typed, existing_only, chosen] : cases) {
        SCOPED_TRACE(std::string(typed) + (existing_only ? " existing only" : ""));
        // Starts as true, so the check below also fails when the handler never got as far as
        // reading the option.
        bool files_shown = true;
        // typed = typed copies the pointer into the handler; before C++20 a structured binding
        // could not be captured by its name alone.
        when_modal([&, typed = typed](QWidget& modal) {
            auto* dialog = dynamic_cast<manager::FolderDialog*>(&modal);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), start);
            files_shown = dialog->testOption(QFileDialog::ShowDirsOnly) == false;
            // "fileNameEdit" is the object name of the name field in Qt's own file dialog. A
            // native dialog has no such child widget.
            auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(name, nullptr);
            name->setText(QString::fromUtf8(typed));
            dialog->accept();
            // accept() may refuse the typed name and leave the dialog open. It is then rejected,
            // so that choose_folder returns an empty string and the comparison fails instead of
            // the test hanging.
            if (dialog->isVisible()) {
                dialog->reject();
            }
        });
        const QString result = manager::choose_folder(
            nullptr, "Choose", QString::fromStdString(start.string()), existing_only);
        EXPECT_FALSE(files_shown);
        EXPECT_EQ(result.toStdString(), chosen ? chosen->string() : std::string());
    }
}

// Where a desktop portal runs, its own chooser is asked for a folder, at the start folder.
TEST(PortalFolderChooser, TheDesktopsChooserIsAskedForAFolderAtTheStartFolder) {
    // One round with a chosen folder and one with a cancelled request, each on a fresh bus, so the
    // count of requests starts at zero.
    for (const std::string answer : {"/srv/acme", ""}) {
        NotificationBus bus;
        if (!bus.available()) {
            GTEST_SKIP() << bus.failure();
        }
        // No portal: none, so that the window's own chooser opens.
        EXPECT_EQ(manager::choose_folder_through_portal(bus.sender(), "Choose", "/srv"),
                  std::nullopt);
        bus.serve_portal(answer);
        // An empty answer: cancelled.
        EXPECT_EQ(manager::choose_folder_through_portal(bus.sender(), "Choose the source folder",
                                                        "/srv/start"),
                  std::optional<QString>(QString::fromStdString(answer)));
        // Exactly one request: the call made before serve_portal() had no portal to reach.
        ASSERT_EQ(bus.portal_requests().size(), 1u);
        EXPECT_EQ(bus.portal_requests()[0].title, "Choose the source folder");
        EXPECT_TRUE(bus.portal_requests()[0].directory);
        EXPECT_EQ(bus.portal_requests()[0].current_folder, "/srv/start");
    }
}

}  // namespace
}  // namespace tarvel::test
