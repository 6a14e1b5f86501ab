#pragma once
// The Server Manager's main window.
#include <QMainWindow>

namespace tarvel::manager {

class ServerManager : public QMainWindow {
  public:
    explicit ServerManager(bool start_hidden, QWidget* parent = nullptr);
};

}  // namespace tarvel::manager
