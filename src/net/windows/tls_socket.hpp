#pragma once
// A TCP connection over Winsock that starts plain and turns to TLS (Schannel) when asked,
// for the line protocols of the mail transport. The server's certificate must chain to
// the system's trusted roots and name the host that was asked for.
//
// Every wait is bounded by one deadline for the whole connection and asks the stop test
// at least every 200 ms. Failures: ConnectionError (name not found, refused, closed),
// SSLError (handshake, certificate), Timeout (the deadline passed), Aborted (the stop
// test said so).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarvel::net {

class TlsSocket {
  public:
    using Clock = std::chrono::steady_clock;
    using StopTest = std::function<bool()>;

    TlsSocket(const std::string& host, int port, Clock::time_point deadline, StopTest stopped);
    ~TlsSocket();
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;

    // The TLS handshake and the certificate check; what is sent and received after it
    // is encrypted.
    void start_tls();
    void send(std::string_view data);
    // What has arrived, at least one byte.
    std::string receive();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::net
