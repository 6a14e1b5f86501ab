#pragma once
// One Server Manager per desktop session: the running one listens on a local socket
// named for the user and the session, and a later start asks it to show its window.
#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>

namespace tarvel::manager {

// "BrovikTarvelServerManager.Show-<uid>-<session>", the session being $XDG_SESSION_ID,
// else $DISPLAY.
QString show_channel_name();

// True when a Server Manager already listens on the name; with `show`, it is asked to
// come to the front.
bool signal_running_instance(const QString& name, bool show);

class ShowChannel : public QObject {
  public:
    // Listens on the name, taking it over from an instance that died; every "show"
    // received calls on_show on the UI thread.
    ShowChannel(const QString& name, std::function<void()> on_show, QObject* parent = nullptr);

    bool listening() const { return server_.isListening(); }

  private:
    QLocalServer server_;
    std::function<void()> on_show_;
};

}  // namespace tarvel::manager
