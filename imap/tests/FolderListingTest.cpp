// The folder listing over real mailbox folders: the attribute texts of the
// own mailbox (special use, folder ids, the spam folder, RSS folders), the
// INBOX the walk adds itself, hidden and wrapper folders, the ancestors an
// access list leaves unselectable, a user share's virtual root and the
// subscribed-only walk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "Components/Lib/StringUnit.h"
#include "crypto/MD5.h"
#include "imap/FolderListing.h"
#include "imap/IMAPACL.h"
#include "imap/IMAPShared.h"
#include "imap/RSSUnit.h"
#include "imap/tests/MailboxTestSupport.h"

namespace gs {
namespace {

// Builds real directories, runs GetSubfolderListLowLevel over them and compares the attribute text
// it leaves for each listed name. Make lays out a user's folders, Own fills a request for that
// user's whole mailbox which a test may then vary, and Listed copies the result into a map. The
// requests only point to the fixture's List and Conn, so a test that walks again first empties
// List, to judge the second result alone. Folder ids cannot be foretold, which is why most
// expectations are patterns.
class FolderListingTest : public test::MailboxTest {
protected:
  void SetUp() override {
    MailboxTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function; without this check the
    // set-up would go on over a half-made mailbox.
    if (HasFatalFailure()) return;
    Settings.SpamFolderName = "Spam";
    Publish();
    Conn.IntegrateGW = gwConnectorIntegration;
    Conn.FolderMapping.Sent = "Sent";
  }
  // Names are appended to the mailbox path as they are, so that path has to end in a separator.
  // Parents are made too: "a/b" gives both a and a/b.
  void Make(const std::string& who, std::initializer_list<const char*> folders) {
    for (const char* f : folders) std::filesystem::create_directories(Mailbox(who) + f);
  }
  TFolderListRequest Own(const std::string& who) {
    TFolderListRequest r;
    r.Root = Mailbox(who);
    r.SpamEnabled = true;
    r.List = &List;
    r.Recurse = true;
    r.SpecialUseMode = 2;
    r.Connection = &Conn;
    return r;
  }
  // name -> attributes of everything listed.
  std::map<std::string, std::string> Listed() {
    // Keyed by name, so a name exported twice would count once in size().
    std::map<std::string, std::string> all;
    const std::unique_ptr<TAnsiStringList> names = List.ExportList();
    // Attributes is dereferenced unchecked, which holds because each name was just exported from
    // the same list.
    for (const std::string& name : *names) all[name] = *List.Attributes(name);
    return all;
  }
  // The pattern has to cover the whole text, so an attribute too many or in another place fails
  // the match.
  static bool Matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
  }

  TIMAPConnection Conn;
  TIMAPFolderList List;
};

TEST_F(FolderListingTest, OwnMailboxAttributesComeInTheirOrder) {
  // The directories "inbox" and "~spam" are expected back under the names INBOX and Spam.
  Make("alice@example.org", {"inbox", "Sent", "~spam"});
  GetSubfolderListLowLevel(Own("alice@example.org"));
  const auto listed = Listed();
  ASSERT_EQ(listed.size(), 3u) << ::testing::PrintToString(listed);
  EXPECT_TRUE(Matches(listed.at("INBOX"), R"(\\HasNoChildren \\FolderID_\S+)")) << listed.at("INBOX");
  EXPECT_TRUE(Matches(listed.at("Sent"), R"(\\HasNoChildren \\FolderID_\S+ \\Sent)")) << listed.at("Sent");
  // In mode 2 \Spam stands before the folder id; in mode 1, further down, it comes after it.
  EXPECT_TRUE(Matches(listed.at("Spam"), R"(\\HasNoChildren \\Noinferiors \\Spam \\FolderID_\S+)"))
      << listed.at("Spam");
  // The id is the folder's own, kept in its metadata: a second walk finds the same.
  const std::string sent = listed.at("Sent");
  List.ClearAndFree();
  GetSubfolderListLowLevel(Own("alice@example.org"));
  EXPECT_EQ(*List.Attributes("Sent"), sent);

  // Mode 1 reads the folder types; mode 0 adds nothing after the children.
  List.ClearAndFree();
  TFolderListRequest r = Own("alice@example.org");
  r.SpecialUseMode = 1;
  GetSubfolderListLowLevel(r);
  EXPECT_TRUE(Matches(*List.Attributes("INBOX"), R"(\\HasNoChildren \\FolderID_\S+ \\Inbox)"));
  EXPECT_TRUE(Matches(*List.Attributes("Spam"), R"(\\HasNoChildren \\Noinferiors \\FolderID_\S+ \\Spam)"));
  List.ClearAndFree();
  r.SpecialUseMode = 0;
  GetSubfolderListLowLevel(r);
  EXPECT_EQ(*List.Attributes("Sent"), "\\HasNoChildren");
}

TEST_F(FolderListingTest, AnInboxWithoutFolderAndRSSFolders) {
  Make("alice@example.org", {"News/Local", "Other"});
  TRSSMapping map;
  // The mapping names News alone: News is expected to carry \RSS, its subfolder News/Local is not.
  map.Add("alice@example.org", "News", "null");
  // Conn keeps a pointer to this local map, which is gone when the test body ends, so no walk may
  // use Conn after that.
  Conn.RSSMapping = &map;
  GetSubfolderListLowLevel(Own("alice@example.org"));
  const auto listed = Listed();
  // No inbox directory was made, so the id is computed from the name "INBOX" instead of coming
  // from a folder's metadata.
  EXPECT_EQ(listed.at("INBOX"), "\\HasNoChildren \\FolderID_" + MD5String("INBOX", true));
  EXPECT_TRUE(Matches(listed.at("News"), R"(\\HasChildren \\FolderID_\S+ \\RSS)")) << listed.at("News");
  EXPECT_TRUE(Matches(listed.at("News/Local"), R"(\\HasNoChildren \\FolderID_\S+)")) << listed.at("News/Local");
  EXPECT_TRUE(Matches(listed.at("Other"), R"(\\HasNoChildren \\FolderID_\S+)"));
  // Without Recurse the walk lists only the start's INBOX.
  List.ClearAndFree();
  TFolderListRequest r = Own("alice@example.org");
  r.Recurse = false;
  GetSubfolderListLowLevel(r);
  EXPECT_EQ(Listed().size(), 1u);
}

TEST_F(FolderListingTest, HiddenFoldersAndTheSpamSwitch) {
  // Three cases of hiding: ~x takes its subfolder "below" with it, ~spam depends on the switch,
  // and ~y lies under a visible folder.
  Make("alice@example.org", {"~x/below", "~spam", "Seen/~y"});
  TFolderListRequest r = Own("alice@example.org");
  r.SpamEnabled = false;
  GetSubfolderListLowLevel(r);
  auto listed = Listed();
  EXPECT_EQ(listed.size(), 2u) << ::testing::PrintToString(listed);
  EXPECT_TRUE(listed.count("INBOX") && listed.count("Seen"));
  // The only child of Seen is hidden, yet Seen still reports \HasChildren.
  EXPECT_TRUE(Matches(listed.at("Seen"), R"(\\HasChildren \\FolderID_\S+)"));
  List.ClearAndFree();
  r.SpamEnabled = true;
  GetSubfolderListLowLevel(r);
  listed = Listed();
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_TRUE(listed.count("Spam"));
}

TEST_F(FolderListingTest, WrappersAreListedOnlyWhenAsked) {
  Make("alice@example.org", {"W/child", "Empty"});
  // The wrapper file is empty: its presence alone marks the folder. The temporary stream closes at
  // the end of the statement, so the file is there before the walk.
  std::ofstream(Mailbox("alice@example.org") + "W/" + kWrapperFile) << "";
  std::filesystem::create_directories(Mailbox("alice@example.org") + "Lone");
  std::ofstream(Mailbox("alice@example.org") + "Lone/" + kWrapperFile) << "";
  GetSubfolderListLowLevel(Own("alice@example.org"));
  auto listed = Listed();
  // Leaving out the wrapper does not leave out what is below it: W/child is still listed.
  EXPECT_FALSE(listed.count("W"));
  EXPECT_TRUE(listed.count("W/child"));
  EXPECT_FALSE(listed.count("Lone"));
  List.ClearAndFree();
  TFolderListRequest r = Own("alice@example.org");
  r.NoselectWrappers = true;
  GetSubfolderListLowLevel(r);
  listed = Listed();
  ASSERT_TRUE(listed.count("W"));
  EXPECT_TRUE(Matches(listed.at("W"), R"(\\HasChildren \\Noselect \\FolderID_\S+)")) << listed.at("W");
  EXPECT_FALSE(listed.count("Lone")) << "a wrapper without listed children stays out";
}

TEST_F(FolderListingTest, AUserShareWithAccessListAncestors) {
  Make("bob@example.org", {"a/b", "c", "inbox"});
  TACLMap acl;
  // The path is relative to the share's root and written with a backslash, while the listing uses
  // "/". The stored value is the rights plus one; the flags expected for a/b below are those of
  // plain "lr".
  acl.Set("a\\b", "alice@example.org", RightsFromLetters("lr") + 1);
  acl.Set("inbox", "alice@example.org", RightsFromLetters("lrs") + 1);
  TFolderListRequest r;
  r.Root = Mailbox("bob@example.org");
  r.Kind = IMAPStoreRecords::TSharingType::UserSharing;
  r.Prefix = "~bob@example.org";
  r.UserId = "alice@example.org";
  r.ACL = &acl;
  // Both entries of the access list include the lookup right; c has no entry and so falls out.
  r.RequiredRights = kRightLookup;
  r.List = &List;
  r.Recurse = true;
  r.SpecialUseMode = 1;
  r.Connection = &Conn;
  r.Owner = "bob@example.org";
  r.OwnerAttribute = aaUser;
  GetSubfolderListLowLevel(r);
  const auto listed = Listed();
  // The four are the virtual root, INBOX, a and a/b.
  EXPECT_EQ(listed.size(), 4u) << ::testing::PrintToString(listed);
  ASSERT_TRUE(listed.count("~bob@example.org"));
  // rfind with position 0 tests for a prefix, so whatever follows \Shared is left open here.
  EXPECT_EQ(listed.at("~bob@example.org").rfind("\\HasChildren \\Noselect \\Virtual \\Shared", 0), 0u)
      << listed.at("~bob@example.org");
  EXPECT_EQ(listed.at("~bob@example.org").find("FolderID"), std::string::npos);
  ASSERT_TRUE(listed.count("~bob@example.org/INBOX"));
  EXPECT_NE(listed.at("~bob@example.org/INBOX").find("\\Shared"), std::string::npos);
  ASSERT_TRUE(listed.count("~bob@example.org/a"));
  // Alice has no entry for a itself. It is listed, unselectable, only because a/b below it is
  // visible to her.
  EXPECT_TRUE(Matches(listed.at("~bob@example.org/a"), R"(\\HasChildren \\Noselect \\FolderID_\S+ \\Shared.*)"))
      << listed.at("~bob@example.org/a");
  ASSERT_TRUE(listed.count("~bob@example.org/a/b"));
  const std::string ab = listed.at("~bob@example.org/a/b");
  EXPECT_NE(ab.find("\\Shared " + RightsToFlagNames(RightsFromLetters("lr")).substr(1)), std::string::npos) << ab;
  EXPECT_NE(ab.find("\\Owner_bob@example.org"), std::string::npos) << ab;
  EXPECT_FALSE(listed.count("~bob@example.org/c")) << "no rights there or below";
}

TEST_F(FolderListingTest, SubscribedOnlyAsksTheStoreForEachFolder) {
  Make("alice@example.org", {"Sub", "Unsub"});
  TFolderListRequest r = Own("alice@example.org");
  r.SubscribedOnly = true;
  // The path arrives with a trailing "/". The comparison minds the case: "Unsub/" ends in "sub/",
  // not "Sub/", so only the first folder passes. The length is tested first because size() - 4
  // would wrap round on a shorter path and make substr throw.
  r.SubscribedFlag = [](const std::string& path) { return path.size() >= 4 && path.substr(path.size() - 4) == "Sub/"; };
  GetSubfolderListLowLevel(r);
  const auto listed = Listed();
  EXPECT_TRUE(listed.count("Sub"));
  EXPECT_FALSE(listed.count("Unsub"));
  // The real reader: a folder never subscribed is not listed.
  List.ClearAndFree();
  r.SubscribedFlag = ReadSubscribedFlag;
  GetSubfolderListLowLevel(r);
  EXPECT_FALSE(Listed().count("Sub"));
}

}  // namespace
}  // namespace gs
