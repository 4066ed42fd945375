// libnss_dzanycase.so: a name service that, like winbind or SSSD set to
// ignore case, finds the account "alice" (uid 1000) under any letter case of
// its name. Loaded by nss_wrapper (NSS_WRAPPER_MODULE_SO_PATH, prefix
// "dzanycase") in the PAM tests.

#include <errno.h>
#include <nss.h>
#include <pwd.h>
#include <strings.h>

#include <cstring>

namespace {

// Copies `text` into the caller's buffer; nullptr when it does not fit.
char* Place(const char* text, char*& buf, size_t& left) {
  size_t n = std::strlen(text) + 1;
  if (n > left) return nullptr;
  std::memcpy(buf, text, n);
  char* at = buf;
  buf += n;
  left -= n;
  return at;
}

}  // namespace

extern "C" enum nss_status _nss_dzanycase_getpwnam_r(const char* name, passwd* pw, char* buf,
                                                     size_t len, int* errnop) {
  if (::strcasecmp(name, "alice") != 0) return NSS_STATUS_NOTFOUND;
  pw->pw_name = Place("alice", buf, len);
  pw->pw_passwd = Place("x", buf, len);
  pw->pw_gecos = Place("Alice", buf, len);
  pw->pw_dir = Place("/home/alice", buf, len);
  pw->pw_shell = Place("/bin/sh", buf, len);
  if (!pw->pw_name || !pw->pw_passwd || !pw->pw_gecos || !pw->pw_dir || !pw->pw_shell) {
    *errnop = ERANGE;
    return NSS_STATUS_TRYAGAIN;
  }
  pw->pw_uid = 1000;
  pw->pw_gid = 1000;
  return NSS_STATUS_SUCCESS;
}
