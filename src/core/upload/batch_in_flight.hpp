#pragma once
// The batch whose request is out, noted in the staging folder so that recovery after a
// crash knows which staged files the crash may be owed to. A file that crashes the
// engine while it is read and sent must not crash it for ever, so the files of a request
// cut short while being sent count the crash as a failed attempt; the other files left in
// staging were never part of it, and once the whole request has gone out the archive may
// hold its files, so none of them counts it either.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::core {

// Hidden, as no staged file is, in the staging folder itself.
inline constexpr std::string_view BATCH_IN_FLIGHT_NAME = ".batch-in-flight";

class BatchInFlight {
  public:
    explicit BatchInFlight(std::filesystem::path staging);

    // Notes the batch's staged files, forced to disk, before its request goes out. A
    // mark that cannot be written is logged; the batch goes all the same.
    void mark(const std::vector<std::filesystem::path>& files);
    // Notes that the whole request has gone out. Never throws.
    void mark_sent();
    // The batch is answered or given up. Never throws.
    void clear();
    // The staged files of a batch whose request a crash cut short while it was being
    // sent; empty when there is none or the mark cannot be read.
    std::set<std::filesystem::path> interrupted() const;

  private:
    void write(bool sent, bool durable);

    std::filesystem::path staging_;
    std::vector<std::string> files_;
};

}  // namespace tarvel::core
