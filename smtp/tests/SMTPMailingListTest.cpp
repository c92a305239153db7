// Mail to mailing lists: the size limit, members-only, password moderation,
// owner moderation with held messages, approval requests and the owner's
// copies.
#include <gtest/gtest.h>

#include <fstream>

#include "Components/Lib/UtilsUnit.h"
#include "db/AccountRecords.h"
#include "smtp/SMTPUnitMailingList.h"
#include "smtp/tests/SMTPDeliveryFixture.h"

namespace gs {
namespace {

using test::MakeAccount;

// The mail flow's distribution, recorded with the message it was given.
class TDistribution final : public ISMTPMailFlow {
public:
  bool DistributeListMessage(TSMTPConnection& Connection, const TUserSetting& List,
                             const std::string& Domain) override {
    Lists.push_back(GetToken(List.Get(TUserSetting::Alias), 0, ';') + "@" + Domain);
    Messages.push_back(LoadFileToString(Connection.FileName, false, true, false));
    return true;
  }
  std::vector<std::string> Lists, Messages;
};

class MailingListTest : public test::TDeliveryTest {
protected:
  MailingListTest() : FServedFlow(SetSMTPMailFlow, &Flow) {}
  void SetUp() override {
    TDeliveryTest::SetUp();
    List = MakeAccount(aaMailingList, "news@example.org");
    List.Set(ListFields::OwnerAddress, "owner@remote.net");
    Entries.OnForward = [this](TSMTPConnection& n) {
      Copies.push_back(LoadFileToString(n.FileName, false, true, false));
    };
    TSMTPDeliveryEntries e = SMTPDeliveryEntries();
    e.SizeNotice = [](TSMTPConnection&, const TUserSetting&, const std::string& address) {
      Current()->Notices.push_back(address);
    };
    e.MayPostToList = [](TSMTPConnection& c, const TUserSetting&, const std::string&) {
      return c.From == "<member@remote.net>";
    };
    // Stands in for the header and footer texts: the header setting's file
    // goes before the message.
    e.ApplyHeaderFooter = [](const std::string& file, const std::string& header, const std::string&,
                             const std::string&, TSMTPConnection*, bool, const std::string&, bool, bool) {
      const std::string out = file + ".request";
      SaveStringToFile("[" + LoadFileToString(header, false, true, false) + "]" +
                           LoadFileToString(file, false, true, false),
                       out, false, false, true, false);
      return out;
    };
    FSavedEntries = SetSMTPDeliveryEntries(e);
    Current() = this;
  }
  void TearDown() override {
    SetSMTPDeliveryEntries(FSavedEntries);
    TDeliveryTest::TearDown();
  }

  TSMTPConnection Post(const std::string& from, const std::string& headers, const std::string& name = "msg.eml") {
    TSMTPConnection c = Message(from, {"<news@example.org>"}, name);
    c.FileName = WriteFile(name, "From: " + from + "\r\n" + headers + "\r\nbody\r\n");
    return c;
  }
  // Delivers and checks that the message's own file is back and unchanged.
  void Deliver(TSMTPConnection& c) {
    const std::string file = c.FileName, text = LoadFileToString(file, false, true, false);
    EXPECT_TRUE(HandleMailingListMail(c, List, "news@example.org"));
    EXPECT_EQ(c.FileName, file);
    EXPECT_EQ(LoadFileToString(file, false, true, false), text);
  }
  std::string HeldFolder() { return HeldMessageFolder("example.org", List); }
  static std::string SubjectOf(const std::string& message) {
    const size_t at = message.find("Subject: ");
    return at == std::string::npos ? std::string() : message.substr(at + 9, message.find("\r\n", at) - at - 9);
  }
  static MailingListTest*& Current() {
    static MailingListTest* current = nullptr;
    return current;
  }

  TDistribution Flow;
  TUserSetting List;
  std::vector<std::string> Notices, Copies;

private:
  test::TServed<ISMTPMailFlow> FServedFlow;
  TSMTPDeliveryEntries FSavedEntries;
};

// The limit counts whole kilobytes and refuses only what is larger.
TEST_F(MailingListTest, SizeLimitInWholeKilobytes) {
  List.Set(ListFields::MaxList, true);
  for (const int32_t limit : {99, 100}) {
    List.Set(ListFields::MaxListSize, limit);
    TSMTPConnection c = Post("<ann@remote.net>", "Subject: big\r\n");
    c.Size = 102400;
    Deliver(c);
  }
  EXPECT_EQ(Notices, std::vector<std::string>{"news@example.org"});
  EXPECT_EQ(Flow.Lists, std::vector<std::string>{"news@example.org"});
}

// Members-only lists ask the posting check for senders of other servers.
TEST_F(MailingListTest, MembersOnlyAsksThePostingCheck) {
  List.Set(ListFields::MembersOnly, true);
  for (const char* from : {"<stranger@remote.net>", "<member@remote.net>"}) {
    TSMTPConnection c = Post(from, "Subject: hi\r\n");
    c.RemoteAccount = true;
    Deliver(c);
  }
  TSMTPConnection local = Post("<stranger@example.org>", "Subject: hi\r\n");
  Deliver(local);
  EXPECT_EQ(Flow.Messages.size(), 2u);
}

// Password moderation: the password in "X-Approved: " or in the subject lets
// the message through without it; otherwise it comes back to its sender as
// an approval request and nothing is held.
TEST_F(MailingListTest, PasswordModeration) {
  List.Set(ListFields::Moderated, true);
  List.Set(ListFields::ModeratedPassword, "Secret");
  struct TCase {
    const char* Headers;
    bool Distributed;
    const char* Subject;
  } const kCases[] = {
      {"X-Approved: Secret\r\nSubject: hi\r\n", true, "hi"},
      {"Subject: Secret news\r\nThread-Topic: t\r\n", true, "news"},
      {"X-Approved: secret\r\nSubject: hi\r\n", false, "hi"},  // case counts
      {"Subject: no word\r\n", false, "no word"},
  };
  for (const TCase& k : kCases) {
    Flow.Messages.clear();
    Copies.clear();
    TSMTPConnection c = Post("<ann@remote.net>", k.Headers);
    Deliver(c);
    if (k.Distributed) {
      ASSERT_EQ(Flow.Messages.size(), 1u) << k.Headers;
      EXPECT_EQ(Flow.Messages[0].find("X-Approved"), std::string::npos);
      EXPECT_EQ(Flow.Messages[0].find("Thread-Topic"), std::string::npos);
      EXPECT_EQ(SubjectOf(Flow.Messages[0]), k.Subject);
      EXPECT_TRUE(Copies.empty());
    } else {
      EXPECT_TRUE(Flow.Messages.empty()) << k.Headers;
      ASSERT_EQ(Copies.size(), 1u);
      EXPECT_EQ(Copies[0].rfind("[Approval request for list: news@example.org from user: <ann@remote.net>\r\n\r\n]", 0),
                0u)
          << Copies[0];
      EXPECT_EQ(Entries.Only("forward").back().find("forward <ann@remote.net> "), 0u) << Entries.Only("forward").back();
    }
  }
  EXPECT_TRUE(Files(HeldFolder()).empty());
}

// Owner moderation without a password holds every new message, the owner's
// own too. The owner's reply with the request's subject releases it; a
// "-DELETE" reply deletes it; either needs the token (or the owner's
// session), and a forged From is not enough.
TEST_F(MailingListTest, OwnerModerationHoldsAndReleases) {
  List.Set(ListFields::Moderated, true);
  List.Set(ListFields::ServerModerated, true);
  auto hold = [&](const std::string& subject) {
    Copies.clear();
    const size_t distributed = Flow.Messages.size();
    TSMTPConnection c = Post("<owner@remote.net>", "Subject: " + subject + "\r\nThread-Topic: t\r\n");
    Deliver(c);
    EXPECT_EQ(Flow.Messages.size(), distributed);
    EXPECT_EQ(Copies.size(), 1u);
    return Copies.empty() ? std::string() : Copies[0];
  };
  const std::string request = hold("first");
  std::vector<std::string> held = Files(HeldFolder());
  ASSERT_EQ(held.size(), 1u);
  const std::string id = held[0];
  EXPECT_TRUE(IsHeldMessageId(id)) << id;
  const std::string subject = "$$msg-id:" + id + "$$" + HeldMessageToken(id) + "$$ first";
  EXPECT_EQ(SubjectOf(request), subject);
  EXPECT_NE(request.find("\r\nReply-To: news@example.org\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.find("Thread-Topic"), std::string::npos);
  EXPECT_EQ(Entries.Only("forward").back().find("forward <owner@remote.net> "), 0u);

  // Forged: the owner's address without the token.
  Copies.clear();
  TSMTPConnection forged = Post("<owner@remote.net>", "Subject: Re: $$msg-id:" + id + "$$ first\r\n");
  Deliver(forged);
  EXPECT_TRUE(Flow.Messages.empty());
  ASSERT_EQ(Copies.size(), 1u);  // an approval request back to the sender
  EXPECT_EQ(SubjectOf(Copies[0]), "Re: $$msg-id:" + id + "$$ first");
  EXPECT_EQ(Files(HeldFolder()), held);

  // The owner's reply releases the held message itself.
  Copies.clear();
  TSMTPConnection reply = Post("<owner@remote.net>", "Subject: Re: " + subject + "\r\n");
  Deliver(reply);
  ASSERT_EQ(Flow.Messages.size(), 1u);
  EXPECT_EQ(SubjectOf(Flow.Messages[0]), "first");
  EXPECT_EQ(Flow.Messages[0].find("Thread-Topic"), std::string::npos);
  EXPECT_TRUE(Copies.empty());
  EXPECT_TRUE(Files(HeldFolder()).empty());

  // Released once only: the same reply again finds nothing and goes back.
  TSMTPConnection again = Post("<owner@remote.net>", "Subject: Re: " + subject + "\r\n");
  Deliver(again);
  EXPECT_EQ(Flow.Messages.size(), 1u);
  EXPECT_EQ(Copies.size(), 1u);

  // "-DELETE": the held message is gone, nothing is sent.
  hold("second");
  held = Files(HeldFolder());
  ASSERT_EQ(held.size(), 1u);
  Copies.clear();
  TSMTPConnection drop = Post("<owner@remote.net>", "Subject: -delete $$msg-id:" + held[0] + "$$" +
                                                        HeldMessageToken(held[0]) + "$$ second\r\n");
  Deliver(drop);
  EXPECT_EQ(Flow.Messages.size(), 1u);
  EXPECT_TRUE(Copies.empty());
  EXPECT_TRUE(Files(HeldFolder()).empty());
}

// The owner's authenticated session decides without a token; with tokens
// off the reply's From decides, as before them.
TEST_F(MailingListTest, OwnerSessionOrFromWithoutTokens) {
  List.Set(ListFields::Moderated, true);
  List.Set(ListFields::ServerModerated, true);
  List.Set(ListFields::OwnerAddress, "boss@example.org");
  TUserSetting boss = MakeAccount(aaUser, "boss@example.org");
  Accounts.Add(boss);
  for (const bool tokens : {true, false}) {
    Settings.ListModerationTokens = tokens;
    Apply();
    Flow.Messages.clear();
    TSMTPConnection c = Post("<ann@remote.net>", "Subject: post\r\n");
    Deliver(c);
    const std::string id = Files(HeldFolder()).at(0);
    TSMTPConnection reply = Post("<boss@example.org>", "Subject: Re: $$msg-id:" + id + "$$ post\r\n");
    if (tokens) {
      Deliver(reply);
      EXPECT_TRUE(Flow.Messages.empty());  // From alone is not the owner
      reply.IsLocalUser = true;
      reply.LocalUser = boss;
    }
    Deliver(reply);
    EXPECT_EQ(Flow.Messages.size(), 1u) << tokens;
    EXPECT_TRUE(Files(HeldFolder()).empty()) << tokens;
  }
}

// An id is a bare unique name inside the held folder: a path in the
// subject, even with its own valid token, reaches nothing outside it.
TEST_F(MailingListTest, HeldIdsStayInTheirFolder) {
  List.Set(ListFields::Moderated, true);
  List.Set(ListFields::ServerModerated, true);
  const std::string outside = WriteFile("outside.tmp", "Subject: private\r\n\r\nsecret\r\n");
  for (const std::string& id : {std::string("../../outside.tmp"), std::string("/") + outside, std::string("x/y.tmp"),
                               std::string(".tmp"), std::string("a.b.tmp")}) {
    EXPECT_FALSE(IsHeldMessageId(id)) << id;
    TSMTPConnection reply =
        Post("<owner@remote.net>", "Subject: -DELETE $$msg-id:" + id + "$$" + HeldMessageToken(id) + "$$ x\r\n");
    Deliver(reply);
  }
  EXPECT_TRUE(Exists(outside));
  EXPECT_TRUE(Flow.Messages.empty());
  EXPECT_TRUE(IsHeldMessageId("202612131022070080_0a1b2c3d.tmp"));
}

// With the engine's own header texts, the approval request carries the
// request line at the top of the message's text.
TEST_F(MailingListTest, ApprovalRequestThroughHeaderTexts) {
  TSMTPDeliveryEntries e = SMTPDeliveryEntries();
  e.ApplyHeaderFooter = ApplyHeaderFooter;
  const TSMTPDeliveryEntries saved = SetSMTPDeliveryEntries(e);
  List.Set(ListFields::Moderated, true);
  List.Set(ListFields::ModeratedPassword, "Secret");
  TSMTPConnection c = Post("<ann@remote.net>", "Subject: hi\r\n");
  Deliver(c);
  SetSMTPDeliveryEntries(saved);
  ASSERT_EQ(Copies.size(), 1u);
  const std::string& request = Copies[0];
  const size_t line = request.find("Approval request for list: news@example.org from user: <ann@remote.net>");
  ASSERT_NE(line, std::string::npos) << request;
  EXPECT_LT(request.find("\r\n\r\n"), line);   // in the body
  EXPECT_LT(line, request.find("body\r\n"));     // before the message's text
  EXPECT_TRUE(Flow.Messages.empty());
}

// The recipient's priority flags become "X-Priority: " of the distributed
// copy; the archive keeps it as the list's outgoing mail unless the record
// or the settings say otherwise.
TEST_F(MailingListTest, PriorityAndArchive) {
  MailServer().Set(TMailServer::ArchiveEnabled, true);
  PublishMailServerSettings();
  struct TCase {
    int32_t Flags;
    const char* Priority;
    uint8_t Mode;
    bool SkipSent;
    bool Archived;
  } const kCases[] = {
      {2 | (1 << 2), "X-Priority: 1\r\n", 0, false, true},
      {2 | (5 << 2), "X-Priority: 5\r\n", 2, false, true},
      {5 << 2, nullptr, 1, false, false},  // no priority bit; archive mode 1 keeps incoming mail only
      {0, nullptr, 0, true, false},
  };
  for (const TCase& k : kCases) {
    Flow.Messages.clear();
    Entries.Calls.clear();
    Settings.ArchiveMode = k.Mode;
    Apply();
    TSMTPConnection c = Post("<ann@remote.net>", "Subject: hi\r\n");
    c.SkipArchiveSent = k.SkipSent;
    SetRecipientAttribute(c, 0, aiFlags, k.Flags);
    Deliver(c);
    ASSERT_EQ(Flow.Messages.size(), 1u);
    EXPECT_EQ(Flow.Messages[0].find("X-Priority") != std::string::npos, k.Priority != nullptr) << k.Flags;
    if (k.Priority) EXPECT_NE(Flow.Messages[0].find(k.Priority), std::string::npos) << Flow.Messages[0];
    const std::vector<std::string> archived = Entries.Only("archive");
    ASSERT_EQ(archived.size(), k.Archived ? 1u : 0u) << int(k.Mode);
    if (k.Archived) EXPECT_EQ(archived[0].rfind("archive news@example.org dir=1 account=news@example.org", 0), 0u)
        << archived[0];
  }
}

// Without moderation the members get the message and, with CopyToOwner, the
// owner a copy.
TEST_F(MailingListTest, CopyToOwner) {
  for (const bool copy : {false, true}) {
    List.Set(ListFields::CopyToOwner, copy);
    Copies.clear();
    TSMTPConnection c = Post("<ann@remote.net>", "Subject: hello\r\n");
    Deliver(c);
    EXPECT_EQ(Copies.size(), copy ? 1u : 0u);
  }
  ASSERT_EQ(Flow.Lists.size(), 2u);
  EXPECT_EQ(Entries.Only("forward").back().find("forward <owner@remote.net> "), 0u);
}

}  // namespace
}  // namespace gs
