// Mailbox resolution over real mailbox folders: own folders with the
// created inbox and the spam folder, "~" shares with their rights, group
// shares and the longest shared name, the archive, wrapper folders, every
// escape form refused, and the SMTP engine's calls served by the unit.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "accounts/AccountUnitLookup.h"
#include "imap/IMAPACL.h"
#include "imap/MailboxResolution.h"
#include "imap/tests/MailboxTestSupport.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {
namespace {

using IMAPStoreRecords::TSharingType;

// Each test builds real folders and ACL files, resolves names as one of the accounts and compares
// the filled info. Rights joins the two steps, resolving and then asking for rights, so that a
// check fits on one line.
class MailboxResolutionTest : public test::MailboxTest {
protected:
  // The rights text of the address on the folder it resolves the name to;
  // "-" when the name does not resolve.
  std::string Rights(const std::string& address, const std::string& name, bool rootCheck = true) {
    TMailboxInfo info;
    // "-" is kept apart from an empty text, which means that the name resolved but the address has
    // no rights there.
    if (!GetMailboxInfo(Connection(address), name, info)) return "-";
    std::string rights;
    EXPECT_TRUE(GetMailboxRights(info, rights, address, "", rootCheck));
    return rights;
  }
  const std::string Alice = "alice@example.org", Bob = "bob@example.org";
};

TEST_F(MailboxResolutionTest, InboxOfAnOwnMailboxIsCreated) {
  // Makes sure that the folder seen afterwards was made by the resolution and not by the fixture.
  ASSERT_FALSE(IsDirectory(Mailbox(Alice) + "inbox"));
  TMailboxInfo info;
  ASSERT_TRUE(GetMailboxInfo(Connection(Alice), "INBOX", info));
  EXPECT_TRUE(IsDirectory(Mailbox(Alice) + "inbox"));
  EXPECT_EQ(info.General.SharingType, TSharingType::NoSharing);
  EXPECT_EQ(info.General.Folder, "inbox");
  EXPECT_EQ(info.General.RawMailbox, "inbox");
  EXPECT_EQ(info.General.OwnerEmail, Alice);
  EXPECT_EQ(info.Specific.AClOwnerEmail, Alice);
  EXPECT_EQ(info.Specific.BaseMailboxPath, Mailbox(Alice));
  // Equal to the base path for an own mailbox; the two differ when a share starts at a subfolder,
  // as in LongestGroupShareName.
  EXPECT_EQ(info.Specific.FullMailboxPath, Mailbox(Alice));
  EXPECT_EQ(info.Specific.FullFolderPath, Mailbox(Alice) + "inbox/");
  EXPECT_EQ(info.Specific.ACLFile, Mailbox(Alice) + "acl.dat");
  EXPECT_TRUE(info.Specific.HasSpamFolder);

  ForceDirectory(Mailbox(Alice) + "inbox/Sub", true);
  ASSERT_TRUE(GetMailboxInfo(Connection(Alice), "INBOX/Sub", info));
  // Only the first part is folded to "inbox": "Sub" keeps its case, and the slash becomes a
  // backslash.
  EXPECT_EQ(info.General.Folder, "inbox\\Sub");
  EXPECT_EQ(info.General.RawMailbox, "inbox\\Sub");
  // Another missing folder is not made.
  EXPECT_FALSE(GetMailboxInfo(Connection(Alice), "Drafts", info));
  // The failed call must leave no directory behind; the inbox is the exception.
  EXPECT_FALSE(IsDirectory(Mailbox(Alice) + "Drafts"));
}

TEST_F(MailboxResolutionTest, SpamFolderNameInAnyCase) {
  // On disk the folder is called "~spam"; clients know it by the name Junk.
  ForceDirectory(Mailbox(Alice) + "~spam", true);
  for (const char* name : {"Junk", "JUNK", "junk"}) {
    TMailboxInfo info;
    ASSERT_TRUE(GetMailboxInfo(Connection(Alice), name, info)) << name;
    EXPECT_EQ(info.General.Folder, "~spam") << name;
    // Keeps the spelling that was asked for: "JUNK" gives Folder "~spam" but RawMailbox "JUNK".
    EXPECT_EQ(info.General.RawMailbox, name);
    EXPECT_EQ(info.Specific.FullFolderPath, Mailbox(Alice) + "~spam/");
  }
  // An account without the spam folder has a plain folder of that name.
  AddUser("dave@example.org", sfmNoFolder);
  ForceDirectory(Mailbox("dave@example.org") + "Junk", true);
  TMailboxInfo info;
  ASSERT_TRUE(GetMailboxInfo(Connection("dave@example.org"), "Junk", info));
  EXPECT_EQ(info.General.Folder, "Junk");
}

TEST_F(MailboxResolutionTest, OwnerRightsWithoutTheFile) {
  ForceDirectory(Mailbox(Alice) + "~spam", true);
  ForceDirectory(Mailbox(Alice) + "Work", true);
  // The file tries to cut the owner down to l on Work and gives everyone else nothing; neither
  // entry may touch the owner's rights.
  Put(Mailbox(Alice) + "acl.dat", "alice@example.org,Work=l\r\nanyone,*=''\r\n");
  EXPECT_EQ(Rights(Alice, "Work"), kOwnerRights);
  // The name leads to "~spam", where the owner has a set of rights of its own.
  EXPECT_EQ(Rights(Alice, "Junk"), kOwnerSpamRights);
}

TEST_F(MailboxResolutionTest, UserShareRightsAndItsRoot) {
  ForceDirectory(Mailbox(Alice) + "Shared/Sub", true);
  ForceDirectory(Mailbox(Alice) + "~spam", true);
  // In this file "." stands for the root of the mailbox. The spam entry grants x, c and d on
  // purpose, to show below that they are taken away again.
  Put(Mailbox(Alice) + "acl.dat",
      "bob@example.org,.=lr,Shared=lrsi,~spam=lrsxcd\r\n"
      "carol@other.org,.=lr\r\n");
  TMailboxInfo info;
  ASSERT_TRUE(GetMailboxInfo(Connection(Bob), "~alice@example.org/Shared", info));
  EXPECT_EQ(info.General.SharingType, TSharingType::UserSharing);
  EXPECT_EQ(info.General.OwnerEmail, Alice);
  EXPECT_EQ(info.General.FImaginaryMailbox, "~alice@example.org");
  EXPECT_EQ(info.General.RawMailbox, "~alice@example.org\\Shared");
  EXPECT_EQ(info.General.Folder, "Shared");
  EXPECT_EQ(info.Specific.FullFolderPath, Mailbox(Alice) + "Shared/");
  EXPECT_EQ(info.Specific.AClOwnerEmail, Alice);
  EXPECT_EQ(info.Specific.UserAttribute, aaUser);

  EXPECT_EQ(Rights(Bob, "~alice@example.org/Shared"), "lrsi");
  // Sub has no entry of its own, so it gets the rights of Shared, with an 8 added to the text.
  EXPECT_EQ(Rights(Bob, "~alice@example.org/Shared/Sub"), "lrsi8");
  // The share's root: l and r give l alone when the root is checked.
  EXPECT_EQ(Rights(Bob, "~alice@example.org"), "l");
  // Without the root check the entry comes back as it is stored.
  EXPECT_EQ(Rights(Bob, "~alice@example.org", false), "lr");
  // The owner's spam folder gives no x, c or d to others.
  EXPECT_EQ(Rights(Bob, "~alice@example.org/Junk"), "lrs");
  // Empty and not "-": the name resolves, but Carol's only entry is for the root, and that one
  // does not pass down to Shared.
  EXPECT_EQ(Rights("carol@other.org", "~alice@example.org/Shared"), "");
}

TEST_F(MailboxResolutionTest, UserShareOfAMissingFolder) {
  // Removes the owner's whole mailbox directory, so that the two steps of the resolution can be
  // looked at apart.
  std::filesystem::remove_all(Mailbox("carol@other.org"));
  MailboxInfo::TGeneralMailboxInfo general;
  // The first step works from the name and the accounts, so it succeeds although there is nothing
  // on disk.
  ASSERT_TRUE(ResolveGeneralMailboxInfo(Connection(Bob).User, Bob, "~carol@other.org/Gone", general));
  EXPECT_EQ(general.SharingType, TSharingType::UserSharing);
  EXPECT_EQ(general.Folder, "Gone");
  TSpecificMailboxInfo specific;
  // The second step looks at the disk and fails for the missing folder, yet it makes the owner's
  // mailbox directory again, as the next check shows.
  EXPECT_FALSE(FillSpecificMailboxInfo(general, specific));
  EXPECT_TRUE(IsDirectory(Mailbox("carol@other.org")));
  EXPECT_FALSE(IsDirectory(Mailbox("carol@other.org") + "Gone"));
  // An owner without an account fails at once.
  TMailboxInfo info;
  EXPECT_FALSE(GetMailboxInfo(Connection(Bob), "~nobody@example.org/x", info));
}

TEST_F(MailboxResolutionTest, LongestGroupShareName) {
  // Two shares of one owner whose names overlap: the whole mailbox as "A", and its folder Projects
  // as "A\\B".
  Put(ConfigFolder + kSharedMailboxesFile, "team@example.org/.;A;;1\r\nteam@example.org/Projects;A\\B;;0\r\n");
  // Loads the list again after the file was written, so that the resolution knows the new shares.
  LoadSharedMailboxes();
  ForceDirectory(Mailbox("team@example.org") + "D", true);
  ForceDirectory(Mailbox("team@example.org") + "Projects/C", true);

  TMailboxInfo info;
  // Both "A" and "A\\B" fit the start of this name. The longer one wins, so what is left is "C" in
  // Projects and not "B\\C" in the whole mailbox.
  ASSERT_TRUE(GetMailboxInfo(Connection(Bob), "A/B/C", info));
  EXPECT_EQ(info.General.SharingType, TSharingType::PublicSharing);
  EXPECT_EQ(info.General.FImaginaryMailbox, "A\\B");
  EXPECT_EQ(info.General.Folder, "C");
  EXPECT_EQ(info.Specific.IMAPRoot, "Projects");
  // The shared folder belongs to the mailbox path, so Folder counts from Projects on.
  EXPECT_EQ(info.Specific.FullMailboxPath, Mailbox("team@example.org") + "Projects/");
  EXPECT_EQ(info.Specific.FullFolderPath, Mailbox("team@example.org") + "Projects/C/");

  // Here only "A" fits. It is found without regard to case, and RawMailbox below takes the
  // spelling of the share, "A\\D".
  ASSERT_TRUE(GetMailboxInfo(Connection(Bob), "a/D", info));
  EXPECT_EQ(info.General.FImaginaryMailbox, "A");
  EXPECT_EQ(info.General.Folder, "D");
  EXPECT_EQ(info.General.RawMailbox, "A\\D");
  EXPECT_EQ(info.Specific.FullFolderPath, Mailbox("team@example.org") + "D/");
  // The group itself does not enter its own share.
  EXPECT_FALSE(GetMailboxInfo(Connection("team@example.org"), "A/D", info));
}

TEST_F(MailboxResolutionTest, PublicShareAccess) {
  MailboxInfo::TGeneralMailboxInfo share;
  share.SharingType = TSharingType::PublicSharing;
  share.OwnerEmail = "team@example.org";
  const struct {
    std::string Domains, User;
    bool Enters;
  } cases[] = {
      {"*", "carol@other.org", true},
      {"", "alice@example.org", true},
      {"*", "team@example.org", false},
      {"", "team@example.org", false},
      {"other.org;[team@example.org]", "carol@other.org", true},
      {"other.org;[team@example.org]", "bob@example.org", true},
      {"other.org;[team@example.org]", "alice@example.org", false},
      {"other.org;[team@example.org]", "x@Other.org", false},
  };
  // One share record serves all the cases; only its domain list changes.
  for (const auto& c : cases) {
    share.FDomain = c.Domains;
    EXPECT_EQ(CheckPublicShareAccess(share, c.User), c.Enters) << c.Domains << " " << c.User;
  }
  // The caller's domain, when given, is the one compared.
  share.FDomain = "other.org";
  EXPECT_TRUE(CheckPublicShareAccess(share, "alice@example.org", "other.org"));
  // Other kinds are always entered.
  share.SharingType = TSharingType::UserSharing;
  // The owner, refused by each public case above, enters a user share.
  EXPECT_TRUE(CheckPublicShareAccess(share, "team@example.org"));
}

TEST_F(MailboxResolutionTest, ArchiveNeedsBothSettings) {
  SetArchivePath(Dir / "archive/");
  // The archive is laid out by domain and then by user name, below a path of its own outside the
  // mail root.
  ForceDirectory(Dir / "archive/example.org/alice/2024", true);
  for (const bool archive : {false, true})
    for (const bool imap : {false, true}) {
      // One setting lies in the server record and the other in the store settings. Publish has to
      // follow both, and of the four combinations only true with true may open the archive.
      MailServer().Set(TMailServer::ArchiveEnabled, archive);
      Settings.ArchiveIMAPAccess = imap;
      Publish();
      TMailboxInfo info;
      EXPECT_EQ(GetMailboxInfo(Connection(Alice), "Archive", info), archive && imap) << archive << imap;
    }
  TMailboxInfo info;
  ASSERT_TRUE(GetMailboxInfo(Connection(Alice), "archive/2024", info));
  EXPECT_EQ(info.General.SharingType, TSharingType::VirtualReadOnlyFolder);
  // The name was asked for in lower case and comes back in the fixed spelling.
  EXPECT_EQ(info.General.FImaginaryMailbox, "Archive");
  EXPECT_EQ(info.General.Folder, "2024");
  EXPECT_EQ(info.Specific.FullFolderPath, Dir / "archive/example.org/alice/2024/");
  // Comes from the kind of folder: the test writes no ACL file for the archive.
  EXPECT_EQ(Rights(Alice, "Archive"), "lr");
  ASSERT_TRUE(GetMailboxInfo(Connection(Alice), "Archive", info));
  // The archive's own root is an empty Folder, just as the root of a mailbox is.
  EXPECT_EQ(info.General.Folder, "");
  // An own folder of that name comes first.
  ForceDirectory(Mailbox(Alice) + "Archive", true);
  ASSERT_TRUE(GetMailboxInfo(Connection(Alice), "Archive", info));
  // Making the own folder is enough to turn the same name from the archive back into a plain
  // mailbox folder.
  EXPECT_EQ(info.General.SharingType, TSharingType::NoSharing);
  EXPECT_EQ(Rights(Alice, "Archive"), kOwnerRights);
}

TEST_F(MailboxResolutionTest, WrapperFoldersBelowTheRootFail) {
  ForceDirectory(Mailbox(Alice) + "Wrap/Inner", true);
  // The marker goes into Wrap and, on the next line, into the mailbox root, to show that it counts
  // in the first only.
  Put(Mailbox(Alice) + "Wrap/wrapper.dat", "");
  Put(Mailbox(Alice) + "wrapper.dat", "");
  TMailboxInfo info;
  EXPECT_FALSE(GetMailboxInfo(Connection(Alice), "Wrap", info));
  // Being a wrapper does not pass down: a folder inside it resolves as usual.
  EXPECT_TRUE(GetMailboxInfo(Connection(Alice), "Wrap/Inner", info));
  // The root never counts as a wrapper.
  EXPECT_TRUE(GetMailboxInfo(Connection(Alice), "", info));
  EXPECT_EQ(info.Specific.FullFolderPath, Mailbox(Alice));
}

// Names that would leave the mailbox they resolve into, through each road.
TEST_F(MailboxResolutionTest, EscapesAreRefused) {
  ForceDirectory(Mailbox(Alice) + "Shared", true);
  ForceDirectory(Mailbox("team@example.org") + "Projects", true);
  ForceDirectory(Mailbox(Bob) + "Work", true);
  // Wide rights for everyone, so that missing rights cannot be the reason for a refusal either.
  Put(Mailbox(Alice) + "acl.dat", "anyone,*=lrswi\r\n");
  // The names Sneaky and Abs are harmless in themselves; it is the stored folder path of these two
  // shares that leads out of the owner's mailbox.
  Put(ConfigFolder + kSharedMailboxesFile,
      "team@example.org/.;Team;;1\r\nteam@example.org/../../bob;Sneaky;;1\r\nteam@example.org//etc;Abs;;1\r\n");
  LoadSharedMailboxes();
  SetArchivePath(Dir / "archive/");
  ForceDirectory(Dir / "archive/example.org/bob", true);
  MailServer().Set(TMailServer::ArchiveEnabled, true);
  Settings.ArchiveIMAPAccess = true;
  Publish();
  // The name with the NUL is given its length, 5, because a plain literal would end at the NUL and
  // test just "Wo".
  const std::string names[] = {
      "..", ".", "Work/..", "Work/../..", "./Work", "Work//x", "Work/", "/Work", "\\Work",
      std::string("Wo\0rk", 5), "Work\x01", "INBOX/../../../evil",
      "~alice@example.org/..", "~alice@example.org/../../bob/Work", "~alice@example.org//Shared",
      "Team/..", "Team/../../bob", "Sneaky", "Sneaky/Work", "Abs",
      "Archive/..", "Archive/../../../mail",
  };
  for (const std::string& name : names) {
    TMailboxInfo info;
    EXPECT_FALSE(GetMailboxInfo(Connection(Bob), name, info)) << name;
  }
  // A name can fail and still leave a folder behind. "INBOX/../../../evil" climbs from
  // example.org/bob/inbox to the mail root, so evil is looked for there and one level higher.
  EXPECT_FALSE(std::filesystem::exists(Dir / "evil"));
  EXPECT_FALSE(std::filesystem::exists(MailRoot + "evil"));
  // The same shares resolve for names that stay inside.
  TMailboxInfo info;
  // Without these checks the loop would also pass if the shares or the archive had not been set up
  // at all.
  EXPECT_TRUE(GetMailboxInfo(Connection(Bob), "~alice@example.org/Shared", info));
  EXPECT_TRUE(GetMailboxInfo(Connection(Bob), "Team/Projects", info));
  EXPECT_TRUE(GetMailboxInfo(Connection(Bob), "Work", info));
  EXPECT_TRUE(GetMailboxInfo(Connection(Bob), "Archive", info));
}

TEST_F(MailboxResolutionTest, NearestFolder) {
  ForceDirectory(Mailbox(Alice) + "Work", true);
  TMailboxInfo info;
  std::string rest;
  // Gives the deepest folder that exists and, in rest, the part of the name that is still to be
  // made.
  ASSERT_TRUE(ResolveNearestFolder(Connection(Alice), "Work\\New\\Deeper", info, rest));
  EXPECT_EQ(info.General.Folder, "Work");
  EXPECT_EQ(rest, "New\\Deeper");
  ASSERT_TRUE(ResolveNearestFolder(Connection(Alice), "Fresh\\Sub", info, rest));
  // Nothing of this name exists, yet the call succeeds: it falls back to the root of the mailbox
  // and leaves the whole name in rest.
  EXPECT_EQ(info.General.Folder, "");
  EXPECT_EQ(rest, "Fresh\\Sub");
}

// The SMTP engine's calls, as the unit serves them: a delivery into another
// user's folder needs the "i" right there.
TEST_F(MailboxResolutionTest, SMTPEngineResolvesThroughTheUnit) {
  ForceDirectory(Mailbox(Alice) + "Shared", true);
  ForceDirectory(Mailbox(Alice) + "Private", true);
  // Two folders of one owner that differ for Bob in s and i, so the outcome hangs on the rights
  // and not on the mailbox.
  Put(Mailbox(Alice) + "acl.dat", "bob@example.org,Shared=lrsi,Private=lr\r\n");
  ISMTPIMAPStore& store = SMTPIMAPStore();
  TUserSetting bob = Connection(Bob).User;
  TGeneralMailboxInfo info;
  // The same info goes through all three calls in this order: the name is resolved, then the owner
  // is fetched, then the rights are asked for.
  ASSERT_TRUE(store.ResolveIMAPFolder(bob, Bob, "~alice@example.org/Shared", info));
  // Qualified because the plain name means the type from IMAPStoreRecords in this file; the SMTP
  // side has an enumeration of its own.
  EXPECT_EQ(info.SharingType, gs::TSharingType::Shared);
  TUserSetting owner;
  ASSERT_TRUE(store.GetIMAPFolderOwner(info, owner));
  EXPECT_EQ(info.Path, Mailbox(Alice) + "Shared/");
  // The owner's path is relative to the mail root, while info.Path above is a full path.
  EXPECT_EQ(owner.Get(UserFields::MailBoxPath), "example.org/alice/");
  std::string rights;
  ASSERT_TRUE(store.GetIMAPFolderRights(info, rights, Bob, "example.org"));
  EXPECT_EQ(rights, "lrsi");

  ASSERT_TRUE(store.ResolveIMAPFolder(bob, Bob, "~alice@example.org/Private", info));
  // Resolving and finding the owner also succeed for Private. Only the missing "i" in the rights
  // text tells the caller that a delivery is not allowed.
  ASSERT_TRUE(store.GetIMAPFolderOwner(info, owner));
  ASSERT_TRUE(store.GetIMAPFolderRights(info, rights, Bob, "example.org"));
  EXPECT_EQ(rights.find('i'), std::string::npos);
  // The SMTP road refuses an escape at the resolving step, before any rights are asked for.
  EXPECT_FALSE(store.ResolveIMAPFolder(bob, Bob, "~alice@example.org/../bob", info));
}

}  // namespace
}  // namespace gs
