#pragma once
// Error types shared by every layer. Each has a stable kind name that texts such as
// "failed: <kind>" and "(<kind>)" in log lines use.
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvel {

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    virtual std::string_view kind() const noexcept { return "Error"; }
};

#define TARVEL_DEFINE_ERROR(Name, Base)                                   \
    class Name : public Base {                                            \
      public:                                                             \
        using Base::Base;                                                 \
        std::string_view kind() const noexcept override { return #Name; } \
    }

// Refusals an administrator reads: the text is shown unchanged.
TARVEL_DEFINE_ERROR(ValueError, Error);
// A failure of the operating system (file, process, account).
TARVEL_DEFINE_ERROR(OSError, Error);
// A storage lock that could not be taken in time.
TARVEL_DEFINE_ERROR(LockTimeout, Error);
// A JSON text that does not parse.
TARVEL_DEFINE_ERROR(JSONDecodeError, ValueError);

// The kind name of any exception: the tarvel kind, or "Exception" for foreign ones.
std::string error_kind(const std::exception& e);

}  // namespace tarvel
