#pragma once
// Notices of the upload pipeline to the user. Services have no desktop, so every
// process announces them in its log.
#include <string_view>

namespace tarvel::core {

class BaseNotificationService {
  public:
    explicit BaseNotificationService(bool console_echo = true) : console_echo_(console_echo) {}
    virtual ~BaseNotificationService() = default;

    // Prints "[ERROR] ", "[WARN] " or "[INFO] " + "<title>: <message>" to standard
    // output when console echo is on. The texts are always shown as given.
    virtual void notify(std::string_view title, std::string_view message,
                        std::string_view level = "info", bool is_translation_key = false);

  private:
    bool console_echo_;
};

class LogNotificationService : public BaseNotificationService {
  public:
    LogNotificationService() : BaseNotificationService(false) {}

    // Logs "[notification] <title>: <message>", at error level for "error", else at
    // information level.
    void notify(std::string_view title, std::string_view message, std::string_view level = "info",
                bool is_translation_key = false) override;
    void show_notification(std::string_view title, std::string_view message,
                           bool is_translation_key = false);
};

// The process's single notification service, made at the first call.
LogNotificationService& get_notification_service();

}  // namespace tarvel::core
