// The client registry accounts.json: any content gives the client list or one of the
// registry's refusals, never a crash or a foreign exception.
#include "common/error.hpp"
#include "core/clients/account_registry.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)tarvel::fuzz::scratch();
    const tarvel::core::AccountRegistry registry;
    tarvel::fuzz::write_input(registry.path(), tarvel::fuzz::as_text(data, size));
    try {
        for (const auto& client : registry.accounts()) {
            (void)registry.find(client.id);
        }
    } catch (const tarvel::Error&) {
    }
    return 0;
}
