#pragma once
// A TCP port on 127.0.0.1 that takes connections and never says a word, as a mail
// server behind a firewall that drops its answers looks to a client.
namespace tarvel::test {

class SilentServer {
  public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace tarvel::test
