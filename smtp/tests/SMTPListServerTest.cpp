// The list server's pending confirmations, member files and owner and
// served-list tests.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/UtilsUnit.h"
#include "db/AccountRecords.h"
#include "platform/DateTimeCore.h"
#include "smtp/SMTPUnitListMembers.h"
#include "smtp/SMTPUnitListServer.h"
#include "smtp/tests/SMTPDeliveryFixture.h"

namespace gs {
namespace {

using test::MakeAccount;

class ListServerTest : public test::TDeliveryTest {
protected:
  void SetUp() override {
    TDeliveryTest::SetUp();
    Server = MakeAccount(aaListServer, "lists@example.org");
    Server.Set(ListFields::MailingListFile, "lists.txt;extra");
    ConfirmFile = ConfigFolder + "lists.txt.confirm.dat";
  }
  std::string ConfirmText() { return LoadFileToString(ConfirmFile, false, true, false); }
  // A group account with the given members.
  void AddGroup(const std::string& address, const std::string& members) {
    TUserSetting group = MakeAccount(aaGroup, address);
    const std::string file = address.substr(0, address.find('@')) + ".txt";
    group.Set(ListFields::MailingListFile, file);
    Accounts.Add(group);
    std::ofstream(ConfigFolder + file, std::ios::binary) << members;
  }

  TUserSetting Server;
  std::string ConfirmFile;
};

// A request is answered within four hours and no later; the expired line is
// gone from the file afterwards (the last one deleting it).
TEST_F(ListServerTest, ConfirmationsExpireAfterFourHours) {
  const TDateTime asked = std::floor(NowLocal()) + 10.0 / 24;  // 10:00, on an even second
  struct TCase {
    double Minutes;
    bool Confirmed;
  } const kCases[] = {{0, true}, {239, true}, {241, false}};
  for (const TCase& c : kCases) {
    const std::string token = NewListConfirmationToken();
    AddListConfirmation(Server, "ann@remote.net;4", "news@example.org", token, "JOIN news, ann@remote.net", asked);
    std::string member = "ignored", list, command;
    const TDateTime now = asked + c.Minutes / (24 * 60);
    EXPECT_EQ(CheckListConfirmation(Server, member, "Re: [" + token + "]", list, command, true, now), c.Confirmed)
        << c.Minutes;
    if (c.Confirmed) {
      EXPECT_EQ(member, "ann@remote.net");  // cut at its first ";"
      EXPECT_EQ(list, "news@example.org");
      EXPECT_EQ(command, "JOIN news, ann@remote.net");
    }
    EXPECT_FALSE(test::TDeliveryTest::Exists(ConfirmFile)) << c.Minutes;
  }
}

// The walk runs from the end: of two lines with the same token the later is
// taken first; a command with ";" and blanks comes back as it went in.
TEST_F(ListServerTest, LaterRequestTakenFirst) {
  AddListConfirmation(Server, "first@remote.net", "a@example.org", "tok1", "JOIN a");
  AddListConfirmation(Server, "second@remote.net", "b@example.org", "tok1", "JOIN b; x+y %");
  std::string member, list, command;
  ASSERT_TRUE(CheckListConfirmation(Server, member, "tok1", list, command, true));
  EXPECT_EQ(member, "second@remote.net");
  EXPECT_EQ(command, "JOIN b; x+y %");
  ASSERT_TRUE(CheckListConfirmation(Server, member, "tok1", list, command, true));
  EXPECT_EQ(member, "first@remote.net");
  EXPECT_FALSE(CheckListConfirmation(Server, member, "tok1", list, command, true));
  EXPECT_FALSE(Exists(ConfirmFile));
}

// A token counts only as a word of its own and only for its own line:
// inside a longer word it is no answer, an empty token is never stored, and
// without AnyMember the reply must come from the line's member.
TEST_F(ListServerTest, TokenMatchedWholeAndBoundToMember) {
  const std::string token = NewListConfirmationToken();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(token, NewListConfirmationToken());
  AddListConfirmation(Server, "Ann <ann@remote.net>", "news@example.org", token, "LEAVE news");
  AddListConfirmation(Server, "bob@remote.net", "news@example.org", "", "LEAVE news");
  EXPECT_EQ(ConfirmText().find("bob@"), std::string::npos);

  std::string member = "bob@remote.net", list, command;
  const std::string texts[] = {"x" + token, token + "0", token.substr(1), "anything"};
  for (const std::string& text : texts)
    EXPECT_FALSE(CheckListConfirmation(Server, member, text, list, command, true)) << text;
  EXPECT_FALSE(CheckListConfirmation(Server, member, token, list, command, false));
  member = "ANN@remote.net";
  ASSERT_TRUE(CheckListConfirmation(Server, member, "Subject: " + token + ".", list, command, false));
  EXPECT_EQ(member, "Ann <ann@remote.net>");
}

// Without a list file there is nowhere to keep requests.
TEST_F(ListServerTest, NoListFileNoRequests) {
  Server.Set(ListFields::MailingListFile, "");
  AddListConfirmation(Server, "ann@remote.net", "news@example.org", "tok", "JOIN news");
  std::string member, list, command;
  EXPECT_FALSE(CheckListConfirmation(Server, member, "tok", list, command, true));
  EXPECT_FALSE(Exists(ConfigFolder + ".confirm.dat"));
}

// Lines whose time cannot be read stay; the others are still found.
TEST_F(ListServerTest, UnreadableLinesKept) {
  std::ofstream(ConfirmFile, std::ios::binary) << "junk\r\nx;y;notatime;tok;JOIN\r\n";
  AddListConfirmation(Server, "ann@remote.net", "news@example.org", "tok", "JOIN news");
  std::string member, list, command;
  ASSERT_TRUE(CheckListConfirmation(Server, member, "tok", list, command, true));
  EXPECT_EQ(member, "ann@remote.net");
  EXPECT_EQ(ConfirmText(), "junk\r\nx;y;notatime;tok;JOIN\r\n");
}

// Requests added and answered from many threads at once: none is lost or
// answered twice, and the file is gone at the end.
TEST_F(ListServerTest, ConcurrentRequestsNotLost) {
  constexpr int kThreads = 4, kEach = 6;
  std::atomic<int> confirmed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string token = NewListConfirmationToken();
        const std::string address = "m" + std::to_string(t) + "x" + std::to_string(i) + "@remote.net";
        AddListConfirmation(Server, address, "news@example.org", token, "JOIN news");
        std::string member = address, list, command;
        if (CheckListConfirmation(Server, member, token, list, command, false) && member == address) ++confirmed;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(confirmed.load(), kThreads * kEach);
  EXPECT_FALSE(Exists(ConfirmFile));
}

// Member files: addresses (display names, case), group references in
// brackets and bare group names, and the line count with and without
// CountAll.
TEST_F(ListServerTest, FindInMemberFileFollowsGroupsAndCounts) {
  AddGroup("team@example.org", "zed@example.org\r\n");
  const std::string file = ConfigFolder + "members.txt";
  std::ofstream(file, std::ios::binary) << "Ann <ann@remote.net>;4\r\n"
                                           "[team@example.org];1\r\n"
                                           "Bob@Remote.NET.;5;&name=Bob\r\n"
                                           "\r\n"
                                           "other.org\r\n"
                                           "last@remote.net\r\n";
  struct TCase {
    const char* Address;
    bool CountAll;
    bool Found;
    int32_t Lines;
  } const kCases[] = {
      {"ann@remote.net", false, true, 1},
      {"<ANN@remote.net>", true, true, 6},
      {"zed@example.org", false, true, 2},  // through the group reference
      {"bob@remote.net", false, true, 3},   // case and a final "." ignored
      {"anyone@other.org", false, true, 5}, // a name without "@" is a group
      {"last@remote.net", false, true, 6},
      {"stranger@remote.net", false, false, 6},
      {"stranger@remote.net", true, false, 6},
      {"remote.net", false, false, 6},
  };
  for (const TCase& c : kCases) {
    int32_t lines = -1;
    EXPECT_EQ(FindInMemberFile(file, c.Address, c.CountAll, lines), c.Found) << c.Address;
    EXPECT_EQ(lines, c.Lines) << c.Address;
  }
  int32_t lines = -1;
  EXPECT_FALSE(FindInMemberFile(ConfigFolder + "missing.txt", "ann@remote.net", true, lines));
  EXPECT_EQ(lines, 0);
  EXPECT_FALSE(FindInMemberFile("", "ann@remote.net", true, lines));
  EXPECT_EQ(lines, 0);
}

// Without a list file a list server serves the lists of its own domain; with
// one, only the lists it names (unless it sends to another member source).
TEST_F(ListServerTest, ServedListsWithAndWithoutListFile) {
  const std::string me = "lists@example.org";
  std::ofstream(ConfigFolder + "lists.txt", std::ios::binary) << "news@example.org\r\nSales <sales@other.org>\r\n";
  struct TCase {
    const char* ListFile;
    TAllList Source;
    const char* List;
    bool Served;
  } const kCases[] = {
      {"", alListFile, "any@example.org", true},
      {"", alListFile, "any@EXAMPLE.org", true},
      {"", alListFile, "any@other.org", false},
      {"", alListFile, "any", true},  // no domain: the primary one
      {"lists.txt", alListFile, "news@example.org", true},
      {"lists.txt", alListFile, "<SALES@other.org>", true},
      {"lists.txt", alListFile, "any@example.org", false},
      {"lists.txt", alDomain, "any@example.org", true},
      {"lists.txt", alDomain, "sales@other.org", false},
  };
  for (const TCase& c : kCases) {
    Server.Set(ListFields::MailingListFile, c.ListFile);
    Server.Set(ListFields::SendAllLists, c.Source);
    EXPECT_EQ(IsListServedByListServer(Server, me, c.List), c.Served) << c.ListFile << " " << c.List;
  }
}

// Owners: any sender against any owner item, case of the domain ignored,
// group references followed.
TEST_F(ListServerTest, OwnersIncludeGroupMembers) {
  AddGroup("admins@example.org", "zed@example.org\r\n");
  Server.Set(ListFields::OwnerAddress, "boss@Example.org; [admins@example.org]");
  struct TCase {
    const char* Senders;
    bool Owner;
  } const kCases[] = {
      {"boss@example.org", true},
      {"stranger@remote.net;<boss@EXAMPLE.ORG>", true},
      {"Zed <zed@example.org>", true},
      {"boss@remote.net", false},
      {"", false},
  };
  for (const TCase& c : kCases) EXPECT_EQ(IsListServerOwner(c.Senders, Server), c.Owner) << c.Senders;
}

// A confirmation answered by someone else than the member (the owner, when
// the owner confirms): with AnyMember the line's member comes back.
TEST_F(ListServerTest, OwnerConfirmsForTheMember) {
  const std::string token = NewListConfirmationToken();
  AddListConfirmation(Server, "ann@remote.net;4", "news@example.org", token, "JOIN-DIGEST news, ann@remote.net");
  std::string member = "owner@example.org", list, command;
  EXPECT_FALSE(CheckListConfirmation(Server, member, "Re: " + token, list, command, false));
  ASSERT_TRUE(CheckListConfirmation(Server, member, "Re: " + token, list, command, true));
  EXPECT_EQ(member, "ann@remote.net");
  EXPECT_EQ(command, "JOIN-DIGEST news, ann@remote.net");
}

// An appended member line reads back as the file's last line, the lines
// before it as they were; a line the readers could not give back whole is
// refused and the file left as it was.
TEST_F(ListServerTest, AppendedMemberLinesReadBackAsWritten) {
  const std::string file = ConfigFolder + "members.txt";
  const std::string longest(kMemberLineMax, 'a');
  struct TCase {
    const char* Before;
    std::string Line;
    bool Appended;
  } const kCases[] = {
      {"", "ann@remote.net;4", true},
      {"bob@remote.net", "ann@remote.net", true},
      {"bob@remote.net\r", "ann@remote.net", true},  // a lone CR ends the last line
      {"bob@remote.net\r\n", longest, true},
      {"bob@remote.net\r\n", longest + "a", false},
      {"bob@remote.net\r\n", "ann@remote.net\r\nanyone", false},
      {"bob@remote.net\r\n", std::string("ann@remote.net\0x", 16), false},
      {"", "\xEF\xBB\xBF" "ann@remote.net", false},  // read as the file's mark
      // A file of its mark alone has no line to end: the member comes first.
      {"\xEF\xBB\xBF", "ann@remote.net", true},
      {"\xEF\xBB\xBF" "bob@remote.net", "ann@remote.net", true},
  };
  // The lines as the readers take them: a mark in front is the file's.
  const auto lines = [](std::string text) {
    StripUTF8BOM(text);
    return SplitFileLines(text);
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.Line));
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.Before;
    std::vector<std::string> expected = lines(c.Before);
    EXPECT_EQ(AppendListMemberLine(file, c.Line), c.Appended);
    const std::string text = LoadFileToString(file, false, true, false);
    if (!c.Appended) {
      EXPECT_EQ(text, c.Before);
      continue;
    }
    expected.push_back(c.Line);
    EXPECT_EQ(lines(text), expected);
  }
}

// A line starting with a byte-order mark that a rewrite moves to the top
// keeps it: the readers take a mark there for the file's own.
TEST_F(ListServerTest, RewriteKeepsTheMarkOfALineMovedToTheTop) {
  const std::string file = ConfigFolder + "members.txt";
  const std::string marked = "\xEF\xBB\xBF" "ann@remote.net";
  for (const char* head : {"", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(std::string(head).empty() ? "no mark" : "the file's mark");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << head << "bob@remote.net\r\n" << marked << "\r\n";
    ASSERT_TRUE(RewriteListMemberFile(file, [](std::string& line) { return line != "bob@remote.net"; }));
    std::string text = LoadFileToString(file, false, true, false);
    ASSERT_TRUE(text.starts_with("\xEF\xBB\xBF"));
    EXPECT_EQ(SplitFileLines(text.substr(3)), std::vector<std::string>{marked});
  }
}

// Member files change by the rename of a complete new file: a reader running
// beside the writer always finds the file, whole.
TEST_F(ListServerTest, MemberFileRewritesNeverShowAPartialList) {
  const std::string file = ConfigFolder + "members.txt";
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "member" + std::to_string(i) + "@remote.net;1\r\n";
  std::ofstream(file, std::ios::binary) << text;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      bool shortRead = false;
      const std::string seen = LoadFileToString(file, false, true, false, &shortRead);
      if (seen.size() < text.size() - 64 || seen.compare(0, 24, text, 0, 24) != 0 || seen.back() != '\n') ++bad;
    }
  });
  for (int round = 0; round < 15; ++round) {
    ASSERT_TRUE(RewriteListMemberFile(file, [&](std::string& line) {
      if (line.rfind("member1999@", 0) == 0) return false;  // dropped ...
      if (line.rfind("member5@", 0) == 0) line = "member5@remote.net;" + std::to_string(round % 7);
      return true;
    }));
    ASSERT_TRUE(AppendListMemberLine(file, "member1999@remote.net;1"));  // ... and added again
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  int32_t lines = 0;
  EXPECT_TRUE(FindInMemberFile(file, "member5@remote.net", true, lines));
  EXPECT_EQ(lines, 2000);
  EXPECT_NE(LoadFileToString(file, false, true, false).find("member5@remote.net;0\r\n"), std::string::npos);
  EXPECT_FALSE(RewriteListMemberFile(ConfigFolder + "missing.txt", [](std::string&) { return true; }));
  EXPECT_FALSE(Exists(ConfigFolder + "missing.txt"));
}

// The member-line grammar and the split of a database source.
TEST(ListMemberGrammar, FieldsRightsAndDatabaseSource) {
  std::string rights;
  EXPECT_EQ(ParseListMemberLine(" Ann <ann@x.org> ; 5 ;&a=b", rights, true), "ann@x.org");
  EXPECT_EQ(rights, "5");
  EXPECT_EQ(ParseListMemberLine("Ann <ann@x.org>", rights, false), "Ann <ann@x.org>");
  EXPECT_EQ(rights, "");
  struct TRights {
    const char* Text;
    uint8_t Default;
    int32_t Rights;
    const char* Written;
  } const kRights[] = {{"", 0, 3, ""}, {"0", 0, 3, ""}, {"5", 0, 5, "5"}, {" 1 ", 0, 1, "1"},
                       {"", 7, 7, ""}, {"3", 7, 3, "3"}, {"x", 1, 1, ""}};
  for (const TRights& r : kRights) {
    EXPECT_EQ(ListMemberRights(r.Text, r.Default), r.Rights) << r.Text;
    EXPECT_EQ(FormatListMemberRights(r.Rights, r.Default), r.Written) << r.Text;
  }
  EXPECT_TRUE(ListMemberHasRight("", kMemberRightPost, 0));
  EXPECT_FALSE(ListMemberHasRight("1", kMemberRightPost, 0));

  std::string connection, sql;
  ParseListSQLSource("sqlite,lists.db,user,SELECT a, b FROM m WHERE x = 1;pw,,opt", connection, sql);
  EXPECT_EQ(connection, "sqlite;lists.db;user;pw;;opt");
  EXPECT_EQ(sql, "SELECT a, b FROM m WHERE x = 1");
  TUserSetting list;
  list.Set(ListFields::MailingListFile, "a,b,c,SELECT 1;unused;d,e,f");
  EXPECT_EQ(ListDatabaseSource(list), "a,b,c,SELECT 1;d,e,f");
}

}  // namespace
}  // namespace gs
