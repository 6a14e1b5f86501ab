/*
 * Carries out adding and renaming a client: prompts first, then the registry, then the service
 * manager. A cancelled prompt ends the operation before anything is changed. The registry decides
 * the result, so an error from the service control is shown but not undone and not reported to the
 * caller as a failure.
 */
#include "manager/dialogs/client_accounts.hpp"

#include "core/clients/service_control.hpp"
#include "manager/dialogs/message_dialogs.hpp"
#include "manager/dialogs/name_prompt.hpp"

namespace tarvel::manager {

namespace {

const QString TITLE = QStringLiteral("Tarvel Server");

void show_failure(QWidget* parent, const std::exception& e) {
    showerror(TITLE, QString::fromUtf8(e.what()), parent);
}

}  // namespace

std::optional<core::ClientRecord> add_client(QWidget* parent,
                                             const std::filesystem::path& legacy_root,
                                             const std::string& language,
                                             const core::ServiceControl& control,
                                             const FolderChooser& choose) {
    const std::optional<QString> name = ask_name(
        parent, QStringLiteral("Client toevoegen / Add client"),
        QStringLiteral("Geef deze client de herkenbare naam van de klant of het archief."));
    if (!name) {
        return std::nullopt;
    }
    // The chooser is given the parent of the legacy root; an empty answer counts as cancelled, and
    // nothing has been registered by then.
    const QString root =
        choose(parent, QStringLiteral("Choose the upload base folder for ") + *name,
               QString::fromStdString(legacy_root.parent_path().string()), false);
    if (root.isEmpty()) {
        return std::nullopt;
    }
    core::ClientRecord added;
    try {
        // An empty language falls back to "en".
        added = core::AccountRegistry().add(name->toStdString(), root.toStdString(), legacy_root,
                                            language.empty() ? "en" : language);
    } catch (const std::exception& e) {
        show_failure(parent, e);
        return std::nullopt;
    }
    // In a try block of its own because the client is already in the registry: the caller must get
    // the record even when installing the service throws.
    try {
        control.install(core::ClientId(added.id), false);
    } catch (const std::exception& e) {
        show_failure(parent, e);
    }
    return added;
}

bool rename_client(QWidget* parent, const core::ClientRecord& client,
                   const core::ServiceControl& control) {
    const std::optional<QString> name =
        ask_name(parent, QStringLiteral("Klantnaam wijzigen / Rename client"),
                 QStringLiteral("Deze naam verschijnt ook in het overzicht van systeemservices."),
                 QString::fromStdString(client.name));
    if (!name) {
        return false;
    }
    try {
        core::AccountRegistry().rename(client.id, name->toStdString());
    } catch (const std::exception& e) {
        show_failure(parent, e);
        return false;
    }
    // The new name already stands in the registry here, so a failure shows a box and the result
    // remains true.
    try {
        control.refresh_display_name(core::ClientId(client.id));
    } catch (const std::exception& e) {
        show_failure(parent, e);
    }
    return true;
}

}  // namespace tarvel::manager
