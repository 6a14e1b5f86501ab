#include "core/engine/service_host.hpp"

#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "core/clients/service_control.hpp"
#include "core/engine/headless_engine.hpp"
#include "core/runtime/application_settings.hpp"
#include "core/runtime/data_layout.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/logging.hpp"
#include "platforms/base/termination_watch.hpp"

namespace tarvel::core {

namespace {

using platform::EventType;

EventWriter system_event_log(std::string name) {
    // The writer owns its copy of the name, so it stays valid after the string it was made from is
    // gone.
    return [name = std::move(name)](EventType type, const std::string& message) {
        platform::report_event(name, type, message);
    };
}

// The engine's log goes beside the client's settings; set up here too, so that an
// engine that cannot even read its settings is still logged there.
void log_into_client_folder(const ClientContext& client) {
    try {
        init_logging(client.settings_file);
    } catch (const std::exception& e) {
        log::warning("Logging could not be set up for the client: {}", e.what());
    }
}

}  // namespace

TarvelService::TarvelService(ClientContext client, platform::ServiceStatusChannel& channel,
                             const EngineFactory& engines, ServiceHostOptions options)
    : TarvelService(client.service_name, channel, std::move(options)) {
    client_ = std::move(client);
    engines_ = &engines;
}

TarvelService::TarvelService(std::string name, platform::ServiceStatusChannel& channel,
                             ServiceHostOptions options)
    : name_(std::move(name)), channel_(channel), options_(std::move(options)) {
    if (!options_.write_event) {
        options_.write_event = system_event_log(name_);
    }
}

int TarvelService::run() {
    channel_.report_running();
    int exit_code = 0;
    try {
        SvcDoRun();
    } catch (const std::exception& e) {
        log::error("The {} service failed: {}", name_, e.what());
        exit_code = 1;
    }
    // Reached after a failure as well, so the service manager gets a final state along with the
    // exit code.
    channel_.report_stopped(exit_code);
    return exit_code;
}

void TarvelService::SvcStop() {
    // The pending report goes out before the stop is requested; the other way round, the service
    // thread could report stopped first and the late pending report would follow it.
    channel_.report_stop_pending(STOP_WAIT_HINT_MS);
    stop_.request_stop();
}

void TarvelService::SvcDoRun() {
    log_into_client_folder(*client_);
    write_event(EventType::Information, fmt::format("The {} service has started.", name_));
    while (!stop_requested()) {
        try {
            run_engine();
        } catch (const std::exception& e) {
            log::error("Service engine failed: {}", e.what());
            write_event(EventType::Error,
                        fmt::format("Brovik Tarvel Server engine failed: {}. Retrying in {}s.",
                                    e.what(), options_.restart_delay.count()));
            wait_for_stop(options_.restart_delay);
        }
    }
    write_event(EventType::Information, fmt::format("The {} service has stopped.", name_));
}

// The engine raises its own stop event when it ends, also after a failed start; that
// must not end the service, so the engine gets an event of its own that follows the
// service's.
void TarvelService::run_engine() {
    std::stop_source engine_stop;
    const std::stop_callback forward(stop_.get_token(),
                                     [&engine_stop] { engine_stop.request_stop(); });
    HeadlessTarvel engine(*client_, *engines_, engine_stop);
    engine.on_stop_wait = [this](std::chrono::milliseconds wait_hint) {
        channel_.report_stop_pending(wait_hint);
    };
    engine.on_status_trouble = [this](const std::optional<std::string>& trouble) {
        if (trouble) {
            write_event(EventType::Error, *trouble);
        }
        channel_.report_trouble(trouble.value_or(""));
    };
    engine.run_forever();
}

void TarvelService::wait_for_stop(std::chrono::seconds limit) {
    std::unique_lock lock(wait_mutex_);
    // Nothing notifies wait_ and the predicate stays false, so only the stop token or the limit
    // ends the wait; a spurious wakeup goes back to waiting.
    wait_.wait_for(lock, stop_.get_token(), limit, [] { return false; });
}

void TarvelService::wait_for_stop() {
    std::unique_lock lock(wait_mutex_);
    wait_.wait(lock, stop_.get_token(), [] { return false; });
}

void TarvelService::write_event(EventType type, const std::string& message) const {
    options_.write_event(type, message);
}

MonitoringService::MonitoringService(platform::ServiceStatusChannel& channel,
                                     CentralMonitoring monitoring, ServiceHostOptions options)
    : TarvelService(get_service_name(ClientId(MONITOR_CLIENT)), channel, std::move(options)),
      monitoring_(std::move(monitoring)) {}

// Logs into global/logs, where the Server Manager shows the monitor's log.
void MonitoringService::SvcDoRun() {
    try {
        init_logging(application_settings::settings_path());
    } catch (const std::exception& e) {
        log::warning("Logging could not be set up for the monitoring: {}", e.what());
    }
    write_event(EventType::Information, fmt::format("The {} service has started.", service_name()));
    while (!stop_requested()) {
        try {
            // The callable has to watch the token itself, since the loop sees a stop request only
            // after the call has returned or thrown.
            monitoring_(stop_token());
        } catch (const std::exception& e) {
            log::error("Central monitoring failed: {}", e.what());
            write_event(EventType::Error,
                        fmt::format("Brovik Tarvel Server monitoring failed: {}. Retrying in {}s.",
                                    e.what(), options().restart_delay.count()));
            wait_for_stop(options().restart_delay);
        }
    }
    write_event(EventType::Information, fmt::format("The {} service has stopped.", service_name()));
}

namespace {

// Runs the service that make_service builds on the service manager's status channel.
int host(const std::function<std::unique_ptr<TarvelService>(platform::ServiceStatusChannel&)>&
             make_service) {
    auto channel = platform::ServiceStatusChannel::connect();
    if (!channel) {
        std::cerr << SERVICE_NOT_CONNECTED << '\n';
        return 1;
    }
    const std::unique_ptr<TarvelService> service = make_service(*channel);
    const platform::TerminationWatch stop_requests(
        {platform::TerminationSignal::STOP},
        [&service](platform::TerminationSignal) { service->SvcStop(); });
    service->run();
    return 0;
}

}  // namespace

int run_dispatcher(const ClientContext& client, const EngineFactory& engines) {
    return host([&](platform::ServiceStatusChannel& channel) {
        return std::make_unique<TarvelService>(client, channel, engines);
    });
}

int run_dispatcher(const CentralMonitoring& monitoring) {
    return host([&](platform::ServiceStatusChannel& channel) {
        return std::make_unique<MonitoringService>(channel, monitoring);
    });
}

int run_console(const ClientContext& client, const EngineFactory& engines) {
    const ServiceControl control;
    const ServiceState state = control.query_state(client.id);
    // A service that waits for its restart after a crash is back within its delay.
    if (state == ServiceState::Running || state == ServiceState::Starting ||
        control.restart_pending(client.id)) {
        std::cout << CONSOLE_REFUSED << std::endl;
        return 0;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool interrupted = false;
    bool ended = false;
    // Ctrl+C, or the stop request of whoever started the console (kill, a container's
    // stop): either ends the engine as a stop does.
    const platform::TerminationWatch interrupts(
        {platform::TerminationSignal::INTERRUPT, platform::TerminationSignal::STOP},
        [&](platform::TerminationSignal) {
            std::lock_guard lock(mutex);
            interrupted = true;
            changed.notify_all();
        });

    std::stop_source stop;
    std::optional<HeadlessTarvel> engine;
    try {
        engine.emplace(client, engines, stop);
    } catch (const std::exception& e) {
        std::cerr << "Brovik Tarvel Server engine failed: " << e.what() << std::endl;
        return 1;
    }
    std::thread thread([&] {
        try {
            engine->run_forever();
        } catch (const std::exception& e) {
            log::error("Service engine failed: {}", e.what());
            std::cerr << "Brovik Tarvel Server engine failed: " << e.what() << std::endl;
        }
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    });
    std::cout << CONSOLE_RUNNING << std::endl;
    bool stop_engine = false;
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return interrupted || ended; });
        stop_engine = !ended;
    }
    if (stop_engine) {
        std::cout << "Stopping..." << std::endl;
        stop.request_stop();
    }
    thread.join();
    return 0;
}

}  // namespace tarvel::core
