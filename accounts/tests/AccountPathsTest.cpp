// Mailbox folders and account addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnit.h"
#include "accounts/tests/DomainTestSupport.h"

namespace gs {
namespace {

class AccountPathsTest : public test::DomainTest {
protected:
  void SetUp() override {
    DomainTest::SetUp();
    saved = MailboxSettings();
    root = mail.Path() + "/";
    MailServer().Set(TMailServer::PathStyle, 1);
    PublishMailServerSettings();
    Serve({"example.org", "d", "alias.org"});
  }
  void TearDown() override {
    SetMailboxSettings(saved);
    DomainTest::TearDown();
  }
  void Separator(char c) {
    TMailboxSettings s = MailboxSettings();
    s.AddressDetailSeparator = c;
    SetMailboxSettings(s);
  }
  void Prefix(bool on, uint8_t length, uint8_t width) {
    TMailboxSettings s = MailboxSettings();
    s.MailboxPrefixFolders = on;
    s.MailboxPrefixLength = length;
    s.MailboxPrefixWidth = width;
    SetMailboxSettings(s);
  }
  static TUserSetting Account(TAliasAttribute kind, const std::string& alias, int32_t domainNumber) {
    TUserSetting a;
    a.Set(TUserSetting::Attribute, kind);
    a.Set(TUserSetting::Alias, alias);
    a.Set(TUserSetting::TrueDomainIndex, domainNumber);
    return a;
  }

  TMailboxSettings saved;
  std::string root;
};

TEST_F(AccountPathsTest, FullMailboxPathStaysBelowTheMailRoot) {
  const std::string elsewhere = mail.Path() + "/boxes";
  const struct {
    std::string Path;
    bool Inbox;
    std::string Subfolder;
    std::string Expected;  // "" = refused
  } kCases[] = {
      {"D/peter", true, "", root + "D/peter/inbox/"},
      {"D\\peter", true, "Sent;x", root + "D/peter/Sent/"},
      {"D/peter/", false, "", root + "D/peter/"},
      {"D//peter", false, "Sent/2015", root + "D/peter/Sent/2015/"},
      {"D/peter", false, "Sent/", root + "D/peter/Sent//"},
      {"", true, "", root + "inbox/"},
      {"", false, "Archive", root + "Archive/"},
      // An absolute path below the mail root; doubled delimiters collapse.
      {elsewhere + "//peter", false, "", elsewhere + "/peter/"},
      // Refused: the root itself, parts that climb or hold control bytes,
      // absolute paths outside the server's roots or above the mail root.
      {"", false, "", ""},
      {"D/../../etc", false, "", ""},
      {"..", true, "", ""},
      {"D/./peter", false, "", ""},
      {"D/peter", false, "../../other", ""},
      {"D/peter", false, "Sent/../..", ""},
      {"D/peter", false, "/etc", ""},
      {"D/pe\nter", false, "", ""},
      {"D/peter", false, std::string("Se\0nt", 5), ""},
      {"/etc/passwd", false, "", ""},
      {"C:\\mail\\peter", false, "", ""},
      {mail.Path(), false, "", ""},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(FullMailboxPath(c.Path, c.Inbox, c.Subfolder), c.Expected) << c.Path << " | " << c.Subfolder;
  // No mail root: nothing relative can be placed.
  MailServer().Set(TMailServer::MailPath, "");
  PublishMailServerSettings();
  EXPECT_EQ(FullMailboxPath("D/peter", true), "");
}

// The root's canonical form is kept between calls: each root in turn must
// be judged on its own, the ones that climb or vanish refusing everything.
TEST_F(AccountPathsTest, FullMailboxPathJudgesEachMailRootInTurn) {
  const std::string base = mail.Path();
  const struct {
    std::string Root;
    std::string Expected;  // of "D/peter" with its inbox; "" = refused
  } kRoots[] = {
      {base + "/a/../b/", base + "/a/../b/D/peter/inbox/"},
      {"../up/", ""},
      {"x/../", ""},
      {"rel/x/../", "rel/x/../D/peter/inbox/"},
      {base + "/c", ""},  // no delimiter at the end: "cD" is not below "c"
      {base + "/c\\", base + "/c\\D/peter/inbox/"},
      {root, root + "D/peter/inbox/"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& r : kRoots) {
      MailServer().Set(TMailServer::MailPath, r.Root);
      PublishMailServerSettings();
      EXPECT_EQ(FullMailboxPath("D/peter", true), r.Expected) << r.Root;
      // The account's own folder, without the inbox, is judged the same way.
      const std::string own = r.Expected.empty() ? "" : r.Expected.substr(0, r.Expected.size() - 6);
      EXPECT_EQ(FullMailboxPath("D/peter"), own) << r.Root;
      EXPECT_EQ(FullMailboxPath("", false), "") << r.Root;
    }
  }
}

// An account's own folder (no inbox, no subfolder), the form every login and
// delivery asks for: plain paths, and the ones next to them that must still
// collapse or be refused.
TEST_F(AccountPathsTest, AccountFolderPathsCollapseOrRefuseLikeAnyOther) {
  const struct {
    std::string Path;
    std::string Expected;  // "" = refused
  } kCases[] = {
      {"D/peter", root + "D/peter/"},
      {"D/peter/", root + "D/peter/"},
      {"D\\peter", root + "D/peter/"},
      {"D/\\peter\\", root + "D/peter/"},
      {"D//peter//", root + "D/peter/"},
      {"D/.../..peter/x.", root + "D/.../..peter/x./"},
      {".d/p", root + ".d/p/"},
      {"p", root + "p/"},
      {"D/./peter", ""},
      {"D/peter/..", ""},
      {"./D", ""},
      {"D/pe\tter", ""},
      {std::string("D/pe\0ter", 8), ""},
      {"/D/peter", ""},
      {"\\D\\peter", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(FullMailboxPath(c.Path), c.Expected) << c.Path;
}

// The account's own folder takes a short way for plain paths, reading the
// path where it lies in the record. Every path of up to four of the bytes
// that decide the way must come out as the checked way makes it, which the
// inbox form always takes: the same folder with "inbox/" after it, or
// refused both ways. Both delimiter styles, as one of them keeps "\\".
TEST_F(AccountPathsTest, OwnFolderMatchesTheCheckedWay) {
  const std::string bytes = "a./\\:";
  for (const uint8_t style : {1, 2}) {
    MailServer().Set(TMailServer::PathStyle, style);
    PublishMailServerSettings();
    std::vector<std::string> paths = {""};
    for (size_t length = 1; length <= 4; ++length) {
      std::vector<std::string> longer;
      for (const std::string& path : paths)
        if (path.size() == length - 1)
          for (char c : bytes) longer.push_back(path + c);
      paths.insert(paths.end(), longer.begin(), longer.end());
    }
    for (const std::string& path : paths) {
      if (path.empty() || path[0] == '/' || path[0] == '\\') continue;  // the root itself, or absolute
      TUserSetting account;
      account.Set(UserFields::MailBoxPath, path);
      const std::string own = FullMailboxFolder(account.View(UserFields::MailBoxPath));
      const std::string inbox = FullMailboxPath(path, true);
      EXPECT_EQ(own.empty() ? "" : own + "inbox/", inbox) << path << " style " << int(style);
    }
    // Plain paths are placed, their "\\" turned to "/" in style 1 only.
    EXPECT_EQ(FullMailboxFolder("a.\\a"), root + (style == 1 ? "a./a/" : "a.\\a/"));
  }
}

// The block scan of a path's parts against the bytewise one: every path of
// up to five bytes over the bytes that matter to it, then longer ones made
// of the same bytes, so that each kind of byte and each part stands across
// the 16-byte blocks and at the last places the blocks cover (62, 63) and
// just past them, in both modes.
TEST(PathPartsScanTest, BlockScanJudgesAsTheBytewiseOne) {
  const std::string bytes = std::string("a./\\:") + '\x01' + '\x7f' + '\x80';
  const auto same = [](const std::string& path) {
    for (const bool plain : {false, true}) {
      bool fast = false, bytewise = false;
      const bool passed = ScanPathParts(path, plain, &fast);
      ASSERT_EQ(passed, ScanPathPartsBytewise(path, plain, &bytewise)) << '"' << path << "\" plain " << plain;
      if (passed) ASSERT_EQ(fast, bytewise) << '"' << path << "\" plain " << plain;
    }
  };
  std::vector<std::string> paths = {""};
  for (size_t from = 0; paths.back().size() < 5;) {
    const size_t to = paths.size();
    for (; from < to; ++from)
      for (char c : bytes) paths.push_back(paths[from] + c);
  }
  for (const std::string& path : paths) same(path);
  uint32_t seed = 12345;
  const auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (int round = 0; round < 20000; ++round) {
    const size_t length = next() % 80;
    // Mostly name bytes, so that longer paths pass often enough to count.
    std::string path;
    for (size_t i = 0; i < length; ++i) path += next() % 4 == 0 ? bytes[next() % bytes.size()] : 'a';
    same(path);
  }
  for (const size_t length : {15, 16, 31, 32, 62, 63, 64, 65}) {
    for (const char* tail : {".", "..", "/", "\\", ":", "/.", "//"}) {
      std::string path(length, 'a');
      path.replace(path.size() - std::min(path.size(), std::strlen(tail)), std::string::npos, tail);
      same(path);
      same(tail + std::string(length, 'a'));
    }
  }
}

// Every byte value at every place of an account's path and of a folder
// below it: a control byte (below 0x20, or 0x7F) is refused wherever it
// stands, any other byte is kept. Whole "." and ".." parts are refused at
// every place; longer runs of dots are names.
TEST_F(AccountPathsTest, EveryByteAtEveryPlaceOfAPath) {
  const std::string path = "D/peter", below = "Sent";
  for (int value = 0; value < 256; ++value) {
    const char c = static_cast<char>(value);
    // Delimiters, the drive colon and the subfolder's ";" have tests of their own.
    if (c == '/' || c == '\\' || c == ':' || c == ';') continue;
    const bool control = value < 0x20 || value == 0x7F;
    for (size_t at = 0; at <= path.size(); ++at) {
      std::string changed = path;
      changed.insert(at, 1, c);
      EXPECT_EQ(FullMailboxPath(changed), control ? "" : root + changed + "/") << value << " at " << at;
    }
    for (size_t at = 0; at <= below.size(); ++at) {
      std::string changed = below;
      changed.insert(at, 1, c);
      EXPECT_EQ(FullMailboxPath(path, false, changed), control ? "" : root + path + "/" + changed + "/")
          << value << " at " << at;
    }
  }
  const std::vector<std::string> parts = {"D", "peter", "x"};
  for (size_t at = 0; at <= parts.size(); ++at) {
    for (const std::string dots : {".", "..", "..."}) {
      std::vector<std::string> with = parts;
      with.insert(with.begin() + static_cast<std::ptrdiff_t>(at), dots);
      std::string joined;
      for (const std::string& part : with) joined += (joined.empty() ? "" : "/") + part;
      const std::string expected = dots == "..." ? root + joined + "/" : "";
      EXPECT_EQ(FullMailboxPath(joined), expected) << joined;
      EXPECT_EQ(FullMailboxPath(path, false, joined), dots == "..." ? root + path + "/" + joined + "/" : "")
          << joined;
    }
  }
}

TEST_F(AccountPathsTest, DelimitersFollowThePathStyle) {
  MailServer().Set(TMailServer::PathStyle, 0);
  PublishMailServerSettings();
  // Style 0 asks for "\\", which is no delimiter here: "/" all the same.
  EXPECT_EQ(FullMailboxPath("D/peter", true), root + "D/peter/inbox/");
  EXPECT_EQ(FullMailboxPath("D\\peter"), root + "D/peter/");
  EXPECT_EQ(FullMailboxPath("D\\\\peter"), root + "D/peter/");
}

TEST_F(AccountPathsTest, MakeMailboxPathOnlyForServedDomainsAndFolderNames) {
  const struct {
    const char* Address;
    bool Trailing;
    const char* Expected;
  } kCases[] = {
      {"Con@EXAMPLE.ORG", true, "example.org/Con@/"},
      {"Peter@example.org", false, "example.org/Peter"},
      {" peter @ d ", true, "d/peter/"},
      {"peter", true, "example.org/peter/"},
      {"peter@", false, "example.org/peter"},
      // Refused: a domain the server does not serve, parts that are no
      // folder names.
      {"peter@elsewhere.org", true, ""},
      {"..@example.org", true, ""},
      {"a/b@example.org", true, ""},
      {"a\\..\\b@example.org", true, ""},
      {"@example.org", true, ""},
      {"peter@..", true, ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(MakeMailboxPath(c.Address, c.Trailing), c.Expected) << c.Address;
  // An alias domain's account may live in another domain of its group.
  SetDomainAliasGroups({{0, 2}});
  calls.AccountDomains["anna@example.org"] = "alias.org";
  EXPECT_EQ(MakeMailboxPath("anna@example.org", true), "alias.org/anna/");
  EXPECT_EQ(AddressInAccountDomain("anna@example.org"), "anna@alias.org");
  EXPECT_EQ(AddressInAccountDomain("anna"), "anna");
}

TEST_F(AccountPathsTest, NewMailboxPathExamples) {
  TMailboxSettings s = MailboxSettings();
  s.PathDelimiter = '/';
  SetMailboxSettings(s);
  const struct {
    bool On;
    uint8_t Length, Width;
    std::string Aliases;
    const char* FolderPath;
    const char* Expected;
  } kCases[] = {
      {true, 2, 1, "peter;pete", "", "d/p/e/peter/"},
      {true, 2, 0, "peter;pete", "", "d/pe/peter/"},
      {true, 6, 0, "peter;pete", "", "d/peter;/peter/"},
      {true, 3, 3, "peter", "", "d/pet/peter/"},
      {false, 2, 1, "peter", "", "d/peter/"},
      {false, 0, 0, " Con ", "", "d/Con@/"},
      {false, 0, 0, "mr.", "", "d/mr_/"},
      {false, 0, 0, "pe?t*er", "", "d/peter/"},
      {false, 0, 0, "peter", "boxes\\\\d", "boxes\\d/peter/"},
      {true, 4, 2, "a.b.c", "", "d/a./b./a.b.c/"},
      // A final "." is replaced, so ".." is a name.
      {false, 0, 0, "..", "", "d/._/"},
      // Refused.
      {false, 0, 0, "a/b", "", ""},
      {true, 2, 0, "..x", "", ""},
      {false, 0, 0, "peter", "boxes/../..", ""},
      {false, 0, 0, std::string(130, 'p'), "", ""},
  };
  for (const auto& c : kCases) {
    Prefix(c.On, c.Length, c.Width);
    EXPECT_EQ(NewMailboxPath("d", c.Aliases, c.FolderPath), c.Expected) << c.Aliases << " " << int(c.Length);
  }
  Prefix(false, 0, 0);
  EXPECT_EQ(NewMailboxPath("../x", "peter", ""), "");
  s.PathDelimiter = '\\';
  SetMailboxSettings(s);
  EXPECT_EQ(NewMailboxPath("d", "peter", ""), "d\\peter\\");
}

TEST_F(AccountPathsTest, AccountFolders) {
  TUserSetting user = Account(aaUser, "peter", 1);
  user.Set(UserFields::MailBoxPath, "example.org/peter/");
  EXPECT_EQ(AccountMailboxPath(user, "x@y"), root + "example.org/peter/");
  // Other kinds: domain and first alias under the mail root.
  EXPECT_EQ(AccountMailboxPath(Account(aaGroup, "Staff;team", 2), "ignored@example.org"), root + "d/Staff/");
  EXPECT_EQ(AccountMailboxPath(Account(aaGroup, "staff", 0), "staff@D"), root + "d/staff/");
  EXPECT_EQ(AccountMailboxPath(Account(aaGroup, "staff", 0), "staff@elsewhere.org"), "");
  EXPECT_EQ(AccountMailboxPath(Account(aaGroup, "..", 1), ""), "");
  // Looked up by address.
  calls.Accounts["peter@example.org"] = {user, "example.org"};
  EXPECT_EQ(MailboxPathOfAddress("peter@example.org"), root + "example.org/peter/");
  EXPECT_EQ(MailboxPathOfAddress("peter@example.org", true), "example.org/peter/");
  calls.Accounts["staff@d"] = {Account(aaGroup, "staff", 2), "d"};
  EXPECT_EQ(MailboxPathOfAddress("staff@d", true), "");
  EXPECT_EQ(MailboxPathOfAddress("staff@d"), root + "d/staff/");
  EXPECT_EQ(MailboxPathOfAddress("nobody@d"), "");
}

TEST_F(AccountPathsTest, TrimMailboxPathCutsAtTheFirstNulOfUsersOnly) {
  TUserSetting user = Account(aaUser, "peter", 1);
  user.Set(UserFields::MailBoxPath, std::string("d/peter/\0old", 12));
  TUserSetting before = user;
  TrimMailboxPath(user);
  EXPECT_EQ(user.Get(UserFields::MailBoxPath), "d/peter/");
  // Only the length byte changed.
  before.Data()[decltype(UserFields::MailBoxPath)::kOffset] = 8;
  EXPECT_TRUE(user == before);
  TUserSetting list = Account(aaMailingList, "list", 1);
  list.Set(ListFields::MailingListFile, std::string("\0\0\x05" "ab\0c", 7));
  before = list;
  TrimMailboxPath(list);
  EXPECT_TRUE(list == before);
}

TEST_F(AccountPathsTest, Addresses) {
  TUserSetting user = Account(aaUser, "peter;pete", 3);
  EXPECT_EQ(AccountAddress(user), "peter@alias.org");
  EXPECT_EQ(AccountAddress(Account(aaUser, "peter", 0)), "peter@");
  EXPECT_EQ(AccountAddress(Account(aaUser, "peter", 9)), "peter@");
  // Through an alias domain: the primary domain, and the detail of the
  // address it was reached by.
  SetDomainAliasGroups({{0, 2}});
  Separator('+');
  EXPECT_EQ(AccountPrimaryAddress(user), "peter@example.org");
  EXPECT_EQ(AccountPrimaryAddress(user, "peter+news@alias.org"), "peter+news@example.org");
  EXPECT_EQ(AccountPrimaryAddress(user, "peter@alias.org"), "peter@example.org");
  calls.Accounts["pete+x@alias.org"] = {user, "alias.org"};
  EXPECT_EQ(PrimaryAddressOf("pete+x@alias.org", "pete+x@alias.org"), "peter+x@example.org");
  EXPECT_EQ(PrimaryAddressOf("pete+x@alias.org"), "peter@example.org");
  EXPECT_EQ(PrimaryAddressOf("Nobody <nobody@d>"), "nobody@d");
  std::string address = "peter";
  InsertAddressDetail(address, "x+tag@y");
  EXPECT_EQ(address, "+tagpeter");
  Separator('\0');
  address = "peter@d";
  InsertAddressDetail(address, "x+tag@y");
  EXPECT_EQ(address, "peter@d");
}

// The key of the access-time lines is the lower-cased primary address, with
// and without alias groups (the alias domain's accounts take the primary's
// name), and with the longest alias the record holds.
TEST_F(AccountPathsTest, PrimaryKeyIsTheLowerCasedPrimaryAddress) {
  const std::vector<TUserSetting> accounts = {
      Account(aaUser, "peter", 1),         Account(aaUser, "Peter.Lee;pete", 1), Account(aaUser, "PETER", 3),
      Account(aaUser, ";second", 2),       Account(aaUser, "\xC4nn;x", 1),      Account(aaUser, "nobody", 0),
      Account(aaUser, "Out.Of.Range", 9), Account(aaUser, std::string(255, 'W'), 3),
  };
  for (bool groups : {false, true}) {
    SetDomainAliasGroups(groups ? std::vector<std::vector<int32_t>>{{0, 2}} : std::vector<std::vector<int32_t>>{});
    for (int32_t index = -1; index <= GetDomainCount() + 1; ++index)
      EXPECT_EQ(PrimaryDomainByIndex(index), ResolveDomainAlias(DomainByIndex(index))) << index << " groups=" << groups;
    for (const TUserSetting& account : accounts) {
      TAddressKeyBuffer buffer;
      const std::string address = AccountPrimaryAddress(account);
      EXPECT_EQ(AccountPrimaryKey(account, buffer), LowerCaseAscii(address)) << address << " groups=" << groups;
    }
  }
  TAddressKeyBuffer buffer;
  EXPECT_EQ(PrimaryDomainByIndex(2), "example.org");
  EXPECT_EQ(AccountPrimaryKey(Account(aaUser, "PETER", 3), buffer), "peter@example.org");
}

TEST_F(AccountPathsTest, SplitAddressDetail) {
  const struct {
    char Separator;
    const char* Local;
    bool Keep;
    bool Result;
    const char* LocalAfter;
    const char* Detail;
  } kCases[] = {
      {'+', "peter+a+b", false, true, "peter", "a+b"},
      {'+', "peter + news ", false, true, "peter", "news"},
      {'+', "peter+a", true, true, "peter+a", "a"},
      {'+', "peter", false, false, "peter", ""},
      {'+', "\"peter+a\"", false, true, "peter", "a"},
      {'+', "\"peter\"", false, false, "peter", ""},
      {'\0', "peter+a", false, false, "peter+a", ""},
      {'-', "peter-", false, true, "peter", ""},
  };
  for (const auto& c : kCases) {
    Separator(c.Separator);
    std::string local = c.Local, detail;
    EXPECT_EQ(SplitAddressDetail(local, &detail, c.Keep), c.Result) << c.Local;
    EXPECT_EQ(local, c.LocalAfter) << c.Local;
    EXPECT_EQ(detail, c.Detail) << c.Local;
  }
}

TEST_F(AccountPathsTest, PhoneAliasesAndNames) {
  std::string names, phones;
  EXPECT_TRUE(SplitPhoneAliases("100;peter;+420-123;#7", names, phones));
  EXPECT_EQ(names, "100;peter");
  EXPECT_EQ(phones, "+420-123;#7");
  EXPECT_TRUE(SplitPhoneAliases(" ; peter ;; 12 *3 ;", names, phones));
  EXPECT_EQ(names, "peter;12 *3");
  EXPECT_EQ(phones, "");
  EXPECT_EQ(PhoneAliases("a;1;b;2"), "1;2");
  EXPECT_TRUE(IsPhoneAlias("*#+-0123456789"));
  EXPECT_FALSE(IsPhoneAlias("12a"));
  EXPECT_EQ(MailboxFolderName("\t peter. "), "peter_");
  EXPECT_EQ(MailboxFolderName("lpt1"), "lpt1@");

  TUserSetting user = Account(aaUser, "psmith;peter", 1);
  user.Set(TUserSetting::Name, "Peter Smith;sales");
  std::string last, first;
  SplitAccountName(user, last, first);
  EXPECT_EQ(first, "Peter");
  EXPECT_EQ(last, "Smith");
  EXPECT_EQ(calls.SplitNames.back(), "Peter Smith|psmith");
}

}  // namespace
}  // namespace gs
