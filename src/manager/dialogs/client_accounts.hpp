#pragma once
// Adding and renaming clients from the window: the prompts, then the registry and the
// service manager, the same operations as the command line's --add-client and
// --rename-client. Refusals appear in error boxes with the registry's own texts.
#include <QString>

#include <filesystem>
#include <optional>
#include <string>

#include "core/clients/account_registry.hpp"
#include "core/clients/service_control.hpp"
#include "manager/dialogs/folder_chooser.hpp"

class QWidget;

namespace tarvel::manager {

// Asks for the name and the upload base folder, registers the client in the language
// given and registers its service (through the control, whose program it runs) without
// starting it. The new client once it is in
// the registry, also when its service could not be registered (after the error box);
// none when a prompt was cancelled or the registry refused.
std::optional<core::ClientRecord> add_client(QWidget* parent,
                                             const std::filesystem::path& legacy_root,
                                             const std::string& language,
                                             const core::ServiceControl& control,
                                             const FolderChooser& choose = choose_folder);

// Asks for the new name and renames the client and its service's display name. True
// when the registry took the name.
bool rename_client(QWidget* parent, const core::ClientRecord& client,
                   const core::ServiceControl& control);

}  // namespace tarvel::manager
