/*
 * Delivers notices to standard output or to the log. The base class prints one tagged line if its
 * echo is on; the log service turns that echo off and overrides notify(), so its notices reach the
 * log alone. show_notification() is a shortcut to notify() at "info" level.
 */
#include "core/runtime/notifications.hpp"

#include <fmt/format.h>

#include <iostream>

#include "common/log.hpp"

namespace tarvel::core {

void BaseNotificationService::notify(std::string_view title, std::string_view message,
                                     std::string_view level, bool /*is_translation_key*/) {
    if (!console_echo_) {
        return;
    }
    // A level other than "error" and "warn", misspelt ones included, is shown as "[INFO]".
    const std::string_view tag = level == "error"  ? "[ERROR]"
                                 : level == "warn" ? "[WARN]"
                                                   : "[INFO]";
    std::cout << fmt::format("{} {}: {}\n", tag, title, message) << std::flush;
}

void LogNotificationService::notify(std::string_view title, std::string_view message,
                                    std::string_view level, bool /*is_translation_key*/) {
    if (level == "error") {
        log::error("[notification] {}: {}", title, message);
    } else {
        log::info("[notification] {}: {}", title, message);
    }
}

void LogNotificationService::show_notification(std::string_view title, std::string_view message,
                                               bool is_translation_key) {
    notify(title, message, "info", is_translation_key);
}

LogNotificationService& get_notification_service() {
    // Built at the first call; threads that arrive meanwhile wait for that one construction.
    static LogNotificationService service;
    return service;
}

}  // namespace tarvel::core
