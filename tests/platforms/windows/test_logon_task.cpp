// The logon task through the Task Scheduler, read back as the Task Scheduler keeps it.
#include "platforms/base/logon_task.hpp"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <taskschd.h>

#include <random>
#include <string>

#include "platforms/windows/wide_text.hpp"
#include "support/this_system.hpp"

namespace tarvel::platform {
namespace {

using namespace std::chrono_literals;

// The definition the Task Scheduler has for the task, as UTF-8.
std::string registered_xml(const std::string& name) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ITaskService* service = nullptr;
    ITaskFolder* folder = nullptr;
    IRegisteredTask* task = nullptr;
    BSTR xml = nullptr;
    std::string text;
    const VARIANT none{};
    BSTR root = SysAllocString(L"\\");
    BSTR task_name = SysAllocString(to_wide(name).c_str());
    if (SUCCEEDED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ITaskService, reinterpret_cast<void**>(&service))) &&
        SUCCEEDED(service->Connect(none, none, none, none)) &&
        SUCCEEDED(service->GetFolder(root, &folder)) &&
        SUCCEEDED(folder->GetTask(task_name, &task)) && SUCCEEDED(task->get_Xml(&xml))) {
        text = to_utf8(xml);
    }
    SysFreeString(xml);
    SysFreeString(task_name);
    SysFreeString(root);
    for (IUnknown* object : {static_cast<IUnknown*>(task), static_cast<IUnknown*>(folder),
                             static_cast<IUnknown*>(service)}) {
        if (object != nullptr) {
            object->Release();
        }
    }
    CoUninitialize();
    return text;
}

class LogonTaskTest : public testing::Test {
  protected:
    void TearDown() override { remove_logon_task(task_.name); }

    LogonTask task_{"Brovik Tarvel Test " + std::to_string(std::random_device()()),
                    // Wine writes a description back unescaped and then cannot read the task.
                    "Shows Brovik Tarvel Server status in the notification area.",
                    "C:\\Program Files\\Brovik & Co <Tarvel>\\Brovik Tarvel Server.exe",
                    {"--tray"},
                    15s};
};

TEST_F(LogonTaskTest, TheTaskIsCreatedReplacedAndRemovedOnlyOnce) {
    EXPECT_FALSE(logon_task_installed(task_.name));
    install_logon_task(task_);
    EXPECT_TRUE(logon_task_installed(task_.name));
    install_logon_task(task_);
    EXPECT_TRUE(logon_task_installed(task_.name));
    remove_logon_task(task_.name);
    EXPECT_FALSE(logon_task_installed(task_.name));
    EXPECT_NO_THROW(remove_logon_task(task_.name));
}

TEST_F(LogonTaskTest, TheTaskStartsTheProgramForAdministratorsAfterItsDelay) {
    install_logon_task(task_);
    if (test::under_wine()) {
        GTEST_SKIP() << "Wine's Task Scheduler keeps no trigger, principal or action of a "
                        "registered task (its stored definition has none of them)";
    }
    std::string xml = registered_xml(task_.name);
    for (const std::string part : {
             "<Description>Shows Brovik Tarvel Server status in the notification "
             "area.</Description>",
             "<Delay>PT15S</Delay>",
             "<GroupId>S-1-5-32-544</GroupId>",
             "<RunLevel>HighestAvailable</RunLevel>",
             "<MultipleInstancesPolicy>Parallel</MultipleInstancesPolicy>",
             "<Command>C:\\Program Files\\Brovik &amp; Co &lt;Tarvel&gt;\\Brovik Tarvel "
             "Server.exe</Command>",
             "<Arguments>--tray</Arguments>",
         }) {
        EXPECT_NE(xml.find(part), std::string::npos) << part << " not in\n" << xml;
    }

    LogonTask second = task_;
    second.arguments = {"--tray", "two words", "with \"quotes\"\\"};
    second.delay = 30s;
    install_logon_task(second);
    xml = registered_xml(task_.name);
    EXPECT_NE(xml.find("<Delay>PT30S</Delay>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<Arguments>--tray \"two words\" \"with \\\"quotes\\\"\\\\\"</Arguments>"),
              std::string::npos)
        << xml;
}

}  // namespace
}  // namespace tarvel::platform
