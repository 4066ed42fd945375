// SRP_get_default_gN (deprecated) gives an independent copy of the groups.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "lib/srp/srp.h"

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/srp.h>

namespace dz::srp {
namespace {

// Takes two digits at a time and ignores an odd last one, so "abc" gives the single byte 0xAB.
// Unlike a conversion through BigNum, it keeps leading zero bytes, which count in salts and
// proofs.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

// Uses the parser under test, which has its own checks in NumberFromString below.
BigNum Hex(const std::string& hex) { return NumberFromString(hex); }

// r = a^p mod m.
BigNum ModExp(const BigNum& a, const BigNum& p, const BigNum& m) {
  BigNum r;
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(r.get(), a.get(), p.get(), m.get(), ctx);
  BN_CTX_free(ctx);
  return r;
}

// Hashes through OpenSSL directly, so the expected values do not depend on the SRP code being
// tested.
std::string Sha256(std::string_view data) {
  std::string out(32, '\0');
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), nullptr,
             EVP_sha256(), nullptr);
  return out;
}

// Hands out fixed bytes and records how many were asked for.
struct FixedRandom {
  std::string bytes;
  // Shared, so that a source already handed to an SRP object still records into the vector the
  // test reads.
  std::shared_ptr<std::vector<size_t>> sizes = std::make_shared<std::vector<size_t>>();

  RandomSource Source() const {
    // Captures copies of the members, so the source may outlive the FixedRandom it came from.
    return [bytes = bytes, sizes = sizes](std::span<uint8_t> out) -> Status {
      sizes->push_back(out.size());
      // A failing random source ends the process inside newSRP, so a vector whose secret has the
      // wrong length cannot go unnoticed.
      if (bytes.size() != out.size()) return Fail(Errorf("wrong size"));
      std::copy(bytes.begin(), bytes.end(), out.begin());
      return Ok();
    };
  }
};

using Vector = std::map<std::string, std::string>;

// Reads sections such as "[short_B]" followed by "name = value" lines; blank lines and lines
// starting with "#" are skipped. If the file cannot be opened the map stays empty, and the check
// for the section name fails in the test.
std::map<std::string, Vector> LoadVectors() {
  std::ifstream in(DZ_SRP_KAT_FILE);
  std::map<std::string, Vector> out;
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Drops the first and last character, so nothing may follow the closing bracket on its line.
      section = line.substr(1, line.size() - 2);
      continue;
    }
    // Lines that get this far must contain the separator with a space on both sides; the value
    // starts three characters after its position.
    auto eq = line.find(" = ");
    out[section][line.substr(0, eq)] = line.substr(eq + 3);
  }
  return out;
}

// Compares the modulus and generator of each group with OpenSSL's built-in ones. The labels and
// exponent sizes have no counterpart there and are compared with the table.
TEST(SrpGroups, MatchTheRfcValuesOpenSslCarries) {
  struct Row {
    int id;
    const char* openssl_id;
    const char* label;
    int exponent_size;
  };
  for (const Row& row : std::vector<Row>{{3, "2048", "5054A2048", 27},
                                         {4, "3072", "5054A3072", 32},
                                         {5, "4096", "5054A4096", 38},
                                         {6, "6144", "5054A6144", 43},
                                         {7, "8192", "5054A8192", 48}}) {
    SCOPED_TRACE(row.id);
    const Group* g = GetGroup(row.id);
    ASSERT_NE(g, nullptr);
    SRP_gN* ref = SRP_get_default_gN(row.openssl_id);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(BN_cmp(g->n.get(), ref->N), 0);
    EXPECT_EQ(BN_cmp(g->g.get(), ref->g), 0);
    EXPECT_EQ(g->Label, row.label);
    EXPECT_EQ(g->ExponentSize, row.exponent_size);
  }
  // Identifiers just outside the supported range of 3 to 7 yield a null group, which newSRP then
  // refuses.
  for (int id : {0, 1, 2, 8}) EXPECT_EQ(GetGroup(id), nullptr) << id;
}

TEST(SrpGroups, SignInMultiplierIsRfcKOfTheSignInGroup) {
  // k = H(N | PAD(g)), g padded to the length of N.
  const Group* g = GetGroup(kSignInGroupId);
  std::string n = g->n.Bytes();
  // The generator is 2, so padding it means zero bytes followed by 0x02, as many bytes in total as
  // N has.
  std::string padded_g(n.size() - 1, '\0');
  padded_g.push_back('\x02');
  // A SHA-256 value written in full has 64 hex digits, so this constant of 63 characters has to be
  // compared as a number and not as text.
  EXPECT_EQ(std::string_view(kSignInMultiplierHex).size(), 63u);
  EXPECT_EQ(Hex(kSignInMultiplierHex), BigNum::FromBytes(Sha256(n + padded_g)));
}

TEST(SrpNumber, NumberFromString) {
  // Spaces are removed before the prefix is looked for, so "0x 1F" and " 0 x1f" both become 1F,
  // which is 31. In "0x0x1" the text left after one prefix is "0x1", and that reads as 0.
  EXPECT_EQ(NumberFromString("0x 1F"), BigNum::FromWord(31));
  EXPECT_EQ(NumberFromString(" 0 x1f"), BigNum::FromWord(31));
  EXPECT_EQ(NumberFromString("ff ff"), BigNum::FromWord(0xffff));
  EXPECT_EQ(NumberFromString("0"), BigNum::FromWord(0));
  EXPECT_EQ(NumberFromString("0x"), BigNum::FromWord(0));     // nothing left: zero
  EXPECT_EQ(NumberFromString("0x0x1"), BigNum::FromWord(0));  // only one prefix is removed
}

// The parameter is the name of a section in the vector file.
class SrpKnownAnswer : public ::testing::TestWithParam<std::string> {};

// Plays each role on its own against recorded peer values. An error made the same way by both
// roles would still give equal keys, but it would not match the vectors.
TEST_P(SrpKnownAnswer, BothRolesAgreeWithTheIndependentComputation) {
  // Static, so the file is read once for all parameters.
  static const auto vectors = LoadVectors();
  ASSERT_TRUE(vectors.contains(GetParam()));
  const Vector& t = vectors.at(GetParam());
  const Group* group = GetGroup(std::stoi(t.at("group")));
  ASSERT_NE(group, nullptr);
  BigNum k = Hex(t.at("k"));
  // A null pointer makes newSRP supply its own multiplier, which is the case the default_k section
  // covers.
  const BigNum* given_k = t.at("k_supplied") == "1" ? &k : nullptr;
  std::string salt = Unhex(t.at("salt"));
  const std::string& user = t.at("user");

  // Feeding in the recorded secret makes B predictable; with the normal random source it would
  // differ on each run.
  FixedRandom b{Unhex(t.at("b"))};
  auto server = newSRP(true, group, Hex(t.at("v")), given_k, b.Source());
  ASSERT_TRUE(server.has_value()) << server.error().message();
  EXPECT_EQ(server->EphemeralPublic(), Hex(t.at("B")));
  ASSERT_TRUE(server->SetOthersPublic(Hex(t.at("A"))));
  auto key = server->Key();
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(ToHex(*key), t.at("K"));
  auto m = server->M(salt, user);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(ToHex(*m), t.at("M"));
  // Must come after Key() and M(), because the proof is checked against both.
  EXPECT_TRUE(server->GoodClientProof(Unhex(t.at("proof"))));

  // The first argument selects the role, and with it the meaning of the third: the server is given
  // v, the client x.
  FixedRandom a{Unhex(t.at("a"))};
  auto client = newSRP(false, group, Hex(t.at("x")), given_k, a.Source());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_EQ(client->EphemeralPublic(), Hex(t.at("A")));
  ASSERT_TRUE(client->SetOthersPublic(Hex(t.at("B"))));
  auto client_key = client->Key();
  ASSERT_TRUE(client_key.has_value()) << client_key.error().message();
  EXPECT_EQ(ToHex(*client_key), t.at("K"));
  EXPECT_EQ(ToHex(*client->M(salt, user)), t.at("M"));
}

// These names must match section headers in the vector file; a name without a section fails at the
// contains check.
INSTANTIATE_TEST_SUITE_P(Vectors, SrpKnownAnswer,
                         ::testing::Values("short_B", "short_A", "short_S", "default_k_group5"));

TEST(SrpKnownAnswer, VectorsReallyHaveALeadingZeroByte) {
  // Otherwise the vectors above would not catch padding to the length of N.
  auto vectors = LoadVectors();
  // N of the 2048-bit group takes 256 bytes, so a number of 255 bytes has a zero byte in front
  // once it is padded.
  EXPECT_EQ(Hex(vectors["short_B"]["B"]).NumBytes(), 255);
  EXPECT_EQ(Hex(vectors["short_A"]["A"]).NumBytes(), 255);
  EXPECT_EQ(Hex(vectors["short_S"]["S"]).NumBytes(), 255);
}

TEST(Srp, FullExchangeEndsInEqualKeys) {
  const Group* group = GetGroup(kSignInGroupId);
  BigNum k = Hex(kSignInMultiplierHex);
  // Any number serves as x here, as long as v is computed from the same one as g^x mod N.
  BigNum x = BigNum::FromBytes(Sha256("password and salt"));
  BigNum v = ModExp(group->g, x, group->n);

  auto client = newSRP(false, group, x, &k);
  auto server = newSRP(true, group, v, &k);
  ASSERT_TRUE(client && server);
  // Public values have to be exchanged in both directions before either side can compute its key.
  ASSERT_TRUE(server->SetOthersPublic(client->EphemeralPublic()));
  ASSERT_TRUE(client->SetOthersPublic(server->EphemeralPublic()));
  auto server_key = server->Key();
  auto client_key = client->Key();
  ASSERT_TRUE(server_key && client_key);
  EXPECT_EQ(server_key->size(), 32u);
  EXPECT_EQ(*server_key, *client_key);
  auto server_m = server->M("salt", "alice");
  auto client_m = client->M("salt", "alice");
  ASSERT_TRUE(server_m && client_m);
  EXPECT_EQ(*server_m, *client_m);

  // The client's proof as the sign-in client builds it: H(A | M | K).
  std::string proof = Sha256(client->EphemeralPublic().Bytes() + *client_m + *client_key);
  // Three near misses: one byte too short, one byte too long with the first 32 bytes correct, and
  // one bit changed in the last byte. The lengths matter because a comparison over the shorter
  // length would accept the first two.
  std::string shorter = proof.substr(0, 31);
  std::string longer = proof + '\0';
  std::string altered = proof;
  altered[31] ^= 1;
  EXPECT_FALSE(server->GoodClientProof(shorter));
  EXPECT_FALSE(server->GoodClientProof(longer));
  EXPECT_FALSE(server->GoodClientProof(altered));
  // The right proof is still accepted after three refusals, so a failed attempt does not spoil the
  // object.
  EXPECT_TRUE(server->GoodClientProof(proof));
  EXPECT_EQ(*server->Key(), *server_key);  // K for the channel, unchanged

  // The client has its key and M at this point, yet it withholds its proof until the server has
  // proved itself.
  auto client_proof = client->ClientProof();
  ASSERT_FALSE(client_proof);
  EXPECT_EQ(client_proof.error().message(), "don't construct client proof until server is proved");
}

// A public value that is 0 modulo N would make the shared secret predictable without the password,
// so zero and all multiples of N must be refused, not just N itself.
TEST(Srp, RejectsPeerValuesThatAreMultiplesOfN) {
  const Group* group = GetGroup(kSignInGroupId);
  BigNum k = Hex(kSignInMultiplierHex);
  BigNum twice_n, k_times_n;
  BN_lshift1(twice_n.get(), group->n.get());
  BN_CTX* ctx = BN_CTX_new();
  BN_mul(k_times_n.get(), group->n.get(), k.get(), ctx);
  BN_CTX_free(ctx);
  // The cases are 0, N, 2N and k times N.
  for (const BigNum& bad : {BigNum(), group->n, twice_n, k_times_n}) {
    auto server = newSRP(true, group, BigNum::FromWord(12345), &k);
    ASSERT_TRUE(server);
    EXPECT_FALSE(server->IsPublicValid(bad));
    auto set = server->SetOthersPublic(bad);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), "invalid public exponent");
    // The refusal sticks: the object reports bad data from then on and does not fall back to some
    // default key.
    auto key = server->Key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "we've got bad data");
  }
}

// Here the key was computed before the bad value arrived. Returning that earlier key would hide
// the refusal from a caller who ignores the result of SetOthersPublic.
TEST(Srp, RejectedPeerValueDiscardsAComputedKey) {
  const Group* group = GetGroup(kSignInGroupId);
  BigNum k = Hex(kSignInMultiplierHex);
  auto client = newSRP(false, group, BigNum::FromWord(7), &k);
  auto server = newSRP(true, group, BigNum::FromWord(12345), &k);
  ASSERT_TRUE(server->SetOthersPublic(client->EphemeralPublic()));
  ASSERT_TRUE(server->Key());
  EXPECT_FALSE(server->SetOthersPublic(group->n));
  auto key = server->Key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "we've got bad data");
}

// The order the object needs is peer value, Key(), M(), and then the proofs. Each step is tried
// too early first and must fail.
TEST(Srp, ProofsNeedTheirInputsAndMIsCached) {
  const Group* group = GetGroup(kSignInGroupId);
  BigNum k = Hex(kSignInMultiplierHex);
  auto client = newSRP(false, group, BigNum::FromWord(7), &k);
  auto server = newSRP(true, group, BigNum::FromWord(12345), &k);

  auto early_m = server->M("salt", "alice");
  ASSERT_FALSE(early_m);
  EXPECT_EQ(early_m.error().message(), "don't try to prove anything before you have the key");

  ASSERT_TRUE(server->SetOthersPublic(client->EphemeralPublic()));
  ASSERT_TRUE(server->Key());
  auto early_proof = server->ClientProof();
  ASSERT_FALSE(early_proof);
  EXPECT_EQ(early_proof.error().message(), "not enough pieces in place to construct client proof");
  // The key exists but M does not. Even a proof of zero bytes must be refused, so a proof that was
  // never computed cannot match by accident.
  EXPECT_FALSE(server->GoodClientProof(std::string(32, '\0')));

  auto m = server->M("salt", "alice");
  ASSERT_TRUE(m);
  // The first call fixes M. Later arguments are ignored, so a new salt or user name needs a new
  // SRP object.
  EXPECT_EQ(*server->M("other salt", "bob"), *m);
}

// The server knows its own B from creation, but u is derived from both public values, so Key()
// cannot go on without A.
TEST(Srp, KeyWithoutPeerValueFails) {
  auto server = newSRP(true, GetGroup(3), BigNum::FromWord(12345), nullptr);
  ASSERT_TRUE(server);
  auto key = server->Key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(),
            "failed to calculate u: both A and B must be known to calculate u");
}

TEST(Srp, CreationChecks) {
  auto no_group = newSRP(true, nullptr, BigNum::FromWord(1), nullptr);
  ASSERT_FALSE(no_group);
  EXPECT_EQ(no_group.error().message(), "group not set");
  // A zero v counts as not set; B is calculated during creation, so the failure appears there.
  auto no_v = newSRP(true, GetGroup(3), BigNum(), nullptr);
  ASSERT_FALSE(no_v);
  EXPECT_EQ(no_v.error().message(), "v must be known before B can be calculated");
}

TEST(Srp, EphemeralSecretSizeIsAtLeast32Bytes) {
  // The secret is at least 32 bytes long even where the group's exponent size is smaller: group 3
  // lists 27 and gets 32, while groups 5 and 7 keep their 38 and 48.
  for (auto [id, size] : std::vector<std::pair<int, size_t>>{{3, 32}, {4, 32}, {5, 38}, {7, 48}}) {
    FixedRandom r{std::string(size, '\x01')};
    auto s = newSRP(true, GetGroup(id), BigNum::FromWord(5), nullptr, r.Source());
    ASSERT_TRUE(s) << id;
    // A single entry also shows that the source was asked exactly once.
    EXPECT_EQ(*r.sizes, std::vector<size_t>{size}) << id;
  }
}

// Going on with a predictable secret would be worse than stopping, so creation aborts instead of
// returning an error. EXPECT_DEATH runs the call in a child process, and the test program itself
// survives.
TEST(SrpDeathTest, FailingRandomSourceStopsTheProcess) {
  RandomSource broken = [](std::span<uint8_t>) -> Status { return Fail(Errorf("no entropy")); };
  EXPECT_DEATH((void)newSRP(true, GetGroup(3), BigNum::FromWord(5), nullptr, broken),
               "Failed to get random bytes: no entropy");
}

}  // namespace
}  // namespace dz::srp
