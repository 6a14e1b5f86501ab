#pragma once
// Hosts the upload engine of one client, and the machine-wide monitoring, as services
// of the machine's service manager, so they keep working while nobody is signed in;
// and runs the engine in a console for troubleshooting.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/engine/engine_factory.hpp"
#include "core/runtime/client_context.hpp"
#include "platforms/base/service_status_channel.hpp"
#include "platforms/base/system_event_log.hpp"

namespace tarvel::core {

inline constexpr std::chrono::milliseconds STOP_WAIT_HINT_MS{30000};
inline constexpr std::chrono::seconds ENGINE_RESTART_DELAY_SECONDS{60};

inline constexpr std::string_view SERVICE_NOT_CONNECTED =
    "The service process could not connect to the service controller.";
inline constexpr std::string_view CONSOLE_REFUSED =
    "The Brovik Tarvel Server service is running; stop it before using --console.";
inline constexpr std::string_view CONSOLE_RUNNING =
    "Brovik Tarvel Server engine running in console mode. Press Ctrl+C to stop.";

// Writes one event of the service to the system's event log.
using EventWriter = std::function<void(platform::EventType type, const std::string& message)>;

struct ServiceHostOptions {
    // How long the host rests after an engine failed before it builds the next one.
    std::chrono::seconds restart_delay = ENGINE_RESTART_DELAY_SECONDS;
    // Empty: the system's event log, under the service's name.
    EventWriter write_event;
};

// The service of one client: builds a fresh engine and runs it until the stop request,
// and builds a new one after the restart delay whenever one fails.
class TarvelService {
  public:
    // The channel and the factory of the engines must outlive the service.
    TarvelService(ClientContext client, platform::ServiceStatusChannel& channel,
                  const EngineFactory& engines, ServiceHostOptions options = {});
    virtual ~TarvelService() = default;
    TarvelService(const TarvelService&) = delete;
    TarvelService& operator=(const TarvelService&) = delete;

    const std::string& service_name() const { return name_; }

    // The service's whole life: reports it running, runs SvcDoRun and reports it
    // stopped with its exit code, which it returns.
    int run();
    // Reports the stop as pending with STOP_WAIT_HINT_MS and sets the stop event;
    // returns at once. Safe from any thread. The system's shutdown asks the same way.
    void SvcStop();
    // Runs until the stop event is set.
    virtual void SvcDoRun();

  protected:
    // A service that runs no engine.
    TarvelService(std::string name, platform::ServiceStatusChannel& channel,
                  ServiceHostOptions options);
    bool stop_requested() const { return stop_.stop_requested(); }
    std::stop_token stop_token() const { return stop_.get_token(); }
    const ServiceHostOptions& options() const { return options_; }
    void write_event(platform::EventType type, const std::string& message) const;
    // Returns once the stop event is set, or when the limit has passed.
    void wait_for_stop(std::chrono::seconds limit);
    void wait_for_stop();

  private:
    void run_engine();

    std::string name_;
    platform::ServiceStatusChannel& channel_;
    // None for a service that runs no engine.
    std::optional<ClientContext> client_;
    const EngineFactory* engines_ = nullptr;
    ServiceHostOptions options_;
    std::stop_source stop_;
    std::mutex wait_mutex_;
    std::condition_variable_any wait_;
};

// Runs the machine-wide monitoring until the stop is requested; throws when it fails.
using CentralMonitoring = std::function<void(std::stop_token stop)>;

// The monitor service ("monitor"): the machine-wide monitoring, logging into the
// global folder's logs, run again after the restart delay whenever it fails.
class MonitoringService : public TarvelService {
  public:
    MonitoringService(platform::ServiceStatusChannel& channel, CentralMonitoring monitoring,
                      ServiceHostOptions options = {});
    void SvcDoRun() override;

  private:
    CentralMonitoring monitoring_;
};

// Hosts the client's service with engines from the factory, or with the central
// monitoring the monitor service, as the single service of this process until it has
// stopped; the stop request arrives as the system's termination signal. Returns 0;
// without the service manager's status channel it prints SERVICE_NOT_CONNECTED and
// returns 1.
int run_dispatcher(const ClientContext& client, const EngineFactory& engines);
int run_dispatcher(const CentralMonitoring& monitoring);

// Runs the client's engine in the foreground until Ctrl+C, or refuses (status 0) while
// the client's service runs or starts. Without restarts: an engine that fails ends the
// run. Returns 1 when the engine cannot be built, else 0.
int run_console(const ClientContext& client, const EngineFactory& engines);

}  // namespace tarvel::core
