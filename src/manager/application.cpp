#include "manager/application.hpp"

#include <cstdlib>

#include "manager/theme.hpp"

namespace tarvel::manager {

namespace {

int arg_count = 0;
char** arg_values = nullptr;

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

void set_process_arguments(int argc, char** argv) {
    arg_count = argc;
    arg_values = argv;
}

bool display_available() {
    return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

std::unique_ptr<QApplication> make_application() {
    static char program[] = "brovik-tarvel-manager";
    static char* fallback[] = {program, nullptr};
    if (arg_values == nullptr) {
        arg_count = 1;
        arg_values = fallback;
    }
    auto app = std::make_unique<QApplication>(arg_count, arg_values);
    QApplication::setApplicationName(QStringLiteral("Tarvel Server"));
    QApplication::setQuitOnLastWindowClosed(false);
    apply_theme(*app);
    return app;
}

}  // namespace tarvel::manager
