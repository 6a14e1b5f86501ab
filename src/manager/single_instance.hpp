#pragma once
// One Server Manager per desktop session: the running one listens on a local socket in
// the user's own runtime folder, and a later start asks it to show its window. Only a
// peer of the same user counts, on either side.
#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>

namespace tarvel::manager {

// The socket's path: "BrovikTarvelServerManager.Show-<session>" (the session being
// $XDG_SESSION_ID, else $DISPLAY) in $XDG_RUNTIME_DIR, else in a folder
// "brovik-tarvel-manager-<uid>" of the temporary folder that only the user may enter.
// Empty when no such folder can be had: each start is then on its own.
QString show_channel_name();

// True when a Server Manager of the same user already listens on the name; with
// `show`, it is asked to come to the front.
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
