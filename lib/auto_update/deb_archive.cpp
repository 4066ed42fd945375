/*
 * Walks an ar stream header by header, recording each member's name and size, then compares that
 * list with the one accepted order. CheckDebPackage opens the file and chains the two steps.
 * ReadArMembers judges only the container and accepts any member name; CheckDebLayout does no I/O
 * and judges only names. Bodies are skipped by seeking, so the stream must be seekable and opened
 * in binary mode.
 */
#include "lib/auto_update/deb_archive.h"

#include <array>
#include <fstream>
#include <set>

#include "lib/base/decimal.h"
#include "lib/base/path.h"

namespace dz::auto_update {
namespace {

constexpr std::string_view kArMagic = "!<arch>\n";

// The fixed 60-byte member header of the common "ar" format.
struct ArHeader {
  char name[16];
  char date[12];
  char uid[6];
  char gid[6];
  char mode[8];
  char size[10];
  char end[2];  // "`\n"
};
// ReadArMembers reads raw bytes straight into this struct, so padding or a resized field would
// misplace every later header.
static_assert(sizeof(ArHeader) == 60);

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The name as dpkg reads it: blanks dropped, then GNU ar's one "/".
std::string MemberName(const ArHeader& header) {
  std::string_view name = TrimRight(std::string_view(header.name, sizeof header.name));
  if (name.ends_with('/')) name.remove_suffix(1);
  return std::string(name);
}

Result<uint64_t> MemberSize(const ArHeader& header) {
  const std::string_view text = TrimRight(std::string_view(header.size, sizeof header.size));
  auto size = ParseDecimal(text);
  // Signs are refused by their character, since "-0" would not be caught by the test for negative
  // values. Ten digits give at most 9999999999, which leaves the offset arithmetic in
  // ReadArMembers far from overflow.
  if (text.empty() || text.front() == '-' || text.front() == '+' || !size || *size < 0) {
    return Fail(Errorf("member size '{}' is not a number", text));
  }
  return static_cast<uint64_t>(*size);
}

bool OneOf(std::string_view name, std::string_view stem,
           std::initializer_list<std::string_view> suffixes) {
  // The whole rest after the stem must equal one suffix: "control.tar.gz" leaves ".gz" and
  // matches, "control.tar.gz.old" does not.
  if (!name.starts_with(stem)) return false;
  name.remove_prefix(stem.size());
  for (std::string_view suffix : suffixes) {
    if (name == suffix) return true;
  }
  return false;
}

bool IsControlMember(std::string_view name) {
  return OneOf(name, "control.tar", {"", ".gz", ".xz", ".zst"});
}
bool IsDataMember(std::string_view name) {
  return OneOf(name, "data.tar", {"", ".gz", ".xz", ".zst", ".bz2"});
}
bool IsSignatureMember(std::string_view name) {
  // A bare "_gpg" is refused; at least one letter must follow, as in "_gpgorigin".
  if (!name.starts_with("_gpg") || name.size() == 4) return false;
  for (char c : name.substr(4)) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

}  // namespace

Result<std::vector<ArMember>> ReadArMembers(std::istream& in) {
  std::array<char, kArMagic.size()> magic{};
  if (!in.read(magic.data(), magic.size()) ||
      std::string_view(magic.data(), magic.size()) != kArMagic) {
    return Fail(Error("not an ar archive"));
  }
  std::vector<ArMember> members;
  for (;;) {
    ArHeader header;
    in.read(reinterpret_cast<char*>(&header), sizeof header);
    // Only zero bytes at end of file is a clean end; 1 to 59 leftover bytes are an error.
    if (in.gcount() == 0 && in.eof()) return members;
    if (in.gcount() != sizeof header) {
      return Fail(Errorf("{} bytes after member {} are no member", in.gcount(), members.size()));
    }
    if (std::string_view(header.end, sizeof header.end) != "`\n") {
      return Fail(Errorf("member {} has a broken header", members.size() + 1));
    }
    auto size = MemberSize(header);
    if (!size) return Fail(Wrapf(size.error(), "member {}: {}", members.size() + 1, size.error()));
    const std::string name = MemberName(header);
    // Seeking past the end succeeds; reading the member's last byte does not.
    if (*size > 0) {
      char last;
      // For size 5 this skips 4 bytes and reads the fifth, leaving the stream just behind the
      // body. The guard above keeps size 0 from wrapping around in the subtraction.
      in.seekg(static_cast<std::streamoff>(*size - 1), std::ios::cur);
      if (!in.read(&last, 1)) {
        return Fail(Errorf("member '{}' runs past the end of the package", name));
      }
    }
    // A member of odd size is followed by a padding newline, which the last
    // member may lack.
    if (*size % 2 == 1) {
      char pad;
      if (in.read(&pad, 1) && pad != '\n') {
        return Fail(Errorf("member '{}' is followed by a stray byte", name));
      }
      // No byte could be read, so this was the last member; it must be recorded before returning.
      if (!in) {
        members.push_back({name, *size});
        return members;
      }
    }
    members.push_back({name, *size});
  }
}

Status CheckDebLayout(const std::vector<ArMember>& members) {
  // Names the member at an index for an error message, or says "missing" when the list is too
  // short.
  auto found = [&](size_t i) {
    return i < members.size() ? fmt::format("'{}'", members[i].name) : std::string("missing");
  };
  if (members.empty() || members[0].name != "debian-binary") {
    return Fail(Errorf("the first member is {}, not 'debian-binary'", found(0)));
  }
  if (members.size() < 2 || !IsControlMember(members[1].name)) {
    return Fail(Errorf("the second member is {}, not the control archive", found(1)));
  }
  if (members.size() < 3 || !IsDataMember(members[2].name)) {
    return Fail(Errorf("the third member is {}, not the data archive", found(2)));
  }
  std::set<std::string> signatures;
  for (size_t i = 3; i < members.size(); ++i) {
    const std::string& name = members[i].name;
    // The signature test below would refuse these too; catching them first gives an error that
    // names the duplicate kind.
    if (IsControlMember(name) || IsDataMember(name)) {
      return Fail(
          Errorf("a second {} archive '{}'", IsDataMember(name) ? "data" : "control", name));
    }
    if (!IsSignatureMember(name)) {
      return Fail(Errorf("member '{}' after the data archive is not a signature", name));
    }
    if (!signatures.insert(name).second) return Fail(Errorf("member '{}' appears twice", name));
  }
  return Ok();
}

Status CheckDebPackage(const std::string& path) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) return Fail(Errorf("open {}: cannot read the file", path));
  auto members = ReadArMembers(in);
  if (!members) return Fail(members.error());
  return CheckDebLayout(*members);
}

}  // namespace dz::auto_update
