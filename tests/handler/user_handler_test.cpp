#include "lib/handler/user_handler.h"

#include <gtest/gtest.h>

#include "tests/handler/sync_fixture.h"

namespace dz::handler {
namespace {

class CountingSync : public ISyncService {
 public:
  Status SyncUser(bool locally) override {
    calls.push_back(locally);
    return Ok();
  }
  // One entry per call, in order; false asks for a remote sync, true for a local one.
  std::vector<bool> calls;
};

class UserHandlerTest : public testing::SyncFixture {
 protected:
  UserHandlerTest()
      : SyncFixture({.passwd = {"alice:1000:1000:", "bob:1001:1001:"},
                     .expiry = {},
                     .groups = {"sudo:27:", "users:100:alice,bob"}}) {}
};

TEST_F(UserHandlerTest, UserAppliesTheAnswer) {
  User(*sync_).Handle(
      R"({"users":[{"id":"u1","username":"alice","userStatus":"Disabled","license":true,)"
      R"("privilege":"general"}],"idType":"ID"})");
  EXPECT_EQ(VerifierNames(), std::vector<std::string>{"u1=alice"});
  // alice is already outside sudo, so "general" changes nothing and disabling is the one activity.
  EXPECT_EQ(activities_.events, std::vector<std::string>{"disabled alice"});
  User(*sync_).Handle("not json");  // logged, nothing else
  EXPECT_EQ(VerifierNames(), std::vector<std::string>{"u1=alice"});
}

TEST_F(UserHandlerTest, UserChangeAsksByStoredIdOrByLocalName) {
  Store({UserCtx{.UserID = "u1", .Username = "alice", .Version = 4}});
  struct Case {
    std::string_view payload, sent;
  };
  // A stored id wins over the name: u1 is asked with its version 4 although the payload says
  // "someone". Without a row, bob's local account is asked by name with version 0.
  const Case cases[] = {
      {R"({"id":"u1","username":"someone"})",
       R"({"users":[{"id":"u1","version":4}],"idType":"ID"})"},
      {R"({"id":"u2","username":"bob"})",
       R"({"users":[{"id":"bob","version":0}],"idType":"Username"})"},
      {R"({"id":"u3","username":"GUEST"})", ""},
      {R"({"id":"u4","username":"nobody-here"})", ""},
  };
  for (const Case& c : cases) {
    // Requests pile up across cases; uncleared, bob's case would count two.
    sent_.clear();
    UserChange(*sync_).Handle(c.payload);
    if (c.sent.empty()) {
      EXPECT_TRUE(sent_.empty()) << c.payload;
    } else {
      ASSERT_EQ(sent_.size(), 1u) << c.payload;
      EXPECT_EQ(sent_[0].payload, c.sent);
    }
  }
}

TEST_F(UserHandlerTest, LicenceAndGroupChangesStartRemoteSyncs) {
  Store({UserCtx{.UserID = "u1", .Username = "alice"}});
  CountingSync counting;
  LicenseChanged licence(counting, random_);
  licence.Handle(R"({"assigned_list":["u1"]})");
  licence.Handle(R"({"unassigned_list":["u9"]})");
  EXPECT_TRUE(counting.calls.empty());
  // One stored id among the unassigned is enough: u9 is unknown, u1 matches.
  licence.Handle(R"({"unassigned_list":["u9","u1"]})");
  EXPECT_EQ(counting.calls, std::vector<bool>{false});

  GroupChange(counting).Handle(R"({"event":"x"})");
  GroupChange(counting).Handle("[");
  // The first false is the licence call, so the two group messages together add just one.
  EXPECT_EQ(counting.calls, (std::vector<bool>{false, false}));
}

TEST_F(UserHandlerTest, RoutesCoverTheFourChannels) {
  auto routes = UserRoutes(*sync_);
  std::vector<std::string> names;
  for (const auto& [name, handler] : routes) names.push_back(name);
  // Names are compared in iteration order, so the routes must come out alphabetically.
  EXPECT_EQ(names, (std::vector<std::string>{"groupChangedEvent", "licenseChanged", "user",
                                             "userChangedEvent"}));
}

}  // namespace
}  // namespace dz::handler
