#pragma once
// A TCP port on 127.0.0.1 that takes connections and never says a word, as a mail
// server behind a firewall that drops its answers looks to a client.
#include "support/reserved_port.hpp"

namespace tarvel::test {

class SilentServer {
  public:
    SilentServer();

    int port() const { return socket_.port(); }

  private:
    ReservedPort socket_;
};

}  // namespace tarvel::test
