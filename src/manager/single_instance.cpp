#include "manager/single_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <QLocalSocket>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/log.hpp"

namespace tarvel::manager {

namespace {

constexpr int CONNECT_TIMEOUT_MS = 1000;
constexpr const char* SHOW = "show";

// An empty variable counts as unset; with neither set, the channel name simply ends in a dash.
QString session() {
    for (const char* name : {"XDG_SESSION_ID", "DISPLAY"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            return QString::fromLocal8Bit(value);
        }
    }
    return {};
}

// A folder of the temporary folder that only this user may enter: made if absent, and
// refused when another account made it, or made it a link or open to others.
std::optional<QString> private_temporary_folder() {
    const char* tmp = std::getenv("TMPDIR");
    const QString folder = QStringLiteral("%1/brovik-tarvel-manager-%2")
                               .arg(tmp != nullptr && *tmp != '\0' ? QString::fromLocal8Bit(tmp)
                                                                   : QStringLiteral("/tmp"))
                               .arg(::geteuid());
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        log::warning("The folder {} cannot be made: {}", folder.toStdString(),
                     std::strerror(errno));
        return std::nullopt;
    }
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        log::warning(
            "The folder {} belongs to another account or is open to others: a second "
            "start cannot find this Server Manager",
            folder.toStdString());
        return std::nullopt;
    }
    return folder;
}

bool same_user(const QLocalSocket& socket) {
    struct ucred peer {};
    socklen_t size = sizeof peer;
    return ::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                        &size) == 0 &&
           peer.uid == ::geteuid();
}

}  // namespace

QString show_channel_name() {
    std::optional<QString> folder;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
        folder = QString::fromLocal8Bit(runtime);
    } else {
        folder = private_temporary_folder();
    }
    if (!folder) {
        return {};
    }
    QString name = QStringLiteral("BrovikTarvelServerManager.Show-") + session();
    // A socket name is a file name: no separators.
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return *folder + QLatin1Char('/') + name;
}

bool signal_running_instance(const QString& name, bool show) {
    if (name.isEmpty()) {
        return false;
    }
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(CONNECT_TIMEOUT_MS)) {
        return false;
    }
    if (!same_user(socket)) {
        log::warning("{} is held by another account: this start goes on", name.toStdString());
        return false;
    }
    if (show) {
        socket.write(SHOW);
        socket.flush();
        socket.waitForBytesWritten(CONNECT_TIMEOUT_MS);
    }
    socket.disconnectFromServer();
    return true;
}

ShowChannel::ShowChannel(const QString& name, std::function<void()> on_show, QObject* parent)
    : QObject(parent), on_show_(std::move(on_show)) {
    if (name.isEmpty()) {
        return;
    }
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(name)) {
        // The socket file of an instance that died stays behind.
        QLocalServer::removeServer(name);
        if (!server_.listen(name)) {
            log::warning("Show requests cannot be received: {}",
                         server_.errorString().toStdString());
        }
    }
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            if (!same_user(*socket)) {
                socket->disconnectFromServer();
                continue;
            }
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (socket->readAll().contains(SHOW)) {
                    on_show_();
                }
            });
        }
    });
}

}  // namespace tarvel::manager
