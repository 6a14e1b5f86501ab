#include "platforms/base/logon_task.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <taskschd.h>

#include <fmt/format.h>

#include <string_view>

#include "common/error.hpp"
#include "common/path_text.hpp"
#include "platforms/windows/wide_text.hpp"
#include "platforms/windows/win_error.hpp"

namespace tarvel::platform {

namespace {

// The built-in Administrators group: the task runs for each of its members who signs in.
constexpr std::string_view ADMINISTRATORS_SID = "S-1-5-32-544";

std::string xml_escaped(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&apos;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// One argument as CommandLineToArgvW reads it back: quoted when it holds a blank or a
// quote, with the backslashes before a quote doubled.
std::string command_line_argument(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

std::string task_xml(const LogonTask& task) {
    std::string arguments;
    for (const auto& argument : task.arguments) {
        arguments += (arguments.empty() ? "" : " ") + command_line_argument(argument);
    }
    return fmt::format(
        R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>{}</Description>
  </RegistrationInfo>
  <Triggers>
    <LogonTrigger>
      <Enabled>true</Enabled>
      <Delay>PT{}S</Delay>
    </LogonTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <GroupId>{}</GroupId>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>Parallel</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>
    <IdleSettings>
      <StopOnIdleEnd>false</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
    <Priority>7</Priority>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>{}</Command>
      <Arguments>{}</Arguments>
    </Exec>
  </Actions>
</Task>
)",
        xml_escaped(task.description), task.delay.count(), ADMINISTRATORS_SID,
        xml_escaped(path_text(task.program)), xml_escaped(arguments));
}

void check(HRESULT result, std::string_view call) {
    if (FAILED(result)) {
        throw OSError(fmt::format("{} failed (0x{:08X}): {}", call,
                                  static_cast<unsigned long>(result),
                                  win_error_text(static_cast<DWORD>(result))));
    }
}

template <typename T>
class ComPointer {
  public:
    ComPointer() = default;
    ~ComPointer() {
        if (pointer_ != nullptr) {
            pointer_->Release();
        }
    }
    ComPointer(const ComPointer&) = delete;
    ComPointer& operator=(const ComPointer&) = delete;
    T* operator->() const { return pointer_; }
    T** out() { return &pointer_; }
    T* get() const { return pointer_; }

  private:
    T* pointer_ = nullptr;
};

class Bstr {
  public:
    explicit Bstr(std::string_view text) : text_(SysAllocString(to_wide(text).c_str())) {}
    ~Bstr() { SysFreeString(text_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return text_; }

  private:
    BSTR text_;
};

// COM on this thread for the call's life; a thread that has it already keeps its model.
class ComScope {
  public:
    ComScope() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {
        if (result_ != RPC_E_CHANGED_MODE) {
            check(result_, "CoInitializeEx");
        }
    }
    ~ComScope() {
        if (SUCCEEDED(result_)) {
            CoUninitialize();
        }
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

  private:
    HRESULT result_;
};

// The root folder of the local Task Scheduler.
class TaskFolder {
  public:
    TaskFolder() {
        check(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                               reinterpret_cast<void**>(service_.out())),
              "CoCreateInstance(TaskScheduler)");
        const VARIANT none{};
        check(service_->Connect(none, none, none, none), "ITaskService::Connect");
        const Bstr root("\\");
        check(service_->GetFolder(root.get(), folder_.out()), "ITaskService::GetFolder");
    }
    ITaskFolder* operator->() const { return folder_.get(); }

  private:
    ComScope com_;
    ComPointer<ITaskService> service_;
    ComPointer<ITaskFolder> folder_;
};

bool not_found(HRESULT result) {
    return result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ||
           result == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
}

}  // namespace

// The group's principal needs no password; the definition replaces one of the same name.
void install_logon_task(const LogonTask& task) {
    const TaskFolder folder;
    const Bstr name(task.name);
    const Bstr xml(task_xml(task));
    const VARIANT none{};
    ComPointer<IRegisteredTask> registered;
    check(folder->RegisterTask(name.get(), xml.get(), TASK_CREATE_OR_UPDATE, none, none,
                               TASK_LOGON_GROUP, none, registered.out()),
          "Registering the logon task");
}

void remove_logon_task(const std::string& name) {
    const TaskFolder folder;
    const Bstr task(name);
    const HRESULT result = folder->DeleteTask(task.get(), 0);
    if (!not_found(result)) {
        check(result, "Deleting the logon task");
    }
}

bool logon_task_installed(const std::string& name) {
    const TaskFolder folder;
    const Bstr task(name);
    ComPointer<IRegisteredTask> registered;
    const HRESULT result = folder->GetTask(task.get(), registered.out());
    if (not_found(result)) {
        return false;
    }
    check(result, "Reading the logon task");
    return true;
}

}  // namespace tarvel::platform
