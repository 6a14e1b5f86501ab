#include "platforms/base/logon_task.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <sstream>
#include <string_view>

#include "common/text.hpp"
#include "platforms/linux/atomic_file.hpp"
#include "platforms/linux/os_error.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view DEFAULT_CONFIG_DIR = "/etc/xdg";
// Characters that make an argument of an Exec line need quotes.
constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";

// The machine-wide autostart folder: the first folder of $XDG_CONFIG_DIRS, else
// /etc/xdg, with "autostart".
fs::path autostart_dir() {
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    std::string first =
        dirs == nullptr ? "" : std::string(dirs).substr(0, std::string(dirs).find(':'));
    return fs::path(first.empty() ? std::string(DEFAULT_CONFIG_DIR) : first) / "autostart";
}

// "Brovik Tarvel Server Manager" is brovik-tarvel-server-manager.desktop.
fs::path entry_path(const std::string& name) {
    std::string file;
    for (const unsigned char c : name) {
        const char folded = lower_ascii(static_cast<char>(c));
        file += (folded >= 'a' && folded <= 'z') || (c >= '0' && c <= '9') ? folded : '-';
    }
    return autostart_dir() / (file + ".desktop");
}

// One argument of an Exec line: in double quotes when it holds a reserved character,
// with '"', '`', '$' and '\' escaped inside them; '%' is doubled, as field codes
// begin with it.
std::string exec_argument(std::string_view argument, bool always_quoted) {
    std::string text;
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            text += '\\';
        }
        text += c == '%' ? std::string("%%") : std::string(1, c);
    }
    const bool quoted = always_quoted || argument.empty() ||
                        argument.find_first_of(RESERVED) != std::string_view::npos;
    return quoted ? "\"" + text + "\"" : text;
}

// The string escapes of a desktop entry value: backslash, newline, tab, return.
std::string value_text(std::string_view value) {
    std::string text;
    for (const char c : value) {
        switch (c) {
            case '\\':
                text += "\\\\";
                break;
            case '\n':
                text += "\\n";
                break;
            case '\t':
                text += "\\t";
                break;
            case '\r':
                text += "\\r";
                break;
            default:
                text += c;
        }
    }
    return text;
}

std::string desktop_entry(const LogonTask& task) {
    std::string exec = exec_argument(task.program.string(), true);
    for (const auto& argument : task.arguments) {
        exec += ' ' + exec_argument(argument, false);
    }
    std::ostringstream out;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << value_text(task.name) << '\n'
        << "Comment=" << value_text(task.description) << '\n'
        << "Exec=" << value_text(exec) << '\n'
        << "Terminal=false\n"
        << "X-GNOME-Autostart-Delay=" << task.delay.count() << '\n';
    return out.str();
}

}  // namespace

void install_logon_task(const LogonTask& task) {
    const fs::path path = entry_path(task.name);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        throw_os_error(ec.value(), "mkdir", path.parent_path());
    }
    write_file_atomically(path, desktop_entry(task));
}

void remove_logon_task(const std::string& name) {
    const fs::path path = entry_path(name);
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
        throw_os_error(ec.value(), "unlink", path);
    }
}

bool logon_task_installed(const std::string& name) {
    return fs::exists(entry_path(name));
}

}  // namespace tarvel::platform
