#pragma once
// The toolkit's application object for the window roles of the process.
#include <QApplication>

#include <memory>

namespace tarvel::manager {

// The arguments of the process, kept for the application object, which must outlive it.
void set_process_arguments(int argc, char** argv);

// True when a display is reachable: a platform chosen through QT_QPA_PLATFORM, an X
// display or a Wayland display.
bool display_available();

// The themed application object; the process's arguments from set_process_arguments.
std::unique_ptr<QApplication> make_application();

}  // namespace tarvel::manager
