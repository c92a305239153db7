// The list server's commands by mail: the member-file changes of JOIN,
// LEAVE, DIGEST, NORMAL, VACATION and NOVACATION; who may do what (owners
// who logged in or confirmed, members on their own address with double
// opt-in, "From: " giving no rights); passwords, unknown commands, the
// queries, HELP, BL and WL on the sender's own rules, and where the
// commands come from.
#include <gtest/gtest.h>

#include <fstream>

#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitPaths.h"
#include "db/AccountRecords.h"
#include "smtp/SMTPUnitListCommands.h"
#include "smtp/SMTPUnitListMembers.h"
#include "smtp/SMTPUnitListServer.h"
#include "smtp/tests/SMTPDeliveryFixture.h"

namespace gs {
namespace {

using test::MakeAccount;

// One report as sent: its recipients (the envelope list), subject text and
// body.
struct TReport {
  std::string To, Subject, Body;
};

class ListCommandsTest : public test::TDeliveryTest {
protected:
  void SetUp() override {
    TDeliveryTest::SetUp();
    Entries.OnForward = [this](TSMTPConnection& n) {
      const std::string text = test::TTestContentSecurity::LoadFileText(n.FileName);
      const size_t subject = text.find("\r\nSubject: List server report: ");
      TReport report;
      report.To = n.Recipient;
      if (subject != std::string::npos)
        report.Subject = text.substr(subject + 31, text.find("\r\n", subject + 2) - subject - 31);
      report.Body = text.substr(text.find("\r\n\r\n") + 4);
      Reports.push_back(report);
    };
    Server = MakeAccount(aaListServer, "lists@example.org");
    Server.Set(ListFields::MailingListFile, "served.txt");
    Server.Set(ListFields::OwnerAddress, "owner@remote.net");
    Server.Set(ListFields::JoinR, true);
    Server.Set(ListFields::LeaveR, true);
    Server.Set(ListFields::ListsR, true);
    Server.Set(ListFields::WhichR, true);
    Server.Set(ListFields::ReviewR, true);
    Put("served.txt", "news@example.org\r\n");
    TUserSetting news = MakeAccount(aaMailingList, "news@example.org");
    news.Set(ListFields::MailingListFile, "news.txt");
    Accounts.Add(news);
    Put("news.txt", "ann@remote.net;1\r\nBob@Remote.net;5;x=1\r\ncarl@remote.net;2\r\n");
  }
  void Put(const std::string& name, const std::string& text) {
    std::ofstream(ConfigFolder + name, std::ios::binary) << text;
  }
  std::string Members() { return LoadFileToString(ConfigFolder + "news.txt", false, true, false); }

  // Sends the body (and subject) to the list server from From; Login: the
  // address the sender logged in with.
  void Send(const std::string& body, const std::string& from = "ann@remote.net", const std::string& login = "",
            const std::string& subject = "commands", const std::string& extraHeaders = "") {
    TSMTPConnection c;
    c.FileName = WriteFile("command.eml", "From: " + from + "\r\n" + extraHeaders + "To: lists@example.org\r\n" +
                                              "Subject: " + subject + "\r\n\r\n" + body + "\r\n");
    c.From = "<" + from + ">";
    c.Auth = !login.empty();
    c.LocalUserEmail = login;
    c.RemoteAddress = "192.0.2.7";
    EXPECT_TRUE(HandleListServer(c, Server, "lists@example.org"));
  }
  // The subject texts of the reports, in order.
  std::vector<std::string> Subjects() const {
    std::vector<std::string> s;
    for (const TReport& r : Reports) s.push_back(r.Subject);
    return s;
  }
  // The token of the last confirmation request.
  std::string LastToken() const {
    for (auto r = Reports.rbegin(); r != Reports.rend(); ++r) {
      const size_t open = r->Subject.find(" ["), close = r->Subject.find("] ");
      if (open != std::string::npos && close != std::string::npos) return r->Subject.substr(open + 2, close - open - 2);
    }
    return std::string();
  }
  void NoOptIn() {
    Settings.ListServerOptIn = false;
    Apply();
  }

  TUserSetting Server;
  std::vector<TReport> Reports;
};

// The member-file changes, run by an owner who logged in (no confirmation).
TEST_F(ListCommandsTest, MemberFileChangesByCommand) {
  const struct {
    std::string Line, Report, Members;
  } steps[] = {
      {"JOIN-DIGEST news, dan@remote.net", "User dan@remote.net has been successfully subscribed to the mailing list: "
                                           "news@example.org",
       "ann@remote.net;1\r\nBob@Remote.net;5;x=1\r\ncarl@remote.net;2\r\ndan@remote.net;4\r\n"},
      {"JOIN news, eve@remote.net, , 1", "", "...eve@remote.net;1\r\n"},
      {"subscribe news, fay", "", "...fay@example.org\r\n"},
      {"JOIN-DIGEST news, gus@remote.net, Gus Smith, 1",
       "User Gus Smith <gus@remote.net> has been successfully subscribed to the mailing list: news@example.org",
       "...Gus Smith <gus@remote.net>;5\r\n"},
      {"DIGEST news, ann@remote.net",
       "User ann@remote.net has been successfully changed to DIGEST in the the mailing list: news@example.org",
       "ann@remote.net;5\r\nBob..."},
      {"NORMAL news, ann@remote.net", "", "ann@remote.net;1\r\nBob..."},
      {"VACATION news, bob@remote.net", "", "...Bob@Remote.net;4;x=1\r\n..."},
      {"NOVACATION news, carl@remote.net", "", "...carl@remote.net;\r\n..."},
      {"LEAVE news, ann@remote.net",
       "User ann@remote.net has been successfully unsubscribed from the mailing list: news@example.org",
       "Bob@Remote.net;4;x=1\r\ncarl@remote.net;\r\n..."},
      {"JOIN news, carl@remote.net", "User carl@remote.net is already subscribed to the mailing list: news@example.org",
       "Bob..."},
      {"LEAVE news, zed@remote.net", "User zed@remote.net was not found in the mailing list: news@example.org",
       "Bob..."},
      {"JOIN other, zed@remote.net", "No such mailing list: other@example.org", "Bob..."},
      // A member line longer than the file's readers take is refused, and
      // the answer says so rather than reporting a subscription.
      {"JOIN news, " + std::string(250, 'x') + "@remote.net",
       "List server command error: JOIN news, " + std::string(250, 'x') + "@remote.net", "Bob..."},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Line);
    Reports.clear();
    Send(step.Line, "owner@remote.net", "owner@remote.net");
    ASSERT_EQ(Reports.size(), 1u);
    if (!step.Report.empty()) {
      EXPECT_EQ(Reports[0].Subject, step.Report);
    }
    // "..." stands for any lines before or after.
    const std::string members = Members();
    std::string part = step.Members;
    const bool anyBefore = part.rfind("...", 0) == 0;
    if (anyBefore) part.erase(0, 3);
    const bool anyAfter = part.size() >= 3 && part.compare(part.size() - 3, 3, "...") == 0;
    if (anyAfter) part.resize(part.size() - 3);
    const size_t at = members.find(part);
    ASSERT_NE(at, std::string::npos) << members;
    if (!anyBefore) {
      EXPECT_EQ(at, 0u) << members;
    }
    if (!anyAfter) {
      EXPECT_EQ(at + part.size(), members.size()) << members;
    }
  }
}

// What a list allows: its allowed subscribers (a file or a group), its
// size limit, and member sources that no command may change.
TEST_F(ListCommandsTest, ListLimitsAndSources) {
  Put("allowed.txt", "ok@remote.net\r\n");
  const struct {
    std::string Files;
    int32_t MaxMembers;
    TAllList Source;
    std::string Line, Subject;
  } cases[] = {
      {"news.txt;allowed.txt", 0, alListFile, "JOIN news, ok@remote.net",
       "User ok@remote.net has been successfully subscribed to the mailing list: news@example.org"},
      {"news.txt;allowed.txt", 0, alListFile, "JOIN news, no@remote.net",
       "User no@remote.net is not an allowed subscriber for the mailing list: news@example.org"},
      {"news.txt;[nobody]", 0, alListFile, "JOIN news, no@remote.net",
       "User no@remote.net is not an allowed subscriber for the mailing list: news@example.org"},
      {"news.txt", 3, alListFile, "JOIN news, four@remote.net",
       "User four@remote.net cannot be subscribed to the mailing list: news@example.org. Max number of members "
       "exceeded."},
      {"news.txt", 4, alListFile, "JOIN news, four@remote.net",
       "User four@remote.net has been successfully subscribed to the mailing list: news@example.org"},
      {"news.txt", 0, alODBC, "JOIN news, db@remote.net",
       "It is not possible to subscribe or unsubscribe anybody for the mailing list: news@example.org"},
      {"news.txt", 0, alDomain, "LEAVE news, ann@remote.net",
       "It is not possible to subscribe or unsubscribe anybody for the mailing list: news@example.org"},
  };
  const std::string initial = Members();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line + " with " + c.Files);
    Put("news.txt", initial);
    TUserSetting news = MakeAccount(aaMailingList, "news@example.org");
    news.Set(ListFields::MailingListFile, c.Files);
    news.Set(ListFields::MaxMembers, c.MaxMembers);
    news.Set(ListFields::SendAllLists, c.Source);
    Accounts.Add(news);
    Reports.clear();
    Send(c.Line, "owner@remote.net", "owner@remote.net");
    ASSERT_EQ(Reports.size(), 1u);
    EXPECT_EQ(Reports[0].Subject, c.Subject);
    const bool added = c.Subject.find("successfully") != std::string::npos;
    EXPECT_EQ(Members() != initial, added) << Members();
  }
}

// A list server without a list file keeps its pending requests beside the
// configuration, so a member can still confirm.
TEST_F(ListCommandsTest, ConfirmationsWithoutAListFile) {
  Server.Set(ListFields::MailingListFile, "");
  Send("JOIN news", "dan@remote.net");
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_TRUE(FileExistsUtf8(ConfigFolder + "listserver-lists@example.org.confirm.dat", true));
  Send("", "dan@remote.net", "", "Re: " + LastToken());
  EXPECT_NE(Members().find("\r\ndan@remote.net\r\n"), std::string::npos) << Members();
}

TEST_F(ListCommandsTest, MembersActOnTheirOwnAddressWithDoubleOptIn) {
  // Own address: nothing changes until the member answers the request.
  Send("JOIN news", "Dan <dan@remote.net>");
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0].To, "<dan@remote.net>;");
  const std::string token = LastToken();
  EXPECT_EQ(token.size(), 32u) << Reports[0].Subject;
  EXPECT_EQ(Members().find("dan@"), std::string::npos);
  // A wrong token does nothing; the right one, from anywhere, completes it.
  Reports.clear();
  Send("", "someone@remote.net", "", "Re: 00000000000000000000000000000000");
  EXPECT_EQ(Members().find("dan@"), std::string::npos);
  Send("", "someone@remote.net", "", "Re: [" + token + "]");
  EXPECT_NE(Members().find("\r\nDan <dan@remote.net>\r\n"), std::string::npos) << Members();
  ASSERT_FALSE(Reports.empty());
  EXPECT_EQ(Reports.back().Subject,
            "User Dan <dan@remote.net> has been successfully subscribed to the mailing list: news@example.org");

  // Another address, rights, or a display name that would forge a rights
  // field: refused or made harmless.
  const struct {
    std::string Line, From, Subject;
  } refused[] = {
      {"JOIN news, victim@remote.net", "ann@remote.net",
       "You do not have the sufficient rights to perform the command: JOIN"},
      {"JOIN news, ann@remote.net, , 7", "ann@remote.net",
       "You do not have the sufficient rights to perform the command: JOIN"},
      {"LEAVE news, bob@remote.net", "ann@remote.net",
       "You do not have the sufficient rights to perform the command: LEAVE"},
      {"WHICH bob@remote.net", "ann@remote.net", "You do not have the sufficient rights to perform the command: WHICH"},
      // Reply-To names the owner: no rights from headers.
      {"VACATION news, bob@remote.net", "mallory@remote.net",
       "You do not have the sufficient rights to perform the command: VACATION"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Line);
    const std::string before = Members();
    Reports.clear();
    Send(c.Line, c.From, "", "commands", "Reply-To: owner@remote.net\r\n");
    ASSERT_EQ(Reports.size(), 1u);
    EXPECT_EQ(Reports[0].Subject, c.Subject);
    EXPECT_EQ(Members(), before);
  }
  Reports.clear();
  Send("JOIN news, evil@remote.net, x;7 <a@b>", "evil@remote.net");
  Send("", "evil@remote.net", "", LastToken());
  EXPECT_NE(Members().find("\r\nx7 a@b <evil@remote.net>\r\n"), std::string::npos) << Members();

  // A sender without an address changes nothing.
  NoOptIn();
  const std::string before = Members();
  Send("JOIN news", "<>");
  EXPECT_EQ(Members(), before);
  Settings.ListServerOptIn = true;
  Apply();

  // Closed command groups are refused to members.
  Server.Set(ListFields::JoinR, false);
  Reports.clear();
  Send("JOIN news", "fay@remote.net");
  EXPECT_EQ(Subjects(), std::vector<std::string>{"You do not have the sufficient rights to perform the command: JOIN"});
}

TEST_F(ListCommandsTest, OwnerRightsFromLoginOrTheOwnersAnswer) {
  // "From: " names the owner but nobody logged in: the owner is asked.
  Send("JOIN news, zed@remote.net", "owner@remote.net");
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0].To, "<owner@remote.net>;");
  EXPECT_EQ(Members().find("zed@"), std::string::npos);
  // The owner's answer runs the line with owner rights.
  const std::string token = LastToken();
  Reports.clear();
  Send("", "owner@remote.net", "", "Re: " + token);
  EXPECT_NE(Members().find("\r\nzed@remote.net\r\n"), std::string::npos) << Members();

  // With owners confirming, a member's request goes to the member first,
  // then to the owner, then it is done.
  Server.Set(ListFields::DigestConfirmed, 2);
  Reports.clear();
  Send("LEAVE news", "carl@remote.net");
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0].To, "<carl@remote.net>;");
  Send("", "carl@remote.net", "", LastToken());
  ASSERT_EQ(Reports.size(), 2u);
  EXPECT_EQ(Reports[1].To, "<owner@remote.net>;");
  EXPECT_NE(Members().find("carl@"), std::string::npos);
  Send("", "owner@remote.net", "", LastToken());
  EXPECT_EQ(Members().find("carl@"), std::string::npos) << Members();
  EXPECT_FALSE(FileExistsUtf8(ConfigFolder + "served.txt.confirm.dat", true));
  // Owners confirming but none named: the member's answer gets no
  // owner's token, and nothing changes.
  Server.Set(ListFields::OwnerAddress, "");
  Reports.clear();
  Send("LEAVE news", "bob@remote.net");
  Send("", "bob@remote.net", "", LastToken());
  ASSERT_EQ(Reports.size(), 2u);
  EXPECT_EQ(Reports[1].Subject, "You do not have the sufficient rights to perform the command: LEAVE");
  EXPECT_NE(Members().find("Bob@Remote.net"), std::string::npos);
  Server.Set(ListFields::OwnerAddress, "owner@remote.net");

  // Without the opt-in setting the list server's own mode decides: 0 runs
  // at once for anybody on his own address.
  NoOptIn();
  Server.Set(ListFields::DigestConfirmed, 0);
  Send("JOIN news", "hal@remote.net");
  EXPECT_NE(Members().find("\r\nhal@remote.net\r\n"), std::string::npos) << Members();
}

TEST_F(ListCommandsTest, PasswordsUnknownWordsAndQuiet) {
  NoOptIn();
  Server.Set(ListFields::Moderated, true);
  Server.Set(ListFields::ModeratedPassword, "s3cret");
  Send("JOIN wrong news\r\nJOIN s3cret news");
  EXPECT_EQ(Reports.size(), 2u);
  EXPECT_EQ(Reports[0].Subject, "Incorrect password");
  EXPECT_EQ(Members().find("ann@remote.net;1\r\n"), 0u);  // the first line only added nothing
  EXPECT_EQ(Reports[1].Subject, "User ann@remote.net is already subscribed to the mailing list: news@example.org");
  Server.Set(ListFields::Moderated, false);

  Reports.clear();
  Send("Frobnicate  the list\r\n\r\n-- \r\nAnn");
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"Unknown list server command: Frobnicate  the list",
                                                  "Unknown list server command: --", "Unknown list server command: Ann"}));
  // Quiet: results and errors are not sent; queries and HELP are.
  Server.Set(ListFields::MaxList, true);
  Reports.clear();
  Send("Frobnicate\r\nJOIN news\r\nLISTS\r\nHELP");
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"LISTS", "HELP"}));
}

// A line break or NUL inside a command, from an encoded subject or a
// quoted-printable body, refuses the command: nothing it carries reaches a
// member file or a pending confirmation as a line of its own.
TEST_F(ListCommandsTest, LineBreaksInsideACommandAreRefused) {
  NoOptIn();
  const std::string join = "JOIN news, dan@remote.net, , , x";
  const struct {
    bool Subject;
    std::string Text, Headers;
  } cases[] = {
      {true, "=?utf-8?Q?" + join + "=0Aevil@remote.net;255?=", ""},
      {true, "=?utf-8?Q?" + join + "=0D=0Aevil@remote.net;255?=", ""},
      {true, "=?utf-8?Q?" + join + "=00evil@remote.net;255?=", ""},
      {false, join + "=0Devil@remote.net;255",
       "MIME-Version: 1.0\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n"},
  };
  const std::string before = Members();
  for (const bool confirm : {false, true}) {
    Settings.ListServerOptIn = confirm;
    Apply();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Text + (confirm ? " (opt-in)" : ""));
      Server.Set(ListFields::ListSubject, c.Subject);
      Reports.clear();
      Send(c.Subject ? "" : c.Text, "dan@remote.net", "", c.Subject ? c.Text : "commands", c.Headers);
      ASSERT_EQ(Reports.size(), 1u);
      EXPECT_EQ(Reports[0].Subject.rfind("List server command error: JOIN news", 0), 0u) << Reports[0].Subject;
      EXPECT_EQ(Reports[0].Subject.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
      EXPECT_EQ(Members(), before);
      EXPECT_FALSE(FileExistsUtf8(ConfigFolder + "served.txt.confirm.dat", true));
    }
  }
  // The writer refuses such a line whoever calls it.
  EXPECT_FALSE(AppendListMemberLine(ConfigFolder + "news.txt", "dan@remote.net;;x\r\nevil@remote.net;255"));
  EXPECT_EQ(Members(), before);
}

TEST_F(ListCommandsTest, QueriesAndHelp) {
  Send("LISTS\r\nWHICH\r\nREVIEW news\r\nrecipients nosuch\r\nHELP");
  ASSERT_EQ(Subjects(), (std::vector<std::string>{"LISTS", "ann@remote.net", "news@example.org",
                                                  "No such mailing list: nosuch@example.org", "HELP"}));
  EXPECT_NE(Reports[0].Body.find("news@example.org"), std::string::npos);
  EXPECT_NE(Reports[1].Body.find("<news@example.org>"), std::string::npos) << Reports[1].Body;
  EXPECT_NE(Reports[2].Body.find("\r\n\r\nMembers total: 3\r\n"), std::string::npos) << Reports[2].Body;
  EXPECT_EQ(std::count(Reports[4].Body.begin(), Reports[4].Body.end(), '\n'), 76);
  // A help file's lines are dot-stuffed in the message file.
  Put("help.txt", ".signature\r\nplain\r\n");
  Server.Set(ListFields::HelpFile, "help.txt");
  Reports.clear();
  Send("help");
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0].Body, "..signature\r\nplain\r\n");
  // The subject form reads the subject only.
  Server.Set(ListFields::ListSubject, true);
  Reports.clear();
  Send("HELP", "ann@remote.net", "", "LISTS");
  EXPECT_EQ(Subjects(), std::vector<std::string>{"LISTS"});
}

TEST_F(ListCommandsTest, BlackAndWhiteListsEditOnlyTheOwnRules) {
  TUserSetting ann = MakeAccount(aaUser, "ann@example.org");
  ann.Set(UserFields::MailBoxPath, "example.org/ann/");
  Accounts.Add(ann);
  const std::string rules = FullMailboxPath("example.org/ann/") + "filter.dat";
  ForceDirectory(FullMailboxPath("example.org/ann/"), true);
  std::ofstream(rules, std::ios::binary) << "0:keep@remote.net\r\n1:spam@bad.net\r\n";
  const struct {
    std::string Line, Login, Rules;
  } cases[] = {
      {"BL spam@bad.net", "ann@example.org", "0:keep@remote.net\r\n0:spam@bad.net\r\n"},
      {"WL Spammer <spam@bad.net>", "ann@example.org", "0:keep@remote.net\r\n1:spam@bad.net\r\n"},
      {"BLACKLIST spam@bad.net, REMOVE", "ann@example.org", "0:keep@remote.net\r\n"},
      {"BL other@bad.net, ann@example.org", "ann@example.org", "0:keep@remote.net\r\n0:other@bad.net\r\n"},
      // Another account's rules, or no login: refused.
      {"BL x@bad.net, bob@example.org", "ann@example.org", "0:keep@remote.net\r\n0:other@bad.net\r\n"},
      {"BL x@bad.net", "", "0:keep@remote.net\r\n0:other@bad.net\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    Reports.clear();
    Send(c.Line, "ann@example.org", c.Login);
    EXPECT_EQ(LoadFileToString(rules, false, true, false), c.Rules);
  }
}

}  // namespace
}  // namespace gs
