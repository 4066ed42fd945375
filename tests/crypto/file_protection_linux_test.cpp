/*
 * Checks that ApplyACL and AddCert change the POSIX access lists of real files, by reading each
 * list back through libacl and comparing its short text. Every test gets a fresh file of mode
 * 0640, whose plain list is "u::rw-,g::r--,o::---". The accounts "daemon" and "bin" and the group
 * "users" must exist on the machine.
 */
#include "lib/crypto/file_protection.h"

#include <acl/libacl.h>
#include <sys/acl.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/crypto/log_capture.h"
#include "tests/support/temp_dir.h"

namespace dz::crypto {
namespace {

using ::testing::HasSubstr;

// The list in short text form ("u::rw-,u:daemon:rw-,g::r--,m::rw-,o::r--").
std::string AclText(const std::string& path, acl_type_t type = ACL_TYPE_ACCESS) {
  acl_t acl = acl_get_file(path.c_str(), type);
  if (acl == nullptr) return "<error>";
  char* text = acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE);
  // Copies the text before acl_free releases it. A failed call yields "<error>", which matches no
  // expected list.
  std::string out = text != nullptr ? text : "<error>";
  acl_free(text);
  acl_free(acl);
  return out;
}

class FileProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.Sub("verifier.db");
    testing::WriteText(file_, "data");
    // Sets the mode outright, because the umask would otherwise shape the owner, group and other
    // entries the tests compare.
    std::filesystem::permissions(file_, std::filesystem::perms(0640));
    // Some file systems keep no access lists; there the tests are skipped instead of failing.
    acl_t probe = acl_get_file(file_.c_str(), ACL_TYPE_ACCESS);
    if (probe == nullptr) GTEST_SKIP() << "no POSIX ACLs on " << dir_.path();
    acl_free(probe);
  }
  testing::TempDir dir_;
  std::string file_;
};

TEST_F(FileProtection, MergeKeepsExistingEntriesAndAddsNewOnes) {
  AccessEntry daemon{"daemon", kAccessRead | kAccessWrite};
  ASSERT_TRUE(ApplyACL(file_, false, true, {&daemon, 1}));
  AccessEntry bin{"bin", kAccessRead};
  ASSERT_TRUE(ApplyACL(file_, false, true, {&bin, 1}));
  // The mask "m::" is the union of the named entries and the owning group: rw-, r-- and r-- give
  // rw-.
  EXPECT_EQ(AclText(file_), "u::rw-,u:daemon:rw-,u:bin:r--,g::r--,m::rw-,o::---");

  // Granting again adds to the rights already there.
  AccessEntry bin_write{"bin", kAccessWrite};
  ASSERT_TRUE(ApplyACL(file_, false, true, {&bin_write, 1}));
  EXPECT_THAT(AclText(file_), HasSubstr("u:bin:rw-"));

  // Replace keeps only the new named entries (owner, group, other stay).
  ASSERT_TRUE(ApplyACL(file_, true, false, {&bin, 1}));
  // The mask is worked out anew and shrinks to r--, as no entry under it may write any more.
  EXPECT_EQ(AclText(file_), "u::rw-,u:bin:r--,g::r--,m::r--,o::---");
}

TEST_F(FileProtection, AGroupNameGivesAGroupEntry) {
  AccessEntry users{"users", kAccessRead};  // a group, not an account
  ASSERT_TRUE(ApplyACL(file_, false, true, {&users, 1}));
  EXPECT_EQ(AclText(file_), "u::rw-,g::r--,g:users:r--,m::r--,o::---");
}

TEST_F(FileProtection, UnknownAccountIsLoggedAndSkipped) {
  LogCapture log;
  AccessEntry ghost{"duzezaverorur-missing", kAccessRead | kAccessWrite};
  // An unknown name is no failure: the call succeeds and the list stays as it was, without even a
  // mask.
  ASSERT_TRUE(ApplyACL(file_, false, true, {&ghost, 1}));
  EXPECT_EQ(AclText(file_), "u::rw-,g::r--,o::---");
  ASSERT_TRUE(AddCert(file_, "duzezaverorur-missing"));
  EXPECT_EQ(AclText(file_), "u::rw-,g::r--,o::---");
  EXPECT_THAT(log.Text(), HasSubstr("duzezaverorur-missing"));
}

TEST_F(FileProtection, AddCertGrantsReadAndWrite) {
  ASSERT_TRUE(AddCert(file_, "daemon"));
  EXPECT_THAT(AclText(file_), HasSubstr("u:daemon:rw-"));
  auto missing = AddCert(dir_.Sub("nope"), "daemon");
  ASSERT_FALSE(missing);
  // The 2 in the message is ENOENT, the code for a missing file.
  EXPECT_THAT(missing.error().message(), HasSubstr("Add cert failed(2, stat "));
}

TEST_F(FileProtection, InheritableEntriesReachAFoldersDefaultList) {
  std::string folder = dir_.Sub("data");
  std::filesystem::create_directory(folder);
  // The last value marks the entry as inheritable, so it must go into the folder's default list as
  // well as its own.
  AccessEntry daemon{"daemon", kAccessRead | kAccessWrite, true};
  ASSERT_TRUE(ApplyACL(folder, false, true, {&daemon, 1}));
  EXPECT_THAT(AclText(folder), HasSubstr("u:daemon:rw-"));
  EXPECT_THAT(AclText(folder, ACL_TYPE_DEFAULT), HasSubstr("u:daemon:rw-"));
  // The child is made after the grant and gets its entry from the folder's default list, with no
  // ApplyACL call of its own.
  testing::WriteText(folder + "/child", "x");
  EXPECT_THAT(AclText(folder + "/child"), HasSubstr("u:daemon:rw-"));
}

}  // namespace
}  // namespace dz::crypto
