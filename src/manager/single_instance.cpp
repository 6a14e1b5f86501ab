/*
 * Lets a later start find a running instance through a local socket and ask it to come forward.
 * Both sides must use the same name: signal_running_instance connects as a client, while
 * ShowChannel listens and calls its callback when the word arrives. Probe before constructing a
 * ShowChannel, because its constructor removes a socket that blocks the name.
 */
#include "manager/single_instance.hpp"

#include <QLocalSocket>

#include <cstdlib>

#include "common/log.hpp"
#include "platforms/base/process.hpp"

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

}  // namespace

QString show_channel_name() {
    QString name = QStringLiteral("BrovikTarvelServerManager.Show-%1-%2")
                       .arg(platform::process_user_id())
                       .arg(session());
    // A socket name is a file name: no separators.
    return name.replace(QLatin1Char('/'), QLatin1Char('_'));
}

bool signal_running_instance(const QString& name, bool show) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(CONNECT_TIMEOUT_MS)) {
        return false;
    }
    // Without show, the connection itself is the whole probe and no callback runs at the other
    // end.
    if (show) {
        socket.write(SHOW);
        socket.flush();
        // Waits here because the socket is destroyed on return, without relying on an event loop
        // to send the bytes.
        socket.waitForBytesWritten(CONNECT_TIMEOUT_MS);
    }
    socket.disconnectFromServer();
    return true;
}

ShowChannel::ShowChannel(const QString& name, std::function<void()> on_show, QObject* parent)
    : QObject(parent), on_show_(std::move(on_show)) {
    // Must precede listen, which creates the socket with these access rights.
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
        // One signal may stand for several waiting connections, so the queue is drained.
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (socket->readAll().contains(SHOW)) {
                    on_show_();
                }
            });
        }
    });
}

}  // namespace tarvel::manager
