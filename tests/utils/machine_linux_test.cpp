/*
 * Reads the machine GUID and the custom UUID prefix from files under a temporary root that
 * DZ_SYSTEM_ROOT points to, so the host's own /etc is not consulted. Each test writes the files it
 * needs and reads the result back, including the expansion of %NAME% references inside the prefix.
 */
#include "lib/utils/machine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace dz::utils {
namespace {

using dz::testing::ScopedEnv;
using dz::testing::TempDir;
using dz::testing::WriteText;

class MachineTest : public ::testing::Test {
 protected:
  void SetPrefix(const std::string& value) {
    WriteText(root_.path() / "etc/Brevane/VuzuViruvoviZerizAvazud/CustomUUIDPrefix", value);
  }
  TempDir root_;
  // Declared after root_ because it is initialized from its path; in reverse order, the variable
  // is restored before the folder goes.
  ScopedEnv env_{"DZ_SYSTEM_ROOT", root_.path().string()};
};

TEST_F(MachineTest, MachineGuidFromMachineId) {
  EXPECT_FALSE(GetMachineGuid());
  WriteText(root_.path() / "etc/machine-id", "0123456789ABCDEF0123456789abcdef\n");
  // The 32 hex digits are put in lower case and split 8-4-4-4-12, and the line end is dropped.
  EXPECT_EQ(GetMachineGuid().value(), "01234567-89ab-cdef-0123-456789abcdef");
  WriteText(root_.path() / "etc/machine-id", "short\n");
  EXPECT_FALSE(GetMachineGuid());
}

TEST_F(MachineTest, CustomPrefixCases) {
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "") << "no key";
  std::filesystem::create_directories(root_.path() / "etc/Brevane/VuzuViruvoviZerizAvazud");
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "") << "no value";

  WriteText(root_.path() / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  SetPrefix("%dizozudadezoror%");
  // The placeholder stands for the machine GUID, which is why machine-id is written first.
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "01234567-89ab-cdef-0123-456789abcdef");

  ScopedEnv name("COMPUTERNAME", "PC-7");
  SetPrefix("fleet-%COMPUTERNAME%-%NOT_SET_ANYWHERE%-100%");
  // A reference to an unset variable stays as written, percent signs included, and so does the
  // last % that has no partner.
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "fleet-PC-7-%NOT_SET_ANYWHERE%-100%");
}

// A file written with echo or an editor ends in a line end that a registry
// value never has: exactly one is dropped, nothing else.
TEST_F(MachineTest, CustomPrefixLosesOneTrailingLineEnd) {
  WriteText(root_.path() / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  const struct {
    const char* file;
    const char* want;
  } cases[] = {
      {"fleet-42\n", "fleet-42"},
      {"fleet-42\r\n", "fleet-42"},
      {"fleet-42\n\n", "fleet-42\n"},
      {"fleet-42 ", "fleet-42 "},
      {"%DIZOZUDADEZOROR%\n", "01234567-89ab-cdef-0123-456789abcdef"},
  };
  for (const auto& c : cases) {
    SetPrefix(c.file);
    EXPECT_EQ(GetCustomBiosUUIDPrefix(), c.want) << c.file;
  }
}

TEST(ExpandEnvironment, ComputerNameFallsBackToHostName) {
  ::unsetenv("COMPUTERNAME");
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(ExpandEnvironment("%COMPUTERNAME%"), host);
  EXPECT_EQ(ExpandEnvironment("%%"), "%%");
}

}  // namespace
}  // namespace dz::utils
