// Whether mail to an address would be taken: accounts, redirects and
// forwards followed once each, and the domains' rules for unknown users.
#include <gtest/gtest.h>

#include "accounts/AccountUnit.h"
#include "accounts/tests/AccountSaveTestSupport.h"

namespace gs {
namespace {

// Fixture of one domain per unknown-user rule, with the accounts in example.org. Base setup runs
// first because the helpers used here come from it. An alias that is missing below, such as ghost,
// counts as an unknown user, so adding an account of that name would change the expected results.
class DeliverableTest : public test::AccountSaveTest {
protected:
  void SetUp() override {
    AccountSaveTest::SetUp();
    Serve({"fwd.org", "del.org", "etrn.org", "loop.org", "backup.org"});
    TDomainConfig standard;
    standard.Set(TDomainConfig::AdminEmail, "anna@example.org");
    standard.Set(TDomainConfig::PostMaster, "postmaster;abuse");
    PutDomainConfig("example.org", standard);
    PutDomainConfig("fwd.org", Unknown(uutForward, "anna@example.org"));
    PutDomainConfig("del.org", Unknown(uutDelete, ""));
    // The target is itself unknown: ghost leads to nobody, whose own lookup leads to nobody again,
    // and the repeat ends the search undelivered.
    PutDomainConfig("loop.org", Unknown(uutForward, "nobody@loop.org"));
    // Unknown users are rejected here and in the backup domain, so a deliverable result must come
    // from the domain type.
    TDomainConfig etrn = Unknown(uutReject, "");
    etrn.Set(TDomainConfig::DomainType, dtETRNQue);
    PutDomainConfig("etrn.org", etrn);
    TDomainConfig backup = Unknown(uutReject, "");
    backup.Set(TDomainConfig::DomainType, dtBackup);
    PutDomainConfig("backup.org", backup);

    Store("example.org", User("anna", "pw", "example.org"));
    // Only the state differs among these three: disabled pickup still accepts mail, while disabled
    // receiving and tarpit refuse it.
    for (const auto& [alias, state] : {std::pair{"pick", usDisabledPickup}, std::pair{"recv", usDisabledReceive},
                                       std::pair{"tarpit", usTarpit}}) {
      TUserSetting u = User(alias, "pw", "example.org");
      u.Set(UserFields::AccountDisabled, state);
      Store("example.org", u);
    }
    Store("example.org", Account(aaGroup, "team"));
    Store("example.org", Account(aaMailingList, "list"));
    // The forwards cover a self loop, a two-step loop closed in another letter case (ping, pong,
    // PING), and lists. One good target is enough, so multi passes through anna although ghost
    // fails; nowhere has no good target. A blank forward counts as none, leaving the account
    // deliverable.
    Forwarder("self", "self@example.org");
    Forwarder("ping", "pong@example.org");
    Forwarder("pong", "PING@example.org");
    Forwarder("toanna", "anna@example.org");
    Forwarder("multi", "ghost@example.org; anna@example.org");
    Forwarder("nowhere", "ghost@example.org;self@example.org");
    Forwarder("blank", "  ");
    // Unlike a blank forward, an empty redirect target makes the address undeliverable.
    Redirect("redir", "anna@example.org");
    Redirect("redirghost", "ghost@example.org");
    Redirect("redirself", "redirself@example.org");
    Redirect("redirempty", "");
  }
  // The target matters only for uutForward; the other types pass an empty one.
  static TDomainConfig Unknown(TUnknownUsersType type, const std::string& to) {
    TDomainConfig d;
    d.Set(TDomainConfig::UnknownUsersForward, type);
    d.Set(TDomainConfig::UnknownUsersForwardTo, to);
    return d;
  }
  // A user that keeps no mail and forwards it.
  void Forwarder(const std::string& alias, const std::string& to) {
    TUserSetting u = User(alias, "pw", "example.org");
    u.Set(UserFields::NULL_, true);
    u.Set(UserFields::ForwardTo, to);
    Store("example.org", u);
  }
  void Redirect(const std::string& alias, const std::string& to) {
    TUserSetting u = User(alias, "pw", "example.org");
    u.Set(UserFields::UseRemoteAddress, true);
    u.Set(UserFields::RemoteAddress, to);
    Store("example.org", u);
  }
};

TEST_F(DeliverableTest, AccountsForwardsAndDomainRules) {
  const struct {
    const char* Address;
    bool Deliverable;
  } kCases[] = {
      {"someone@not-served.net", true},
      {"anna@example.org", true},
      {"pick@example.org", true},
      {"recv@example.org", false},
      {"tarpit@example.org", false},
      {"team@example.org", true},
      {"list@example.org", true},
      {"ghost@example.org", false},
      {"abuse@example.org", true},
      {"ghost@del.org", true},
      {"ghost@fwd.org", true},
      {"ghost@etrn.org", true},
      {"ghost@backup.org", true},
      // Unknown users forwarded to an unknown user of the same domain.
      {"ghost@loop.org", false},
      // A domain that is served but has no record to read.
      {"ghost@other.org", false},
      {"self@example.org", false},
      {"ping@example.org", false},
      {"toanna@example.org", true},
      {"multi@example.org", true},
      {"nowhere@example.org", false},
      {"blank@example.org", true},
      {"redir@example.org", true},
      {"redirghost@example.org", false},
      {"redirself@example.org", false},
      {"redirempty@example.org", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsAddressDeliverable(c.Address), c.Deliverable) << c.Address;
}

// The first insertion returns true and a repeat in other letter case false. With anna already in
// the caller's set, toanna has no target left to follow and fails; without a set the same address
// passes.
TEST_F(DeliverableTest, VisitedAddressesAreSharedAndCaseBlind) {
  TVisitedAddresses visited;
  EXPECT_TRUE(AddVisitedAddress(visited, "Anna@Example.org"));
  EXPECT_FALSE(AddVisitedAddress(visited, "anna@example.ORG"));
  // A caller's set: an address already followed is not followed again.
  EXPECT_FALSE(IsAddressDeliverable("toanna@example.org", &visited));
  EXPECT_TRUE(IsAddressDeliverable("toanna@example.org"));
}

}  // namespace
}  // namespace gs
