/*
 * Builds immutable, shared error nodes and the cause chains that Is() walks. Identity is the
 * node's address: copies of an error match each other, while two errors made separately with the
 * same text do not. System errors take their text from the platform half and, for missing or
 * existing files, a sentinel as their cause.
 */
#include "lib/base/error.h"

#include "lib/base/error_platform.h"

namespace dz {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error Error::Sentinel(std::string message) { return Error(std::move(message)); }

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::make_shared<const Error>(std::move(cause))}));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

const Error& ErrNotExist() {
  // One node for the whole process, built on the first call, so it is ready even during static
  // initialisation.
  static const Error err = Error::Sentinel("file does not exist");
  return err;
}

const Error& ErrExist() {
  static const Error err = Error::Sentinel("file already exists");
  return err;
}

namespace {
Error WithIdentity(std::string text, int errnum) {
  if (IsNotExistCode(errnum)) return Error::Wrap(std::move(text), ErrNotExist());
  if (IsExistCode(errnum)) return Error::Wrap(std::move(text), ErrExist());
  return Error(std::move(text));
}
}  // namespace

Error SysError(int errnum) { return WithIdentity(SystemText(errnum), errnum); }

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return WithIdentity(fmt::format("{} {}: {}", op, path, SystemText(errnum)), errnum);
}

}  // namespace dz
