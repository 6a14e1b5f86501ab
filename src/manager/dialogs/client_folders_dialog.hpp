#pragma once
// The source folders of one client: the mappings from source folders into its upload
// folders, with adding, removing and the update of its upload folder tree.
#include <QDialog>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/clients/account_registry.hpp"
#include "manager/dialogs/folder_chooser.hpp"

class QLabel;
class QListWidget;
class QPushButton;

namespace tarvel::manager {

class ClientFoldersDialog : public QDialog {
  public:
    // update_folders is the window's "Update folders" action, which acts on the client
    // selected in the window when pressed.
    ClientFoldersDialog(core::ClientRecord client, std::filesystem::path legacy_root,
                        std::function<void()> update_folders, QWidget* parent = nullptr,
                        FolderChooser choose = choose_folder);

    QListWidget* mappings() const { return list_; }
    QPushButton* add_button() const { return add_; }
    QPushButton* remove_button() const { return remove_; }
    QPushButton* update_button() const { return update_; }
    QPushButton* ok_button() const { return ok_; }
    // Reads the client's mappings again.
    void refresh();

  private:
    void add_folder();
    void remove_mapping();

    core::ClientRecord client_;
    std::filesystem::path legacy_root_;
    std::function<void()> update_folders_;
    FolderChooser choose_;
    std::vector<core::FolderMapping> shown_;
    QListWidget* list_ = nullptr;
    QLabel* empty_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* remove_ = nullptr;
    QPushButton* update_ = nullptr;
    QPushButton* ok_ = nullptr;
};

// "  →  " between source and target.
QString mapping_line(const core::FolderMapping& mapping);

// Brings the client's upload folder tree in line with the fetched folder catalogue, in
// this process, for a client whose engine does not run. The flash text: the counts, or
// the kind of the failure only. Blocks on the network: for a worker thread.
QString update_upload_folders(const std::string& client);

}  // namespace tarvel::manager
