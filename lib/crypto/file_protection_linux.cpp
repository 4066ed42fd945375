// File protection on Linux: fscrypt's encryption attribute and POSIX ACLs.

#include <acl/libacl.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "lib/crypto/crypto_log.h"
#include "lib/crypto/file_protection.h"

namespace dz::crypto {
namespace {

struct Trustee {
  acl_tag_t tag;  // ACL_USER or ACL_GROUP
  id_t id;
};

// The account or group of that name; nullopt when there is none (errno 0),
// or on a lookup failure (errno set).
std::optional<Trustee> LookupTrustee(const std::string& name, int* err) {
  *err = 0;
  std::vector<char> scratch(16384);
  passwd pw{};
  passwd* pw_found = nullptr;
  int rc = getpwnam_r(name.c_str(), &pw, scratch.data(), scratch.size(), &pw_found);
  if (pw_found != nullptr) return Trustee{ACL_USER, pw.pw_uid};
  if (rc != 0 && rc != ENOENT && rc != ESRCH) {
    *err = rc;
    return std::nullopt;
  }
  group gr{};
  group* gr_found = nullptr;
  rc = getgrnam_r(name.c_str(), &gr, scratch.data(), scratch.size(), &gr_found);
  if (gr_found != nullptr) return Trustee{ACL_GROUP, gr.gr_gid};
  if (rc != 0 && rc != ENOENT && rc != ESRCH) *err = rc;
  return std::nullopt;
}

class Acl {
 public:
  explicit Acl(acl_t acl) : acl_(acl) {}
  ~Acl() {
    if (acl_ != nullptr) acl_free(acl_);
  }
  Acl(const Acl&) = delete;
  Acl& operator=(const Acl&) = delete;
  acl_t& get() { return acl_; }
  void reset(acl_t acl) {
    if (acl_ != nullptr) acl_free(acl_);
    acl_ = acl;
  }
  explicit operator bool() const { return acl_ != nullptr; }

 private:
  acl_t acl_;
};

// The entry for `who`, created when the list has none.
acl_entry_t FindOrAdd(acl_t* acl, const Trustee& who) {
  acl_entry_t entry;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(*acl, id, &entry) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0 || tag != who.tag) continue;
    auto* qualifier = static_cast<id_t*>(acl_get_qualifier(entry));
    bool same = qualifier != nullptr && *qualifier == who.id;
    acl_free(qualifier);
    if (same) return entry;
  }
  if (acl_create_entry(acl, &entry) != 0) return nullptr;
  if (acl_set_tag_type(entry, who.tag) != 0 || acl_set_qualifier(entry, &who.id) != 0) {
    return nullptr;
  }
  acl_permset_t perms;
  if (acl_get_permset(entry, &perms) != 0 || acl_clear_perms(perms) != 0) return nullptr;
  return entry;
}

// Grants `rights` on top of what the entry already allows, as a Windows
// GRANT_ACCESS entry merges with existing rights.
bool Grant(acl_entry_t entry, uint32_t rights) {
  acl_permset_t perms;
  if (acl_get_permset(entry, &perms) != 0) return false;
  if ((rights & kAccessRead) && acl_add_perm(perms, ACL_READ) != 0) return false;
  if ((rights & kAccessWrite) && acl_add_perm(perms, ACL_WRITE) != 0) return false;
  if ((rights & kAccessExecute) && acl_add_perm(perms, ACL_EXECUTE) != 0) return false;
  return acl_set_permset(entry, perms) == 0;
}

struct Resolved {
  Trustee who;
  uint32_t rights;
};

// The owner, owning-group and other entries of the access list of `path`,
// without named entries or mask. (The mode's group bits are the mask once a
// file has named entries, so the list is the source, not the mode.)
acl_t BaseEntries(const std::string& path) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return nullptr;
  acl_entry_t entry;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &entry) == 1;) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) == 0 &&
        (tag == ACL_USER || tag == ACL_GROUP || tag == ACL_MASK)) {
      acl_delete_entry(acl, entry);
      id = ACL_FIRST_ENTRY;  // deleting invalidates the walk
      continue;
    }
    id = ACL_NEXT_ENTRY;
  }
  return acl;
}

// Writes one list (access or default) of `path`. Returns 0 or errno; `op`
// names the failing step.
int WriteList(const std::string& path, acl_type_t type, bool replace,
              const std::vector<Resolved>& entries, const char** op) {
  *op = "acl_get_file";
  Acl acl(replace ? BaseEntries(path) : acl_get_file(path.c_str(), type));
  if (!acl) return errno;
  // A folder without a default list gets the base entries first: a default
  // list must hold the owner, group and other entries.
  if (type == ACL_TYPE_DEFAULT && acl_entries(acl.get()) == 0) {
    acl.reset(BaseEntries(path));
    if (!acl) return errno;
  }
  *op = "acl_create_entry";
  for (const Resolved& e : entries) {
    acl_entry_t entry = FindOrAdd(&acl.get(), e.who);
    if (entry == nullptr || !Grant(entry, e.rights)) return errno != 0 ? errno : EINVAL;
  }
  *op = "acl_calc_mask";
  if (acl_calc_mask(&acl.get()) != 0) return errno;
  *op = "acl_set_file";
  if (acl_set_file(path.c_str(), type, acl.get()) != 0) return errno;
  return 0;
}

// Applies `entries`; returns 0 or errno and, on failure, the error.
int Apply(const std::string& path, bool replace, std::span<const AccessEntry> entries,
          Error* failure) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    int err = errno;
    *failure = PathError("stat", path, err);
    return err;
  }
  std::vector<Resolved> access, inheritable;
  for (const AccessEntry& e : entries) {
    int err = 0;
    auto who = LookupTrustee(e.trustee, &err);
    if (err != 0) {
      *failure = Errorf("lookup account '{}': {}", e.trustee, SysError(err));
      return err;
    }
    if (!who) {
      LOG_WARNING(Log(), "account '{}' does not exist on this system, access entry skipped",
                  e.trustee);
      continue;
    }
    access.push_back({*who, e.rights});
    if (e.inheritable) inheritable.push_back({*who, e.rights});
  }
  if (access.empty() && !replace) return 0;

  const char* op = "";
  if (int err = WriteList(path, ACL_TYPE_ACCESS, replace, access, &op); err != 0) {
    *failure = PathError(op, path, err);
    return err;
  }
  if (S_ISDIR(st.st_mode) && !inheritable.empty()) {
    if (int err = WriteList(path, ACL_TYPE_DEFAULT, false, inheritable, &op); err != 0) {
      *failure = PathError(op, path, err);
      return err;
    }
  }
  return 0;
}

}  // namespace

Result<bool> IsEncrypted(const std::string& path) {
  struct statx stx {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &stx) != 0) {
    return Fail(PathError("statx", path, errno));
  }
  return (stx.stx_attributes & STATX_ATTR_ENCRYPTED) != 0;
}

Status ApplyACL(const std::string& path, bool replace, bool /*inherit*/,
                std::span<const AccessEntry> entries) {
  Error failure("");
  if (Apply(path, replace, entries, &failure) != 0) return Fail(failure);
  return Ok();
}

Status AddCert(const std::string& path, const std::string& account) {
  int err = 0;
  auto who = LookupTrustee(account, &err);
  if (err != 0) {
    Error cause = SysError(err);
    return Fail(Wrapf(cause, "Unable to find cert for '{}' ({})", account, cause));
  }
  if (!who) {
    LOG_WARNING(Log(), "account '{}' does not exist on this system, AddCert skipped", account);
    return Ok();
  }
  const AccessEntry entry{account, kAccessRead | kAccessWrite, false};
  Error failure("");
  if (int code = Apply(path, false, {&entry, 1}, &failure); code != 0) {
    return Fail(Wrapf(failure, "Add cert failed({}, {})", code, failure));
  }
  return Ok();
}

}  // namespace dz::crypto
