#pragma once
// A modal prompt for one line of text, such as a client's name.
#include <QDialog>
#include <QString>

#include <optional>

class QLineEdit;
class QPushButton;

namespace tarvel::manager {

class NamePrompt : public QDialog {
  public:
    NamePrompt(const QString& title, const QString& prompt, const QString& initial,
               QWidget* parent = nullptr);

    // The trimmed text once saved; none after cancel, Escape or the close button.
    std::optional<QString> result_text() const { return result_; }
    QLineEdit* field() const { return field_; }
    QPushButton* save_button() const { return save_; }

  private:
    void save();

    QLineEdit* field_ = nullptr;
    QPushButton* save_ = nullptr;
    std::optional<QString> result_;
};

// Opens the prompt and waits; blank text keeps it open.
std::optional<QString> ask_name(QWidget* parent, const QString& title, const QString& prompt,
                                const QString& initial = {});

}  // namespace tarvel::manager
