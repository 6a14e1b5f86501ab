#include "manager/application.hpp"

#include <cstdlib>

#include "manager/theme.hpp"
#include "platforms/base/environment.hpp"

namespace tarvel::manager {

namespace {

int arg_count = 0;
char** arg_values = nullptr;

}  // namespace

void set_process_arguments(int argc, char** argv) {
    arg_count = argc;
    arg_values = argv;
}

bool display_available() {
    return platform::display_available();
}

std::unique_ptr<QApplication> make_application() {
    static char program[] = "brovik-tarvel-manager";
    static char* fallback[] = {program, nullptr};
    if (arg_values == nullptr) {
        arg_count = 1;
        arg_values = fallback;
    }
    auto app = std::make_unique<QApplication>(arg_count, arg_values);
    // The desktop entry's name: the windows' WM_CLASS (instance and class) and the
    // desktop file name that desktops match them with.
    QApplication::setApplicationName(QStringLiteral("brovik-tarvel-manager"));
    QGuiApplication::setDesktopFileName(QStringLiteral("brovik-tarvel-manager"));
    QApplication::setQuitOnLastWindowClosed(false);
    apply_theme(*app);
    return app;
}

}  // namespace tarvel::manager
