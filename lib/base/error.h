// Errors as values.
//
// An Error carries a message and, optionally, the error it wraps (its cause).
// Well-known errors ("user not found", "service aborted", ...) are created once
// with Error::Sentinel and compared by identity with Is(), which looks through
// the whole cause chain, so wrapping keeps them recognisable:
//
//   const Error& ErrUserNotFound();            // declared by the owning package
//   Error e = Wrapf(ErrUserNotFound(), "lookup failed ({})", ErrUserNotFound());
//   Is(e, ErrUserNotFound())  -> true
//
// Functions return Result<T> (std::expected<T, Error>); Status is Result<void>.
//
// Thread safety: Error is immutable and cheap to copy; share it freely.

#ifndef DZ_BASE_ERROR_H_
#define DZ_BASE_ERROR_H_

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace dz {

class Error {
 public:
  // A plain error with no identity of its own and no cause.
  explicit Error(std::string message);

  // A well-known error: every copy shares one identity that Is() recognises.
  static Error Sentinel(std::string message);

  // An error whose text is `message` and whose cause is `cause`.
  static Error Wrap(std::string message, Error cause);

  const std::string& message() const { return node_->message; }

  // The wrapped error, or nullptr.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error or any error in its cause chain is `target`.
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// `return Fail(err);` from any function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

inline Status Ok() { return {}; }

// Errorf("format {}", args...): a new error with a formatted message.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wrapf(cause, "Failed to open file '{}' ({})", path, cause): the formatted text,
// with `cause` attached so that Is() still finds it.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

// Well-known: the file or folder does not exist. Errors made by SysError and
// PathError from ENOENT carry it as their cause.
const Error& ErrNotExist();
// Well-known: the file already exists (EEXIST), for exclusive creation.
const Error& ErrExist();

// An operating-system error from an errno value, with the system's text in
// lower case ("no such file or directory").
Error SysError(int errnum);

// "<op> <path>: <system text>", the form file operations report failures in.
Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace dz

// An Error prints as its message (the "%v" of the message templates).
template <>
struct fmt::formatter<dz::Error> : fmt::formatter<std::string_view> {
  auto format(const dz::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

#endif  // DZ_BASE_ERROR_H_
