#include "support/silent_server.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tarvel::test {

// The kernel completes the connections in the listen backlog; nothing ever accepts them.
SilentServer::SilentServer() {
    if (::listen(socket_.fd(), 16) != 0) {
        throw std::runtime_error(std::string("cannot listen on a loopback port: ") +
                                 std::strerror(errno));
    }
}

}  // namespace tarvel::test
