#pragma once
// Waits for names to arrive in one folder, so that a request file dropped there is seen
// at once instead of at the next poll. Where the system sends no change notices for the
// folder, a wait lasts its whole timeout, and the caller's poll is all there is.
#include <chrono>
#include <filesystem>
#include <memory>

namespace tarvel::platform {

class FolderWatch {
  public:
    // Follows the folder as far as it exists; one made later (or again) is followed from
    // the next wait.
    explicit FolderWatch(std::filesystem::path folder);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Returns once a name was made in or moved into the folder since the last wait, once
    // wake was called (before or during the wait), or after timeout. True when the
    // folder changed.
    bool wait(std::chrono::milliseconds timeout);
    // Ends the wait under way, or the next one, at once; callable from any thread.
    void wake();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarvel::platform
