#pragma once
// A file descriptor with one owner, closed when the owner goes.
namespace tarvel::platform {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes the descriptor held and takes the new one.
    void reset(int fd = -1);
    // Hands the descriptor to the caller, who closes it (and sees what close reports).
    int release();

  private:
    int fd_ = -1;
};

}  // namespace tarvel::platform
