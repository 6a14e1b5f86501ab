#pragma once
// The client that the soak and the power-cut run feed: an upload root with the watched
// folder FTPS/Out/Docs, a data folder with its settings and a mapped import source,
// signed in to the reference backend, with documents (".pdf") and their companions
// (".dx_") allowed.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "document_flow.hpp"
#include "support/standin.hpp"

namespace tarvel::bench {

class FlowClient {
  public:
    // Writes data/"user.ini", which TARVEL_CLIENT_ID and PROGRAMDATA must name.
    FlowClient(const std::filesystem::path& base, const std::filesystem::path& data,
               const std::filesystem::path& import_source, test::Standin& standin,
               const std::string& token);

    const std::filesystem::path& data() const { return data_; }
    const Places& places() const { return places_; }
    // Where a round of documents arrives: the watched folder or the import source, each
    // half the time.
    const std::filesystem::path& arrival_folder(std::mt19937_64& random) const;
    void request_upload() const;
    // Files the backend has stored and answered for, whatever became of the answer.
    std::size_t committed_uploads() const;
    // Asks for a cycle every 3 s until no file of the flow waits in a watched, import or
    // staging folder, the limit passes or stop() holds.
    void settle(const DocumentFlow& flow, std::chrono::seconds limit,
                const std::function<bool()>& stop) const;

  private:
    std::filesystem::path base_;
    std::filesystem::path data_;
    std::filesystem::path drop_;
    std::filesystem::path import_source_;
    std::filesystem::path staging_;
    test::Standin& standin_;
    Places places_;
};

}  // namespace tarvel::bench
