/*
 * Checks how the protocol's records are read from JSON and written back. Incoming cases go through
 * one helper that parses a text and encodes the result again, so a single table of strings can
 * cover records of different types. Outgoing records are compared as exact text, and the last test
 * feeds encoded records back through the parser. Reading is lenient about key case, unknown keys
 * and missing keys, but strict about the type of a value.
 */
#include "lib/protocol/messages.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace dz::protocol {
namespace {

// Parses `text` into T and reports the outcome as "ok:<re-encoded>" or "fail",
// so one table covers every record.
template <typename T>
std::string ReadAndWrite(std::string_view text) {
  // Starts with default values, so a key missing from the input shows up as empty, zero or false
  // in the re-encoded text.
  T record;
  if (!ParseRecord(text, record)) return "fail";
  return "ok:" + ToJsonText(ToJson(record));
}

// One row of the table. The record type is hidden in read, which holds one instantiation of
// ReadAndWrite, so rows for different records share one array.
struct IncomingCase {
  const char* name;
  std::function<std::string(std::string_view)> read;
  const char* input;
  const char* want;
};

TEST(MessagesTest, IncomingRecords) {
  // Wanted texts list every key the encoder writes, including those the input left out: a user
  // given just id and username comes back with "uid":0 and "license":false. An exact key beats one
  // that differs in case even when it comes second, as in {"Status":"folded","status":"exact"}.
  // One bad element spoils the whole payload: the first user is fine, but version 1.5 in the
  // second fails it all.
  const IncomingCase cases[] = {
      {"exact key", ReadAndWrite<DeviceStatusMessage>, R"({"status":"approved"})",
       R"(ok:{"status":"approved"})"},
      {"case-insensitive key", ReadAndWrite<DeviceStatusMessage>, R"({"STATUS":"staged"})",
       R"(ok:{"status":"staged"})"},
      {"exact key wins over folded", ReadAndWrite<DeviceStatusMessage>,
       R"({"Status":"folded","status":"exact"})", R"(ok:{"status":"exact"})"},
      {"unknown keys ignored", ReadAndWrite<NotifyDeviceMessage>,
       R"({"action":"approve","extra":{"x":[1,2]}})", R"(ok:{"action":"approve"})"},
      {"missing keys are empty", ReadAndWrite<ErrorMessage>, R"({})",
       R"(ok:{"code":0,"message":"","timestamp":0})"},
      {"status as number fails", ReadAndWrite<DeviceStatusMessage>, R"({"status":3})", "fail"},
      {"fraction in integer fails", ReadAndWrite<ErrorMessage>, R"({"code":3.5})", "fail"},
      {"string for number fails", ReadAndWrite<ErrorMessage>, R"({"code":"3"})", "fail"},
      {"integer code", ReadAndWrite<ErrorMessage>, R"({"code":4,"message":"dup","timestamp":17})",
       R"(ok:{"code":4,"message":"dup","timestamp":17})"},
      {"empty payload fails", ReadAndWrite<DeviceStatusMessage>, "", "fail"},
      {"array for record fails", ReadAndWrite<DeviceMetaKeyMessage>, R"(["k"])", "fail"},
      {"object for list fails", ReadAndWrite<LicenseChangedMessage>, R"({"assigned_list":{"a":1}})",
       "fail"},
      {"license lists", ReadAndWrite<LicenseChangedMessage>,
       R"({"Assigned_List":["u1"],"unassigned_list":["u2","u3"]})",
       R"(ok:{"assigned_list":["u1"],"unassigned_list":["u2","u3"]})"},
      {"license absent reads false", ReadAndWrite<UserInfos>,
       R"({"users":[{"id":"1","username":"ann"}],"idType":"ID"})",
       R"(ok:{"notFound":[],"forbidden":[],"users":[{"id":"1","username":"ann","displayName":"","hashType":"","hashMeta":"","srpVerifier":"","srpSalt":"","userStatus":"","uid":0,"gid":0,"totpKey":"","privilege":"","version":0,"license":false}],"idType":"ID"})"},
      {"bad user fails the whole payload", ReadAndWrite<UserInfos>,
       R"({"notFound":["x"],"users":[{"id":"1"},{"version":1.5}]})", "fail"},
      {"users not a list fails", ReadAndWrite<UserInfos>, R"({"users":{"id":"1"}})", "fail"},
      {"upgrade offer", ReadAndWrite<DeviceUpgrade>,
       R"({"major":"1","minor":"0","hotfix":"0","build_number":"00221","url":"https://x/y.msi","checksum":"ab"})",
       R"(ok:{"major":"1","minor":"0","hotfix":"0","build_number":"00221","url":"https://x/y.msi","checksum":"ab"})"},
      {"command", ReadAndWrite<CommandMessage>, R"({"uuid":"c1","script":"ls","timestamp":5})",
       R"(ok:{"uuid":"c1","script":"ls","action":"","timestamp":5})"},
      {"user change", ReadAndWrite<UserChangeMessage>,
       R"({"id":"7","username":"bob","event":"update","meta":"m","version":9})",
       R"(ok:{"id":"7","username":"bob","event":"update","meta":"m","version":9})"},
      {"group change", ReadAndWrite<GroupChangeMessage>, R"({"event":"e","version":2})",
       R"(ok:{"event":"e","meta":"","version":2})"},
      {"null value leaves field empty", ReadAndWrite<DeviceMetaKeyMessage>, R"({"key":null})",
       R"(ok:{"key":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.input), c.want) << c.name;
  }
}

// The record starts with a value that the input does not contain, so a parser that cleared or half
// filled it before failing would be noticed.
TEST(MessagesTest, FailedReadLeavesRecordUntouched) {
  DeviceStatusMessage m{"approved"};
  EXPECT_FALSE(ParseRecord(R"({"status":1})", m));
  EXPECT_EQ(m.Status, "approved");
}

// Comparing text fixes the order of the keys, the number format and the escaping, none of which a
// comparison of parsed values would catch.
TEST(MessagesTest, OutgoingRecordsAreByteExact) {
  SystemInfo info{"Windows",   "h<o>st&", "1.0.0-00220", "0.3.39", "Intel", 4,      8,
                  17179869184, "U-1",     "SN",          "Debian", "12",    "amd64"};
  SystemStatus status{1700000000, 1000, 500, true, "10.0.0.2"};
  GetUsers users{{{"u1", 3}, {"bob", 0}}, "ID"};
  // The empty second line must stay in the list as "" and not be dropped.
  DeviceLogMessage log{"service.log", {"a <b>", ""}};
  std::vector<ActivityMessage> activities{{"info", 1700000000123, "ann", "x & y"}};
  WebsocketClientInfo client{"t1", "device", "U-1"};

  // A record without fields is still an object, so the text is {} and not null.
  EXPECT_EQ(ToJsonText(ToJson(GetDeviceStatus{})), "{}");
  EXPECT_EQ(ToJsonText(ToJson(GetDeviceMetaKey{})), "{}");
  EXPECT_EQ(
      ToJsonText(ToJson(info)),
      R"({"platform":"Windows","hostname":"h\u003co\u003est\u0026","agentVersion":"1.0.0-00220","agentApiVersion":"0.3.39","cpuBrand":"Intel","cpuPhysicalCores":4,"cpuLogicalCores":8,"memory":17179869184,"uuid":"U-1","serialNumber":"SN","os":"Debian","osVersion":"12","arch":"amd64"})");
  EXPECT_EQ(
      ToJsonText(ToJson(status)),
      R"({"uptime":1700000000,"storageTotal":1000,"storageUsage":500,"diskEncrypted":true,"primaryIp":"10.0.0.2"})");
  EXPECT_EQ(ToJsonText(ToJson(users)),
            R"({"users":[{"id":"u1","version":3},{"id":"bob","version":0}],"idType":"ID"})");
  EXPECT_EQ(ToJsonText(ToJson(log)), R"({"file":"service.log","logs":["a \u003cb\u003e",""]})");
  EXPECT_EQ(ToJsonText(ToJson(activities)),
            R"([{"level":"info","timestamp":1700000000123,"actor":"ann","event":"x \u0026 y"}])");
  // An empty list must likewise come out as [] and not as null.
  EXPECT_EQ(ToJsonText(ToJson(std::vector<ActivityMessage>{})), "[]");
  EXPECT_EQ(ToJsonText(ToJson(client)), R"({"tenant":"t1","role":"device","uuid":"U-1"})");
}

// Encoder and decoder must agree on each key: a field written under one name and looked up under
// another would come back with its default and fail the comparison.
TEST(MessagesTest, EveryRecordRoundTrips) {
  // The empty third list is Users, filled by the next statement.
  UserInfos infos{{"nf"}, {"fb"}, {}, "Username"};
  infos.Users.push_back({"1", "ann", "Ann", "argon2id", "m=1", "ab", "cd", "Active", 1000, 100,
                         "totp", "Admin", 3, true});
  UserInfos back;
  ASSERT_TRUE(ParseRecord(ToJsonText(ToJson(infos)), back));
  EXPECT_EQ(back, infos);

  // The strings all differ, and so do the numbers, so a value that landed in a neighbouring field
  // would show.
  SystemInfo info{"Windows", "h", "v", "a", "c", 2, 4, 8, "u", "s", "o", "ov", "amd64"};
  SystemInfo info_back;
  ASSERT_TRUE(ParseRecord(ToJsonText(ToJson(info)), info_back));
  EXPECT_EQ(info_back, info);
}

}  // namespace
}  // namespace dz::protocol
