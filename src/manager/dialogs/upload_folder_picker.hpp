#pragma once
// Chooses the upload folder that a new source folder feeds and adds the mapping; a
// refusal of the registry keeps the picker open.
#include <QDialog>

#include <filesystem>
#include <string>

class QComboBox;
class QPushButton;

namespace tarvel::manager {

class UploadFolderPicker : public QDialog {
  public:
    UploadFolderPicker(std::string client, std::filesystem::path source,
                       std::filesystem::path legacy_root, QWidget* parent);

    QComboBox* targets() const { return targets_; }
    QPushButton* add_button() const { return add_; }

  private:
    void add_mapping();

    std::string client_;
    std::filesystem::path source_;
    std::filesystem::path legacy_root_;
    QComboBox* targets_ = nullptr;
    QPushButton* add_ = nullptr;
};

}  // namespace tarvel::manager
