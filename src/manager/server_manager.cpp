#include "manager/server_manager.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "core/runtime/constants.hpp"
#include "manager/dialogs/message_dialogs.hpp"
#include "manager/theme.hpp"

namespace tarvel::manager {

ServerManager::ServerManager(bool start_hidden, QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("ServerManager"));
    setWindowTitle(QStringLiteral("Tarvel Server"));
    auto* column = new QWidget(this);
    column->setObjectName(QStringLiteral("column"));
    auto* layout = new QVBoxLayout(column);
    auto* name = new QLabel(QStringLiteral("Tarvel Server"), column);
    name->setFont(ui_font(16, true));
    layout->addWidget(name);
    auto* version =
        new QLabel(QStringLiteral("Version %1")
                       .arg(QString::fromLatin1(core::VERSION.data(), core::VERSION.size())),
                   column);
    version->setProperty("tone", "muted");
    version->setFont(ui_font(9));
    layout->addWidget(version);
    layout->addStretch(1);
    setCentralWidget(column);
    set_main_window(this);
    resize(800, 520);
    if (!start_hidden) {
        show();
    }
}

}  // namespace tarvel::manager
