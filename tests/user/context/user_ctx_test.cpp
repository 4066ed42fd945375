/*
 * Pins down the user record's rules: which status disables a user, which privilege changes count
 * as lowering, how a protocol::UserInfo turns into a UserCtx, how that prints, and how the
 * protocol record is read from and written to JSON. SampleInfo is the shared baseline of the
 * conversion, printing and parsing tests, so a changed value there must be repeated in their
 * expected literals.
 */
#include "lib/user/context/user_ctx.h"

#include <gtest/gtest.h>

#include "lib/base/json.h"

namespace dz::user_context {
namespace {

// The comparison neither folds case nor trims: "disabled" and "Disabled " both leave the user
// enabled, as do the empty string and unknown words like "Locked".
TEST(UserCtxTest, IsEnabledOnlyFalseForExactlyDisabled) {
  const struct {
    const char* status;
    bool enabled;
  } cases[] = {
      {"Active", true},          {"Disabled", false},       {"disabled", true},
      {"DISABLED", true},        {"Staged", true},          {"", true},
      {"PasswordPending", true}, {"PasswordExpired", true}, {"Disabled ", true},
      {"Locked", true},
  };
  for (const auto& c : cases) {
    UserCtx u;
    u.UserStatus = c.status;
    EXPECT_EQ(u.IsEnabled(), c.enabled) << "status '" << c.status << "'";
  }
}

// The pairs do not form a ranking. Going from administrator to local_admin, or from local_admin to
// sudo, is not lowering, so comparing numeric levels would break these cases.
TEST(UserCtxTest, PrivilegeLoweringIsExactlyTheFourPairs) {
  const struct {
    const char* current;
    const char* next;
    bool lowering;
  } cases[] = {
      {"administrator", "sudo", true},
      {"administrator", "general", true},
      {"sudo", "general", true},
      {"local_admin", "general", true},
      {"administrator", "local_admin", false},
      {"local_admin", "sudo", false},
      {"general", "administrator", false},
      {"sudo", "administrator", false},
      {"general", "general", false},
      {"Administrator", "general", false},  // the words are compared exactly
      {"administrator", "General", false},
      {"administrator", "other", false},
      {"", "general", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrivilegeLowering(c.current, c.next), c.lowering) << c.current << " -> " << c.next;
  }
}

// The values are distinct so that swapped fields show up. GID is negative to cover the sign, and
// HashMeta contains quotes to cover escaping in JSON.
protocol::UserInfo SampleInfo() {
  return protocol::UserInfo{
      .UserID = "id-1",
      .Username = "anna",
      .DisplayName = "Anna Smith",
      .HashType = "pbkdf2",
      .HashMeta = "{\"iter\":1000}",
      .SrpVerifier = "abcdef",
      .SrpSalt = "0123",
      .UserStatus = "Active",
      .UID = 1001,
      .GID = -5,
      .TOTPKey = "totp",
      .Privilege = "sudo",
      .Version = 7,
      .License = true,
  };
}

TEST(UserCtxTest, FromUserInfoCopiesThirteenFieldsAndIgnoresLicense) {
  protocol::UserInfo licensed = SampleInfo();
  protocol::UserInfo unlicensed = licensed;
  unlicensed.License = false;
  UserCtx u = FromUserInfo(licensed);
  // The two inputs differ in License alone, so equal results prove that it is dropped.
  EXPECT_EQ(u, FromUserInfo(unlicensed));
  // The literal is positional: reordering the fields of UserCtx means reordering it as well.
  EXPECT_EQ(u, (UserCtx{"id-1", "anna", "Anna Smith", "pbkdf2", "{\"iter\":1000}", "abcdef", "0123",
                        "Active", 1001, -5, "totp", "sudo", 7}));
}

TEST(UserCtxTest, PrintsWithSecretsMasked) {
  UserCtx u = FromUserInfo(SampleInfo());
  // Hash type, hash metadata, verifier, salt and TOTP key are masked. The mask has six stars
  // whatever the length, so the four characters of "0123" do not show their count.
  EXPECT_EQ(fmt::format("{}", u),
            "{id-1 anna Anna Smith ****** ****** ****** ****** Active 1001 -5 ****** sudo 7}");
}

TEST(UserInfoTest, ReadsKeysExactlyThenIgnoringCase) {
  auto json =
      ParseJson(R"({"id":"id-1","USERNAME":"anna","displayName":"Anna Smith","hashtype":"pbkdf2",)"
                R"("hashMeta":"{\"iter\":1000}","srpVerifier":"abcdef","srpSalt":"0123",)"
                R"("userStatus":"Active","uid":1001,"gid":-5,"totpKey":"totp","privilege":"sudo",)"
                R"("version":7,"license":true,"unknown":[1,2]})");
  ASSERT_TRUE(json);
  protocol::UserInfo info;
  ASSERT_TRUE(protocol::FromJson(*json, info));
  EXPECT_EQ(info, SampleInfo());
}

TEST(UserInfoTest, MissingKeysStayEmptyAndWrongTypesFailTheRecord) {
  protocol::UserInfo info;
  ASSERT_TRUE(protocol::FromJson(*ParseJson(R"({"username":"bob"})"), info));
  EXPECT_EQ(info, (protocol::UserInfo{.Username = "bob"}));

  for (const char* text : {R"({"id":5})", R"({"uid":"5"})", R"({"license":"yes"})",
                           R"({"version":{}})", R"(["id"])"}) {
    // Starting from a filled record makes any change by a failed read visible, be it a cleared or
    // an overwritten field.
    protocol::UserInfo out = SampleInfo();
    EXPECT_FALSE(protocol::FromJson(*ParseJson(text), out)) << text;
    EXPECT_EQ(out, SampleInfo()) << "a failed read leaves the record alone: " << text;
  }
}

TEST(UserInfoTest, WritesEveryKeyInOrder) {
  EXPECT_EQ(ToJsonText(protocol::ToJson(protocol::UserInfo{.Username = "<a&b>"})),
            R"({"id":"","username":"\u003ca\u0026b\u003e","displayName":"","hashType":"",)"
            R"("hashMeta":"","srpVerifier":"","srpSalt":"","userStatus":"","uid":0,"gid":0,)"
            R"("totpKey":"","privilege":"","version":0,"license":false})");
}

}  // namespace
}  // namespace dz::user_context
