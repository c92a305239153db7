// Local delivery by account kind: the dispatch and its results, the depth
// limit, the dedupe registration, statistics and the antivirus update
// trigger; static routes with their filter modes and activities.
#include <gtest/gtest.h>

#include "smtp/tests/SMTPDeliveryFixture.h"

namespace gs {
namespace {

using test::MakeAccount;

// Runs a message through local delivery and compares what was called with what was expected. Most
// tests call HandleLocalMail directly with an account in hand; one goes through FinishAll, which
// has to find the account first. Calls are recorded as text lines, handlers in Entries.Calls,
// filters and header edits in Security.Calls, statistics in Flow.Calls, so a changed argument
// fails a comparison just as a missing call does. The nesting depth travels in the connection's
// RecurseCount, which must be back at its starting value once the outermost call returns.
class LocalTest : public test::TDeliveryTest {
protected:
  // The last argument of HandleLocalMail is an index into this recipient list, so a test that sets
  // something on recipient 0 or 1 has to list its recipients in that order.
  TSMTPConnection Incoming(const std::vector<std::string>& recipients = {"<bob@example.org>"}) {
    return Message("<ann@remote.net>", recipients);
  }
};

TEST_F(LocalTest, DispatchByKind) {
  // Generic in field and value, so one helper sets bool and uint8_t fields alike. The account is
  // returned by value, which keeps the cases independent of each other.
  const auto withFlag = [](TAliasAttribute kind, auto field, auto value) {
    TUserSetting account = MakeAccount(kind, "t@example.org");
    account.Set(field, value);
    return account;
  };
  struct TCase {
    const char* Name;
    TUserSetting Account;
    std::vector<std::string> Calls;
    // True where a failing handler must not make the delivery fail, as for list servers and
    // resources. It is also true for the unknown kind, where no handler is called that could fail.
    bool ResultWhenHandlerFails;
  } cases[] = {
      {"user", MakeAccount(aaUser, "t@example.org"), {"user <t@example.org> file=msg.eml action=2 depth=1"}, false},
      // A failed queued-pickup append is a failed delivery.
      {"queued pickup", withFlag(aaUser, UserFields::ETRN, true), {"etrn <t@example.org> file=msg.eml"}, false},
      {"mailing list", MakeAccount(aaMailingList, "t@example.org"), {"mailinglist <t@example.org> file=msg.eml"},
       false},
      {"list server", withFlag(aaListServer, ListFields::ListServer, true), {"listserver <t@example.org> file=msg.eml"},
       true},
      {"list as server", withFlag(aaMailingList, ListFields::ListServer, true),
       {"listserver <t@example.org> file=msg.eml"}, true},
      {"group", MakeAccount(aaGroup, "t@example.org"), {"mailinglist <t@example.org> file=msg.eml"}, false},
      {"executable", MakeAccount(aaExecutable, "t@example.org"), {"executable <t@example.org> file=msg.eml"}, false},
      {"notification", MakeAccount(aaNotification, "t@example.org"), {"notification <t@example.org> file=msg.eml"},
       false},
      {"catalog", MakeAccount(aaCatalog, "t@example.org"), {"catalog <t@example.org> file=msg.eml"}, false},
      {"resource", MakeAccount(aaResource, "t@example.org"), {"resource <t@example.org> file=msg.eml"}, true},
      {"group chat", withFlag(aaGroup, ListFields::GroupwareFlags, uint8_t{0x81}),
       {"groupchat <t@example.org> file=msg.eml", "mailinglist <t@example.org> file=msg.eml"}, false},
      {"unknown kind", MakeAccount(static_cast<TAliasAttribute>(9), "t@example.org"), {}, true},
  };
  for (const TCase& t : cases) {
    // Both outcomes are run for each kind. With the handler failing, a resource expects false ||
    // true = true, while a group expects false || false = false.
    for (const bool handlerResult : {true, false}) {
      SCOPED_TRACE(std::string(t.Name) + (handlerResult ? " succeeding" : " failing"));
      // The record outlives the round; without clearing it, the second run would be compared with
      // the calls of both.
      Entries.Calls.clear();
      Entries.Result = handlerResult;
      TSMTPConnection c = Incoming({"<t@example.org>"});
      // Set on recipient 0, the index passed below; the user handler must report it as action=2.
      // Deliveries without it show action=0, as in the Activities test.
      SetRecipientSpamAction(c, 0, saSpam);
      EXPECT_EQ(HandleLocalMail(c, t.Account, "<t@example.org>", 0), handlerResult || t.ResultWhenHandlerFails);
      EXPECT_EQ(Entries.Calls, t.Calls);
      // The user handler saw depth=1, so the count is raised for the delivery and must be taken
      // back, also when the handler fails.
      EXPECT_EQ(c.RecurseCount, 0);
    }
  }
}

TEST_F(LocalTest, GroupChatAnswersAloneWhenItHandles) {
  // With the chat taking the message, the mailing list handler must not run. In the "group chat"
  // case of DispatchByKind this is not set, and both run, chat first.
  Entries.GroupchatHandles = true;
  TUserSetting group = MakeAccount(aaGroup, "team@example.org");
  group.Set(ListFields::GroupwareFlags, uint8_t{0x80});
  Entries.Result = false;
  TSMTPConnection c = Incoming({"<team@example.org>"});
  // The chat's own failure comes back as the result, since no later handler can replace it.
  EXPECT_FALSE(HandleLocalMail(c, group, "<team@example.org>", -1));
  EXPECT_EQ(Entries.Calls, (std::vector<std::string>{"groupchat <team@example.org> file=msg.eml"}));
}

TEST_F(LocalTest, DepthLimitDeliversNothingButSaysSo) {
  TSMTPConnection c = Incoming();
  // Starting at the limit makes the very first call refuse. A refusal still returns true, so
  // callers do not treat the message as failed, and it leaves the count unchanged; the log line is
  // the one trace of it.
  c.RecurseCount = kMaxRecurseCount;
  EXPECT_TRUE(HandleLocalMail(c, MakeAccount(aaUser, "bob@example.org"), "<bob@example.org>", 0));
  EXPECT_TRUE(HandleLocalUnknown(c, "nobody", "example.org"));
  EXPECT_TRUE(Entries.Calls.empty());
  EXPECT_EQ(c.RecurseCount, kMaxRecurseCount);
  EXPECT_TRUE(Logged("Delivery nesting limit of 32 reached, message not delivered to <bob@example.org>"));
  EXPECT_TRUE(Logged("Delivery nesting limit of 32 reached, message not delivered to nobody@example.org"));
}

TEST_F(LocalTest, StaticRouteToItselfStopsAtTheDepthLimit) {
  TUserSetting loop = MakeAccount(aaStaticRoute, "loop@example.org");
  loop.Set(RouteFields::ExternalFilter, rfAll);
  loop.Set(RouteFields::Activity, sraDeliverToThisDomain);
  // The route looks its address up among the accounts, finds itself and delivers again. Unless it
  // is added here, there is no loop to stop.
  Accounts.Add(loop);
  TSMTPConnection c = Incoming({"<loop@example.org>"});
  EXPECT_TRUE(FinishAll(c, false, false, "", false, false, false));
  // All nested levels have unwound. The innermost refusal returns true, and that is what FinishAll
  // reports.
  EXPECT_EQ(c.RecurseCount, 0);
  EXPECT_TRUE(Entries.Calls.empty());
  EXPECT_TRUE(Logged("Delivery nesting limit of 32 reached, message not delivered to <loop@example.org>"));
}

TEST_F(LocalTest, OnlyTheOutermostDeliveryRegistersItsAccount) {
  TSMTPConnection c = Incoming();
  c.DedupeObject = new TDedupeObject;
  // Poses as a delivery already nested in another one, so bob must stay unregistered. Carl is
  // delivered from depth 0 and must be registered; two addresses keep the checks apart.
  c.RecurseCount = 1;
  HandleLocalMail(c, MakeAccount(aaUser, "bob@example.org"), "<bob@example.org>", -1);
  EXPECT_FALSE(c.DedupeObject->AlreadySent("bob@example.org"));
  c.RecurseCount = 0;
  HandleLocalMail(c, MakeAccount(aaUser, "carl@example.org"), "<carl@example.org>", 0);
  EXPECT_TRUE(c.DedupeObject->AlreadySent("carl@example.org"));
  // The object was created by this test and is given back through Release, after the last look at
  // it.
  TDedupeObject::Release(c.DedupeObject);
}

TEST_F(LocalTest, StatisticsAndActiveUpdate) {
  Settings.UserStatistics = true;
  Settings.ActiveUpdateByMail = true;
  Settings.ActiveUpdateAddress = "Updates <av@example.org>";
  Apply();
  TSMTPConnection c = Incoming();
  HandleLocalMail(c, MakeAccount(aaUser, "bob@example.org"), "<bob@example.org>", 0);
  HandleLocalMail(c, MakeAccount(aaUser, "av@example.org"), "AV@example.org", 0);
  HandleLocalMail(c, MakeAccount(aaUser, "av@example.org"), "av@example.org", 0);
  EXPECT_EQ(test::Only(Flow.Calls, "statistics"),
            (std::vector<std::string>{"statistics bob@example.org received=1/100 sent=0/0",
                                      "statistics AV@example.org received=1/100 sent=0/0",
                                      "statistics av@example.org received=1/100 sent=0/0"}));
  // Three deliveries leave a single update. The configured address has a display name, so it has
  // to be reduced to the bare address before it can match.
  EXPECT_EQ(test::Only(Security.Calls, "active"), (std::vector<std::string>{"active update"}));
}

class StaticRouteTest : public LocalTest {
protected:
  // The filter defaults to rfAll, so tests of the activities do not depend on any filter.
  TUserSetting Route(TStaticRouteActivity activity, const std::string& value, TRouteFilter filter = rfAll) {
    TUserSetting route = MakeAccount(aaStaticRoute, "route@example.org");
    route.Set(RouteFields::Activity, activity);
    route.Set(RouteFields::ActivityValue, value);
    route.Set(RouteFields::ExternalFilter, filter);
    return route;
  }
};

// Uses sraDelete, which calls no handler, so the return value alone tells whether the route
// applied. A filter file that is unset, missing or empty lets everything through, but one with
// content that yields no loaded filter routes nothing.
TEST_F(StaticRouteTest, FilterModes) {
  const std::string written = WriteFile("filter.xml", "<filters/>");
  WriteFile("empty.xml", "");
  struct TCase {
    const char* Name;
    TRouteFilter Mode;
    std::string File;
    bool Loaded, Match, External;
    bool Routes;
  } cases[] = {
      {"no filter file", rfFilter, "", false, false, false, true},
      {"missing file", rfFilter, Dir / "missing.xml", false, false, false, true},
      {"empty file", rfFilter, Dir / "empty.xml", false, false, false, true},
      {"matching filter", rfFilter, written, true, true, false, true},
      {"filter not matching", rfFilter, written, true, false, false, false},
      {"nothing loaded", rfFilter, written, false, false, false, false},
      {"external yes", rfExternal, "", false, false, true, true},
      {"external no", rfExternal, "", false, false, false, false},
      {"all", rfAll, "", false, false, false, true},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    Security.FilterLoaded = t.Loaded;
    Security.FilterMatch = t.Match;
    Security.ExternalVerdict = t.External;
    TUserSetting route = Route(sraDelete, "", t.Mode);
    route.Set(RouteFields::FilterFile, t.File);
    route.Set(RouteFields::ExternalFilterType, eftURL);
    route.Set(RouteFields::ExternalFilterFile, "http://127.0.0.1/filter");
    TSMTPConnection c = Incoming({"<route@example.org>"});
    EXPECT_EQ(HandleLocalMail(c, route, "<route@example.org>", 0), t.Routes);
    EXPECT_TRUE(Entries.Calls.empty());
  }
  // Each case sets an external filter and the record is not cleared between them, so exactly two
  // lines prove that only the two rfExternal cases asked it.
  EXPECT_EQ(test::Only(Security.Calls, "external"),
            (std::vector<std::string>{"external 3 http://127.0.0.1/filter", "external 3 http://127.0.0.1/filter"}));
}

TEST_F(StaticRouteTest, Activities) {
  Accounts.Add(MakeAccount(aaUser, "bob@example.org"));
  const std::string from = " file=msg.eml from=<ann@remote.net>";
  struct TCase {
    const char* Name;
    TUserSetting Route;
    std::string Address;
    std::string ForwardingSource;
    std::vector<std::string> Calls;
  } cases[] = {
      {"forward address", Route(sraForwardAddress, "dest@remote.net"), "<route@example.org>", "",
       {"forward <dest@remote.net>;" + from + " flags=000"}},
      {"forward domain, the To header", Route(sraForwardDomain, "example.net"), "<route@example.org>", "",
       {"forward <bob@example.net>;" + from + " flags=000"}},
      {"forward domain, the forwarder", Route(sraForwardDomain, "example.net"), "<route@example.org>",
       "Fwd <fwd@x.org>", {"forward <fwd@example.net>;" + from + " flags=000"}},
      {"forward host", Route(sraForwardHost, "mx.remote.net"), "<route@example.org>", "",
       {"forward <route@example.org>" + from + " host=mx.remote.net flags=001"}},
      {"delete", Route(sraDelete, ""), "<route@example.org>", "", {}},
      {"this domain, an account", Route(sraDeliverToThisDomain, ""), "<bob@example.org>", "",
       {"user <bob@example.org> file=msg.eml action=0 depth=2"}},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    Entries.Calls.clear();
    TSMTPConnection c = Incoming({"<route@example.org>"});
    c.ForwardingSource = t.ForwardingSource;
    // Copied beforehand because the connection is passed on and could come back naming another
    // file.
    const std::string file = c.FileName;
    EXPECT_TRUE(HandleLocalMail(c, t.Route, t.Address, 0));
    EXPECT_EQ(Entries.Calls, t.Calls);
    EXPECT_EQ(c.FileName, file);
    // Holds for sraDelete too: the route drops the delivery, but the message file stays on disk.
    EXPECT_TRUE(Exists(file));
  }
}

TEST_F(StaticRouteTest, ThisDomainWithItsOwnHostsAndCopies) {
  TUserSetting route = Route(sraDeliverToThisDomain, "");
  route.Set(RouteFields::ExternalDomain, true);
  route.Set(RouteFields::SaveTo, "saved@%%domain%%");
  TSMTPConnection c = Incoming({"<x@remote.net>", "<nobody@example.org>"});
  c.CurrentRecipient = 1;
  SetRecipientAttribute(c, 1, aiHeader, "X-Routed: yes");
  EXPECT_TRUE(HandleLocalMail(c, route, "<nobody@example.org>", 1));
  EXPECT_EQ(test::Only(Security.Calls, "edit"), (std::vector<std::string>{"edit X-Routed: yes"}));
  const std::string from = " file=msg.eml from=<ann@remote.net>";
  EXPECT_EQ(Entries.Calls, (std::vector<std::string>{"forward <saved@example.org>" + from + " flags=010",
                                                      "forward <nobody@example.org>" + from + " flags=001"}));
  EXPECT_EQ(test::Only(Flow.QueueLines, "HandleLocalUnknown"),
            (std::vector<std::string>{"HandleLocalUnknown  Begin", "HandleLocalUnknown  End"}));

  // A hand-on that fails makes the route fail: the message was not
  // delivered.
  Entries.ForwardResult = false;
  // A new connection, so the header attribute set for the first delivery does not carry over.
  TSMTPConnection failing = Incoming({"<route@example.org>"});
  EXPECT_FALSE(HandleLocalMail(failing, Route(sraForwardHost, "mx.remote.net"), "<route@example.org>", 0));
  EXPECT_FALSE(HandleLocalMail(failing, Route(sraForwardAddress, "dest@remote.net"), "<route@example.org>", 0));
}

}  // namespace
}  // namespace gs
