/*
 * Runs a Python mail server as a child process and talks to it only through files in one folder.
 * The constructor prepares the certificates and the script, hands the child an already bound
 * socket as descriptor 3, and waits for the file "port", which the script writes once its
 * controller has started. Each mail the child takes becomes a JSON file under "mail", which
 * received() turns into records. stop() kills the child and leaves the folder as it is.
 */
#include "support/smtp_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tarvel::test {
namespace fs = std::filesystem;
namespace {

// Arguments are the folder, the mode and the one accepted login. Both the mails and the port
// number are written under a .tmp name and then renamed, so a reader that looks for the final name
// never finds a half-written file.
constexpr const char* SERVER_SCRIPT = R"PY(
import email, email.policy, json, os, socket, ssl, sys, time
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

folder, mode, user, password = sys.argv[1:5]
# The test's bound socket, inherited as descriptor 3: the port is never let go.
listener = socket.socket(fileno=3)
count = [0]

class BoundController(Controller):
    def _create_server(self):
        return self.loop.create_server(self._factory_invoker, sock=listener,
                                       ssl=self.ssl_context)

# The message as a mail reader's parser sees it: each header's value, the time its Date
# names (seconds since 1970, 0 when it does not parse) and every defect the parser found.
def parsed(content):
    message = email.message_from_bytes(content, policy=email.policy.default)
    headers = {name: str(value) for name, value in message.items()}
    date = message["Date"]
    defects = [type(d).__name__ for d in message.defects]
    for value in message.values():
        defects += [type(d).__name__ for d in getattr(value, "defects", ())]
    when = int(date.datetime.timestamp()) if date is not None and date.datetime else 0
    return headers, when, defects

class Handler:
    async def handle_DATA(self, server, session, envelope):
        count[0] += 1
        name = os.path.join(folder, "mail", "%04d" % count[0])
        headers, date, defects = parsed(envelope.original_content or envelope.content)
        with open(name + ".tmp", "w") as out:
            json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                       "content": envelope.content.decode("utf-8", "replace"),
                       "headers": headers, "date": date, "defects": defects}, out)
        os.rename(name + ".tmp", name + ".json")
        return "250 OK"

def authenticate(server, session, envelope, mechanism, auth_data):
    return AuthResult(success=auth_data.login == user.encode()
                      and auth_data.password == password.encode(), handled=False)

context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
port = listener.getsockname()[1]
options = {}
if mode == "starttls":
    options = dict(tls_context=context, require_starttls=True, authenticator=authenticate,
                   auth_required=True)
elif mode == "tls":
    options = dict(ssl_context=context)
controller = BoundController(Handler(), hostname="127.0.0.1", port=port, **options)
controller.start()
with open(os.path.join(folder, "port.tmp"), "w") as out:
    out.write(str(port))
os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
while True:
    time.sleep(3600)
)PY";

// Turns a non-zero exit into an exception that carries openssl's error output, so
// make_certificates stops at the first step that fails.
void run_openssl(const std::vector<std::string>& args) {
    const ProcessResult result = run_program("/usr/bin/openssl", args);
    if (result.exit_code != 0) {
        throw std::runtime_error("openssl failed: " + result.err);
    }
}

// Builds a CA, a server key with its signing request, and the certificate the CA signs from it.
// Both certificates are valid for two days, and -nodes leaves the keys without a passphrase, so
// nothing prompts for one.
void make_certificates(const fs::path& folder) {
    const auto at = [&](const char* name) { return (folder / name).string(); };
    run_openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                 "/CN=Tarvel test mail CA", "-keyout", at("ca.key"), "-out", at("ca.pem")});
    run_openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                 at("server.key"), "-out", at("server.csr")});
    write_file(folder / "san.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    run_openssl({"x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey",
                 at("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", at("san.ext"), "-out",
                 at("server.pem")});
}

// The script compares these exact words. "relay" matches neither of its branches, so its options
// stay empty and the server runs without TLS or a login.
const char* mode_name(SmtpServer::Mode mode) {
    switch (mode) {
        case SmtpServer::Mode::StartTlsAuth:
            return "starttls";
        case SmtpServer::Mode::ImplicitTls:
            return "tls";
        case SmtpServer::Mode::Relay:
            return "relay";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "relay";
}

}  // namespace

SmtpServer::SmtpServer(const fs::path& folder, Mode mode, ReservedPort port) : folder_(folder) {
    fs::create_directories(folder_ / "mail");
    // server.pem is the last file make_certificates writes. A second server on the same folder
    // reuses it, so a client that already trusts ca.pem can connect to both.
    if (!fs::exists(folder_ / "server.pem")) {
        make_certificates(folder_);
    }
    write_file(folder_ / "server.py", SERVER_SCRIPT);
    // A port file left by an earlier server in this folder would end the wait below before the new
    // one is up.
    fs::remove(folder_ / "port");
    std::vector<std::string> argv{"/usr/bin/python3",
                                  (folder_ / "server.py").string(),
                                  folder_.string(),
                                  mode_name(mode),
                                  USER,
                                  PASSWORD};
    // posix_spawn wants a null-terminated array of mutable pointers. They point into the strings
    // of argv, which must stay unchanged until the spawn.
    std::vector<char*> args;
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    const std::string log = (folder_ / "server.log").string();
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT, 0600);
    // Errors join the log opened as descriptor 1, so this has to come after that open; the
    // exception for a failed start quotes the log.
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    // The child gets its own descriptor for the bound socket, so the port stays taken when this
    // constructor's ReservedPort goes away.
    posix_spawn_file_actions_adddup2(&files, port.fd(), 3);
    const int spawned = posix_spawn(&pid_, args[0], &files, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    // posix_spawn returns the error number itself, zero for success.
    if (spawned != 0) {
        throw std::runtime_error("cannot start /usr/bin/python3; scripts/install-deps installs it");
    }
    if (!wait_until([&] { return fs::exists(folder_ / "port"); })) {
        // The destructor does not run for an object whose constructor throws, so the child must be
        // ended here.
        stop();
        throw std::runtime_error("aiosmtpd did not start (python3-aiosmtpd installed?): " +
                                 read_file(folder_ / "server.log"));
    }
    // The script read this number from the inherited socket, so it is the port the ReservedPort
    // held.
    port_ = std::stoi(read_file(folder_ / "port"));
}

SmtpServer::~SmtpServer() {
    stop();
}

void SmtpServer::stop() {
    // Makes a second call harmless, as when a test stops the server and the destructor follows. It
    // also keeps -1 away from kill, where it would mean every process the caller may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // Waiting reaps the killed child, so no zombie is left and the server has ended when
        // stop() returns.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

// Reads the folder and not the process, so it can also be called after stop().
std::vector<ReceivedMail> SmtpServer::received() const {
    return received_mails(folder_ / "mail");
}

}  // namespace tarvel::test
