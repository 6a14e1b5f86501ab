/*
 * Connects to a host over non-blocking Winsock, carries bytes plain at first, and after start_tls
 * passes the same kind of traffic through Schannel. In both modes bytes leave through send_raw and
 * arrive through receive_raw; the TLS methods sit on top of these two and share the buffer
 * incoming, where ciphertext not yet used stays between calls. When the socket is not ready, wait
 * does the blocking, so that is where the deadline and the stop test take effect. The flag
 * have_context picks the plain or the encrypted path, and sizes must be filled before anything is
 * encrypted.
 */
#include "net/windows/tls_socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which they need.
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "net/http_client.hpp"
#include "net/windows/wide_text.hpp"

namespace tarvel::net {
namespace {

// How long one wait on the socket lasts at most before the stop test is asked again.
constexpr auto SLICE = std::chrono::milliseconds(200);
// A TLS record is at most 16 KiB plus its header and trailer.
constexpr std::size_t RECEIVE_PIECE = 32 * 1024;

// A throw leaves the once flag unset, so the next connection tries the startup again.
void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data{};
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
            throw ConnectionError("Winsock does not start");
        }
    });
}

std::string system_text(DWORD code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and writes its address through the buffer
    // argument, hence the cast of &text; LocalFree gives it back. IGNORE_INSERTS keeps
    // placeholders such as %1 as they stand, since no arguments are passed for them.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length != 0 && text != nullptr ? narrow({text, length}) : "";
    LocalFree(text);
    // The texts can end in a full stop and a line break, which would cut up the message built
    // around them. When nothing is left, code 10061 gives "error 0x274d".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return message.empty() ? fmt::format("error {:#x}", static_cast<unsigned long>(code))
                           : fmt::format("{} ({:#x})", message, static_cast<unsigned long>(code));
}

// Frees the resolver's list however connect_to ends, also when wait throws out of it.
struct AddressList {
    ADDRINFOW* first = nullptr;
    ~AddressList() { FreeAddrInfoW(first); }
};

}  // namespace

struct TlsSocket::Impl {
    std::string host;
    Clock::time_point deadline;
    StopTest stopped;
    SOCKET socket = INVALID_SOCKET;
    CredHandle credentials{};
    CtxtHandle context{};
    bool have_credentials = false;
    bool have_context = false;
    // Filled by start_tls once the handshake is complete; send_encrypted takes its record layout
    // and the largest piece from it.
    SecPkgContext_StreamSizes sizes{};
    std::string incoming;  // received and not yet decrypted
    // Set once the first bytes received have passed refuse_other_than_tls. Later records may be of
    // other types, such as application data, and must not be measured by that test.
    bool handshake_answered = false;

    // Each handle is released only if it was obtained, so this also cleans up after a connect or a
    // start_tls that threw halfway. The context goes before the credentials it was made from.
    ~Impl() {
        if (have_context) {
            DeleteSecurityContext(&context);
        }
        if (have_credentials) {
            FreeCredentialsHandle(&credentials);
        }
        if (socket != INVALID_SOCKET) {
            closesocket(socket);
        }
    }

    // Waits until the socket can be read (or written); a failed connect shows as an
    // exception on the socket, which counts as ready so the caller sees the error.
    void wait(bool for_writing) {
        for (;;) {
            // The stop test comes before the deadline, so Aborted wins when both apply. An empty
            // stop test is skipped. Once the deadline has passed this throws without looking at
            // the socket, even if data is ready.
            if (stopped && stopped()) {
                throw Aborted("The delivery was stopped");
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                throw Timeout(fmt::format("No answer from {} in time", host));
            }
            // With 1.5 s left the slice is 200 ms, so limit is 0 s and 200000 µs; with 50 ms left
            // it is 50000 µs, and the next turn finds the deadline passed.
            const auto left = std::min<Clock::duration>(deadline - now, SLICE);
            const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
            timeval limit{static_cast<long>(micros / 1'000'000),
                          static_cast<long>(micros % 1'000'000)};
            // select overwrites the sets and leaves only the ready sockets in them, so they are
            // built anew on each turn. Its first argument is ignored on Windows.
            fd_set ready;
            fd_set failed;
            FD_ZERO(&ready);
            FD_ZERO(&failed);
            FD_SET(socket, &ready);
            FD_SET(socket, &failed);
            const int count = select(0, for_writing ? nullptr : &ready,
                                     for_writing ? &ready : nullptr, &failed, &limit);
            if (count == SOCKET_ERROR) {
                throw ConnectionError(
                    fmt::format("Waiting for {} failed: {}", host, system_text(WSAGetLastError())));
            }
            // A count of zero means that the slice ran out: the loop goes round and asks both
            // tests again.
            if (count > 0) {
                return;
            }
        }
    }

    // Tries each address of the name in turn; the last refusal is the error.
    void connect_to(int port) {
        // Name resolution is a Winsock call too, so the startup has to come before it.
        start_winsock();
        ADDRINFOW hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        AddressList addresses;
        if (GetAddrInfoW(wide(host).c_str(), std::to_wstring(port).c_str(), &hints,
                         &addresses.first) != 0) {
            throw ConnectionError(fmt::format("Could not resolve host: {}", host));
        }
        // Stands as the error if the list holds no address at all.
        int last_error = WSAECONNREFUSED;
        for (const ADDRINFOW* address = addresses.first; address != nullptr;
             address = address->ai_next) {
            socket = ::socket(address->ai_family, address->ai_socktype, address->ai_protocol);
            if (socket == INVALID_SOCKET) {
                last_error = WSAGetLastError();
                continue;
            }
            // Set before connecting, so that connect returns at once with WSAEWOULDBLOCK and the
            // waiting is left to wait. The later send and recv calls rely on the same mode.
            u_long non_blocking = 1;
            ioctlsocket(socket, FIONBIO, &non_blocking);
            if (::connect(socket, address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0) {
                return;
            }
            last_error = WSAGetLastError();
            if (last_error == WSAEWOULDBLOCK) {
                // The wait tells only that the attempt is over; SO_ERROR tells how it ended, with
                // 0 for connected. Timeout and Aborted leave the loop without trying further
                // addresses, and ~Impl then closes the socket.
                wait(true);
                int error = 0;
                int size = sizeof error;
                getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
                if (error == 0) {
                    return;
                }
                last_error = error;
            }
            // The reset keeps ~Impl from closing the same handle again when no address is left.
            // The error was fetched before this call, which may change the last error.
            closesocket(socket);
            socket = INVALID_SOCKET;
        }
        throw ConnectionError(fmt::format("Failed to connect to {} port {}: {}", host, port,
                                          system_text(static_cast<DWORD>(last_error))));
    }

    void send_raw(std::string_view data) {
        while (!data.empty()) {
            // send takes an int length, so one call is offered at most 1 MiB.
            const int piece = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
            const int sent = ::send(socket, data.data(), piece, 0);
            if (sent == SOCKET_ERROR) {
                const int error = WSAGetLastError();
                if (error != WSAEWOULDBLOCK) {
                    throw ConnectionError(
                        fmt::format("Sending to {} failed: {}", host, system_text(error)));
                }
                // The send buffer is full: nothing was taken, so the same piece is offered again
                // once there is room.
                wait(true);
                continue;
            }
            // send may take less than it was offered. If 1000 of 5000 bytes went out, the next
            // turn starts at byte 1000.
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // Appends what has arrived to the incoming bytes.
    void receive_raw() {
        char buffer[RECEIVE_PIECE];
        for (;;) {
            wait(false);
            // One successful read is enough, whatever its size; callers that need a whole record
            // call again. WSAEWOULDBLOCK after a wait leads back to waiting.
            const int count = ::recv(socket, buffer, sizeof buffer, 0);
            if (count > 0) {
                incoming.append(buffer, static_cast<std::size_t>(count));
                return;
            }
            if (count == 0) {
                throw ConnectionError(fmt::format("{} closed the connection", host));
            }
            const int error = WSAGetLastError();
            if (error != WSAEWOULDBLOCK) {
                throw ConnectionError(
                    fmt::format("Receiving from {} failed: {}", host, system_text(error)));
            }
        }
    }

    void acquire_credentials() {
        SCHANNEL_CRED settings{};
        settings.dwVersion = SCHANNEL_CRED_VERSION;
        // The certificate is checked below, against the host's name, whatever the
        // provider's own checks would be.
        settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
        // Outbound credentials are those of the client side. The flag below is set only after
        // success, so ~Impl never frees a handle that was not filled.
        const SECURITY_STATUS status = AcquireCredentialsHandleW(
            nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &settings,
            nullptr, nullptr, &credentials, nullptr);
        if (status != SEC_E_OK) {
            throw SSLError(fmt::format("TLS is not available: {}", system_text(status)));
        }
        have_credentials = true;
    }

    // Runs the handshake until the context is complete, from the bytes received so far;
    // what follows the handshake stays in the incoming bytes.
    void handshake() {
        const std::wstring target = wide(host);
        const DWORD wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                             ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                             ISC_REQ_EXTENDED_ERROR;
        for (;;) {
            // The buffers are described afresh on each turn because receive_raw may move the
            // string's storage. Schannel turns the second, empty one into SECBUFFER_EXTRA when
            // bytes remain behind those it used.
            SecBuffer in[2] = {
                {static_cast<unsigned long>(incoming.size()), SECBUFFER_TOKEN, incoming.data()},
                {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc in_list{SECBUFFER_VERSION, 2, in};
            SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
            SecBufferDesc out_list{SECBUFFER_VERSION, 1, out};
            unsigned long granted = 0;
            // The first call has no context and no input: it creates the context and yields the
            // client's hello. Later calls pass the context back, also when receive_decrypted comes
            // here with a context that is already complete.
            const bool first = !have_context;
            const SECURITY_STATUS status = InitializeSecurityContextW(
                &credentials, first ? nullptr : &context,
                first ? const_cast<wchar_t*>(target.c_str()) : nullptr, wanted, 0, 0,
                first ? nullptr : &in_list, 0, first ? &context : nullptr, &out_list, &granted,
                nullptr);
            if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) {
                have_context = true;
            }
            // Sent before the status is examined, because a failed step can yield an alert for the
            // server as well. The token is copied so that Schannel's buffer is freed even if
            // send_raw throws.
            if (out[0].cbBuffer != 0 && out[0].pvBuffer != nullptr) {
                const std::string token(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
                FreeContextBuffer(out[0].pvBuffer);
                send_raw(token);
            }
            // Part of a record is missing. This must come before the trimming below, which would
            // drop the part already received; the next call gets the old and the new bytes
            // together.
            if (status == SEC_E_INCOMPLETE_MESSAGE) {
                receive_raw();
                refuse_other_than_tls();
                continue;
            }
            // The unused bytes are the last ones. With 500 received and 120 extra, the first 380
            // are erased; without an extra buffer everything was used. The first call was given no
            // input, so it leaves incoming alone.
            if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer != 0) {
                incoming.erase(0, incoming.size() - in[1].cbBuffer);
            } else if (!first) {
                incoming.clear();
            }
            if (status == SEC_E_OK) {
                return;
            }
            if (status != SEC_I_CONTINUE_NEEDED) {
                throw SSLError(
                    fmt::format("The TLS handshake with {} failed: {}", host, system_text(status)));
            }
            // Bytes left over may already hold the server's next message, and waiting for more
            // could then last until the deadline.
            if (incoming.empty()) {
                receive_raw();
                refuse_other_than_tls();
            }
        }
    }

    // A TLS server answers a client's hello with a handshake record or an alert; a plain
    // server's text would leave some providers waiting for a record that never ends.
    void refuse_other_than_tls() {
        constexpr char ALERT = 0x15;
        constexpr char HANDSHAKE = 0x16;
        // Reads incoming[0], so it may be called only after receive_raw, which returns with at
        // least one byte.
        if (!handshake_answered && incoming[0] != ALERT && incoming[0] != HANDSHAKE) {
            throw SSLError(fmt::format("{} does not answer in TLS", host));
        }
        handshake_answered = true;
    }

    void verify_certificate() {
        const CERT_CONTEXT* certificate = nullptr;
        if (QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) !=
                SEC_E_OK ||
            certificate == nullptr) {
            throw SSLError(fmt::format("{} sent no certificate", host));
        }
        // Held from here on, since each check below can throw.
        std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> held(
            certificate, &CertFreeCertificateContext);
        char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
        char* usages[] = {server_auth};
        CERT_CHAIN_PARA chain_para{};
        chain_para.cbSize = sizeof chain_para;
        // The chain must be valid for server authentication; a certificate issued only for other
        // uses does not pass.
        chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
        chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
        const CERT_CHAIN_CONTEXT* chain = nullptr;
        // Success here means only that a chain was built, not that it is trusted: that verdict
        // comes from the policy check below. The store that came with the certificate supplies the
        // server's intermediate certificates.
        if (!CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore,
                                     &chain_para, 0, nullptr, &chain)) {
            throw SSLError(fmt::format("The certificate of {} cannot be checked: {}", host,
                                       system_text(GetLastError())));
        }
        std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> held_chain(
            chain, &CertFreeCertificateChain);
        std::wstring name = wide(host);
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.pwszServerName = name.data();
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS result{};
        result.cbSize = sizeof result;
        // The return value tells whether the check could be made, and dwError what it found, so
        // both have to be good. The host's name is compared here through pwszServerName.
        if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result) ||
            result.dwError != 0) {
            throw SSLError(fmt::format("The certificate of {} is not trusted for that name: {}",
                                       host, system_text(result.dwError)));
        }
    }

    void send_encrypted(std::string_view data) {
        while (!data.empty()) {
            // With a maximum of 16384, 40000 bytes go out as records of 16384, 16384 and 7232.
            const std::size_t piece = std::min<std::size_t>(data.size(), sizes.cbMaximumMessage);
            std::string record(sizes.cbHeader + piece + sizes.cbTrailer, '\0');
            std::copy_n(data.data(), piece, record.data() + sizes.cbHeader);
            // EncryptMessage works in place, so header, data and trailer lie one behind the other
            // in a single string that can be sent as it is.
            SecBuffer buffers[4] = {
                {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                {static_cast<unsigned long>(piece), SECBUFFER_DATA, record.data() + sizes.cbHeader},
                {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + piece},
                {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc list{SECBUFFER_VERSION, 4, buffers};
            const SECURITY_STATUS status = EncryptMessage(&context, 0, &list, 0);
            if (status != SEC_E_OK) {
                throw SSLError(
                    fmt::format("Encrypting for {} failed: {}", host, system_text(status)));
            }
            // Takes the lengths as EncryptMessage left them, because the trailer may turn out
            // shorter than the room kept for it.
            send_raw(std::string_view(
                record.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer));
            data.remove_prefix(piece);
        }
    }

    std::string receive_decrypted() {
        for (;;) {
            // Bytes left from the last call are tried first, as they may already hold a whole
            // record.
            if (incoming.empty()) {
                receive_raw();
            }
            SecBuffer buffers[4] = {
                {static_cast<unsigned long>(incoming.size()), SECBUFFER_DATA, incoming.data()},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc list{SECBUFFER_VERSION, 4, buffers};
            const SECURITY_STATUS status = DecryptMessage(&context, &list, 0, nullptr);
            if (status == SEC_E_INCOMPLETE_MESSAGE) {
                receive_raw();
                refuse_other_than_tls();
                continue;
            }
            // The server ended the TLS session in due form; callers see the same error type as for
            // a closed socket.
            if (status == SEC_I_CONTEXT_EXPIRED) {
                throw ConnectionError(fmt::format("{} closed the TLS connection", host));
            }
            if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
                throw SSLError(
                    fmt::format("Decrypting from {} failed: {}", host, system_text(status)));
            }
            // Decryption happens in place and the buffers point into incoming, so both parts are
            // copied out before incoming is replaced.
            std::string plain;
            std::string extra;
            for (const SecBuffer& buffer : buffers) {
                if (buffer.BufferType == SECBUFFER_DATA) {
                    plain.assign(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
                } else if (buffer.BufferType == SECBUFFER_EXTRA) {
                    extra.assign(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
                }
            }
            incoming = std::move(extra);
            if (status == SEC_I_RENEGOTIATE) {
                // The server's new session tickets (TLS 1.3): the context takes them in.
                handshake();
            }
            // Records without application data, such as session tickets, give no text. The loop
            // then goes on, so the caller never gets an empty string.
            if (!plain.empty()) {
                return plain;
            }
        }
    }
};

TlsSocket::TlsSocket(const std::string& host, int port, Clock::time_point deadline,
                     StopTest stopped)
    : impl_(std::make_unique<Impl>()) {
    // These come before connect_to, whose waits and error texts use them. If it throws, impl_ is
    // destroyed and closes the socket.
    impl_->host = host;
    impl_->deadline = deadline;
    impl_->stopped = std::move(stopped);
    impl_->connect_to(port);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
TlsSocket::~TlsSocket() = default;

void TlsSocket::start_tls() {
    impl_->acquire_credentials();
    impl_->handshake();
    // Schannel was told to leave this check to us, so it must stay ahead of any data the caller
    // sends. The stream sizes exist only after the handshake.
    impl_->verify_certificate();
    const SECURITY_STATUS status =
        QueryContextAttributesW(&impl_->context, SECPKG_ATTR_STREAM_SIZES, &impl_->sizes);
    if (status != SEC_E_OK) {
        throw SSLError(fmt::format("TLS with {} failed: {}", impl_->host, system_text(status)));
    }
}

void TlsSocket::send(std::string_view data) {
    if (impl_->have_context) {
        impl_->send_encrypted(data);
    } else {
        impl_->send_raw(data);
    }
}

std::string TlsSocket::receive() {
    if (impl_->have_context) {
        return impl_->receive_decrypted();
    }
    impl_->receive_raw();
    // Hands over everything and leaves incoming empty, so no plain bytes are taken for the start
    // of the handshake.
    return std::exchange(impl_->incoming, {});
}

}  // namespace tarvel::net
