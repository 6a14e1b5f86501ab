// The folder catalogue: the text the download host publishes, and the stored list
// upload-folders.json or the import journal beside it (the first byte chooses), as the
// folder update and the cleanup read them. Any content gives folders or a ValueError.
#include <filesystem>
#include <memory>

#include "common/error.hpp"
#include "core/runtime/config.hpp"
#include "core/upload/folder_importer.hpp"
#include "core/upload/upload_folders.hpp"
#include "fuzz_support.hpp"

namespace {

struct Client {
    Client() {
        const auto& root = tarvel::fuzz::scratch();
        config = std::make_unique<tarvel::core::ConfigFact>(tarvel::core::TranslateFn{}, nullptr,
                                                            root / "client");
        config->set("DIRECTORIES", "base_dir", (root / "Brovik").string());
        folders = std::make_unique<tarvel::core::UploadFolders>(*config);
    }
    std::unique_ptr<tarvel::core::ConfigFact> config;
    std::unique_ptr<tarvel::core::UploadFolders> folders;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Client client;
    if (size < 1) {
        return 0;
    }
    const auto text = tarvel::fuzz::as_text(data + 1, size - 1);
    try {
        for (const auto& folder : tarvel::core::parse_catalog(text)) {
            (void)client.folders->checked(folder);
        }
    } catch (const tarvel::Error&) {
    }
    const auto& state = client.folders->state_file();
    const auto journal = state.parent_path() / tarvel::core::IMPORT_JOURNAL_NAME;
    const bool state_given = data[0] % 2 == 0;
    std::filesystem::remove(state_given ? journal : state);
    tarvel::fuzz::write_input(state_given ? state : journal, text);
    try {
        (void)client.folders->protected_folders();
    } catch (const tarvel::Error&) {
    }
    return 0;
}
