#include "lib/base/error.h"

#include <cctype>
#include <cerrno>
#include <system_error>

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
  static const Error err = Error::Sentinel("file does not exist");
  return err;
}

const Error& ErrExist() {
  static const Error err = Error::Sentinel("file already exists");
  return err;
}

namespace {
std::string SystemText(int errnum) {
  std::string text = std::generic_category().message(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}
Error WithIdentity(std::string text, int errnum) {
  if (errnum == ENOENT) return Error::Wrap(std::move(text), ErrNotExist());
  if (errnum == EEXIST) return Error::Wrap(std::move(text), ErrExist());
  return Error(std::move(text));
}
}  // namespace

Error SysError(int errnum) { return WithIdentity(SystemText(errnum), errnum); }

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return WithIdentity(fmt::format("{} {}: {}", op, path, SystemText(errnum)), errnum);
}

}  // namespace dz
