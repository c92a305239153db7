// Access lists: the letter rules, bits and attribute names, groupware masks
// both ways, "acl.dat" read and written back, the map's operations, the
// lookup's inheritance and hiding, groups, "anyone" and "*".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Components/Lib/RuntimeHooks.h"

#include "imap/IMAPACL.h"
#include "imap/tests/MailboxTestSupport.h"
#include "runtime/ServiceUnit.h"
#include "testsupport/ScopedSettings.h"

namespace gs {
namespace {

TEST(IMAPACLTest, LetterRulesOnlyAppend) {
  const struct {
    std::string In, Out;
  } cases[] = {
      {"lrd", "lrdet"}, {"lrte", "lrted"}, {"lrkx", "lrkxc"}, {"lrc", "lrckx"},
      {"lr", "lr"},     {"lrt", "lrt"},    {"lrk", "lrk"},    {"", ""},
      {"lrswipktexacd", "lrswipktexacd"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeRightsLetters(c.In), c.Out) << c.In;
}

TEST(IMAPACLTest, LettersAndBits) {
  EXPECT_EQ(RightsFromLetters("lrswipktexacd"), 0x1FFF);
  EXPECT_EQ(RightsFromLetters("''"), 0);
  EXPECT_EQ(RightsFromLetters("l?r8"), kRightLookup | kRightRead);
  EXPECT_EQ(RightsToLetters(0x1FFF, false), "lrswipktexacd");
  EXPECT_EQ(RightsToLetters(kRightAdminister | kRightLookup, false), "la");
  // Inherited: the mark after the bits' letters, before what the rules add.
  EXPECT_EQ(NormalizeRightsLetters(RightsToLetters(kRightLookup | kRightRead | kRightObsoleteDelete, true)), "lrd8et");
  EXPECT_EQ(RightsToFlagNames(kRightLookup | kRightAdminister | kRightObsoleteDelete),
            " \\iaclLookup \\iaclAdminister \\iaclvDelete");
  EXPECT_EQ(RightsToFlagNames(0), "");
}

TEST(IMAPACLTest, GroupwareMasksBothWays) {
  EXPECT_EQ(static_cast<uint32_t>(RightsToGroupwareMask(RightsFromLetters("lr"))), 0x80000060u);
  EXPECT_EQ(static_cast<uint32_t>(RightsToGroupwareMask(0)), 0x80000000u);
  // c and d add nothing.
  EXPECT_EQ(RightsToGroupwareMask(RightsFromLetters("lrcd")), RightsToGroupwareMask(RightsFromLetters("lr")));
  const struct {
    int32_t Mask;
    std::string Letters;
  } back[] = {
      {0x20, "l"}, {0x40, "r"}, {0x200, "s"}, {0x10, "sw"}, {0x2, "ip"}, {0x400, "p"},
      {0x80, "k"}, {0x8, "te"}, {0x800, "e"}, {0x100, "x"}, {0x4, "a"},  {0x1, ""},
  };
  for (const auto& b : back) EXPECT_EQ(RightsToLetters(GroupwareMaskToRights(b.Mask), false), b.Letters) << b.Mask;
  // Letters to a mask and back keep the standard letters.
  EXPECT_EQ(RightsToLetters(GroupwareMaskToRights(RightsToGroupwareMask(RightsFromLetters("lrswipktexa"))), false),
            "lrswipktexa");
}

TEST(IMAPACLTest, ConvertRightsText) {
  EXPECT_EQ(ConvertRightsText("lr", true, false), std::to_string(static_cast<int32_t>(0x80000060u)));
  EXPECT_EQ(ConvertRightsText("lr", true, false), "-2147483552");
  // "d" brings "e" and "t" before the mask is made.
  EXPECT_EQ(ConvertRightsText("lrd", true, false), std::to_string(static_cast<int32_t>(0x80000868u)));
  // Levels and masks back to letters.
  EXPECT_EQ(ConvertRightsText("0", false, false), "lr");
  EXPECT_EQ(ConvertRightsText("2", false, true), "lrswipktexa8dc");
  EXPECT_EQ(ConvertRightsText("-2147483552", false, false), "lr");
}

TEST(IMAPACLTest, MapKeysIgnoreCaseAndKeepOrder) {
  TACLMap acl;
  SetACLEntry(acl, "INBOX", "Bob@Example.org", 3);
  SetACLEntry(acl, "inbox", "anyone", 2);
  SetACLEntry(acl, "Work\\Plans", "bob@example.org", 5);
  EXPECT_EQ(GetACLEntry(acl, "Inbox", "BOB@example.org"), 3);
  SetACLEntry(acl, "inbox", "bob@example.org", 7);  // replaces
  EXPECT_EQ(GetACLEntry(acl, "INBOX", "bob@example.org"), 7);
  EXPECT_EQ(GetACLEntry(acl, "inbox", "carol@other.org"), 0);
  EXPECT_EQ(GetACLEntry(acl, "Sent", "anyone"), 0);
  ASSERT_EQ(acl.Folders().size(), 2u);
  ASSERT_EQ(acl.Find("inbox")->size(), 2u);
  EXPECT_EQ(acl.Find("inbox")->front().first, "Bob@Example.org");

  const TACLMap inverted = InvertACL(acl);
  ASSERT_EQ(inverted.Folders().size(), 2u);
  EXPECT_EQ(inverted.Folders()[0].Key, "Bob@Example.org");
  EXPECT_EQ(GetACLEntry(inverted, "bob@example.org", "work\\plans"), 5);
  EXPECT_EQ(GetACLEntry(inverted, "anyone", "INBOX"), 2);

  acl.Delete("INBOX", "anyone");
  acl.Delete("inbox", "bob@example.org");
  EXPECT_EQ(acl.Find("inbox"), nullptr);
  EXPECT_EQ(GetACLEntry(acl, "work\\plans", "bob@example.org"), 5);
}

// A file as users and older versions write it: labels, ";" between pairs,
// LF or CR LF, upper case, a trailing ".", an encoded backslash.
TEST(IMAPACLTest, FileReadAndWrittenBack) {
  const std::string text =
      "Bob@Example.org,inbox=lrs;Work%5CPlans=lrswi\r\n"
      "\"Carol C\" <Carol@Other.org.>, inbox = lrd\n"
      "anyone,.=l,*=''\r\n"
      "[team@example.org],inbox=lrkx\r\n"
      "broken line without pairs\r\n"
      ",inbox=lr\r\n";
  TACLMap acl;
  ParseACLText(text, acl);
  EXPECT_EQ(GetACLEntry(acl, "inbox", "bob@example.org"), RightsFromLetters("lrs") + 1);
  EXPECT_EQ(GetACLEntry(acl, "Work\\Plans", "bob@example.org"), RightsFromLetters("lrswi") + 1);
  EXPECT_EQ(GetACLEntry(acl, "inbox", "carol@other.org"), RightsFromLetters("lrd") + 1);
  EXPECT_EQ(GetACLEntry(acl, ".", "anyone"), kRightLookup + 1);
  EXPECT_EQ(GetACLEntry(acl, "*", "anyone"), 1);  // present, no rights
  ASSERT_NE(acl.Find("inbox"), nullptr);
  EXPECT_EQ(acl.Find("inbox")->size(), 3u);

  test::TempDir dir;
  const std::string file = dir / "sub/acl.dat";  // the folder is made on the way
  ASSERT_TRUE(SaveACLFile(acl, file));
  EXPECT_EQ(test::Get(file),
            "bob@example.org,inbox=lrs,Work%5CPlans=lrswi\r\n"
            "carol@other.org,inbox=lrdet\r\n"
            "[team@example.org],inbox=lrkxc\r\n"
            "anyone,.=l,%2A=\r\n");
  // Read back, the letters the rules added are bits of their own, written
  // in bit order from then on.
  const TACLMap again = LoadACLFile(file);
  EXPECT_EQ(GetACLEntry(again, "*", "anyone"), 1);
  EXPECT_EQ(GetACLEntry(again, "work\\plans", "BOB@example.org"), RightsFromLetters("lrswi") + 1);
  ASSERT_TRUE(SaveACLFile(again, file));
  EXPECT_EQ(test::Get(file),
            "bob@example.org,inbox=lrs,Work%5CPlans=lrswi\r\n"
            "carol@other.org,inbox=lrted\r\n"
            "[team@example.org],inbox=lrkxc\r\n"
            "anyone,.=l,%2A=\r\n");
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "sub")) entries += entry.is_regular_file();
  EXPECT_EQ(entries, 1u) << "a temporary file was left";
  EXPECT_TRUE(LoadACLFile(dir / "missing.dat").Empty());
}

// On a cluster node a saved "acl.dat" is dropped from the POP3/IMAP
// service's cache on the other nodes; that service itself and other files
// send nothing.
std::vector<std::string> gCommands;
bool RecordCommand(uint8_t service, int32_t command, std::string& reply, const std::string& name,
                   const std::string& arg) {
  gCommands.push_back(std::to_string(service) + " " + std::to_string(command) + " " + name + " " + arg);
  reply = "1";
  return true;
}

TEST(IMAPACLTest, ClusterNodesDropTheSavedFile) {
  test::TempDir dir;
  TACLMap acl;
  SetACLEntry(acl, "inbox", "anyone", 2);
  const TRuntimeHooks saved = RuntimeHooks();
  RuntimeHooks().CallServiceCommand = RecordCommand;
  const struct {
    int64_t Cluster;
    TServiceType Service;
    const char* Name;
    bool Sent;
  } cases[] = {
      {1, stSMTP, "acl.dat", true},
      {1, stControl, "acl.dat", true},
      {1, stPOP3, "acl.dat", false},
      {0, stSMTP, "acl.dat", false},
      {1, stSMTP, "acl.dat.bak", false},
  };
  for (const auto& c : cases) {
    test::TScopedSettings settings;
    settings->CrossProcessInvalidation = c.Cluster;
    settings->CurrentServiceType = c.Service;
    gCommands.clear();
    const std::string file = dir / c.Name;
    ASSERT_TRUE(SaveACLFile(acl, file));
    EXPECT_EQ(gCommands, c.Sent ? std::vector<std::string>{"1 4133 invalidate " + file} : std::vector<std::string>{})
        << c.Cluster << " " << int(c.Service) << " " << c.Name;
  }
  RuntimeHooks() = saved;
}

TEST(IMAPACLTest, OverlongLinesAreSkipped) {
  std::string text = "bob@example.org,inbox=lr\r\n";
  text += "carol@other.org,inbox=lr" + std::string(kMaxACLLine, ' ') + ",x=lr\r\n";
  text += "anyone,inbox=l\r\n";
  TACLMap acl;
  ParseACLText(text, acl);
  EXPECT_NE(GetACLEntry(acl, "inbox", "bob@example.org"), 0);
  EXPECT_EQ(GetACLEntry(acl, "inbox", "carol@other.org"), 0);
  EXPECT_NE(GetACLEntry(acl, "inbox", "anyone"), 0);
}

// An identifier that holds a separator of the line would read back as
// grants of its own (or as another identifier): such a map is not saved,
// the text leaves it out, and a file line naming one is ignored.
TEST(IMAPACLTest, IdentifiersThatWouldReadBackAsOtherGrantsAreRefused) {
  const std::string bad[] = {
      "eve@x.org,inbox=lrswipkxtea",
      "eve@x.org;inbox=lrswipkxtea",
      "eve@x.org=inbox",
      "eve@x.org\r\nanyone",
      "eve@x.org\nanyone",
      "mallory anyone",
      "mallory\tanyone",
      "mallory <anyone>",
      "a>b",
      "a\x01b",
      "a\x7f",
      "",
  };
  test::TempDir dir;
  const std::string file = dir / "acl.dat";
  for (const std::string& id : bad) {
    SCOPED_TRACE(testing::PrintToString(id));
    EXPECT_FALSE(IsACLIdentifier(id));
    TACLMap acl;
    SetACLEntry(acl, "inbox", "bob@example.org", RightsFromLetters("lr") + 1);
    SetACLEntry(acl, "other", id, RightsFromLetters("l") + 1);
    test::Put(file, "bob@example.org,inbox=lr\r\n");
    EXPECT_FALSE(SaveACLFile(acl, file));
    EXPECT_EQ(test::Get(file), "bob@example.org,inbox=lr\r\n") << "the old file stays";
    const std::string text = FormatACLFile(acl);
    EXPECT_EQ(text, "bob@example.org,inbox=lr\r\n");
    const TACLMap back = LoadACLFile(file);
    EXPECT_EQ(GetACLEntry(back, "inbox", "bob@example.org"), RightsFromLetters("lr") + 1);
    for (const char* other : {"eve@x.org", "anyone", "mallory", "b", "a"})
      EXPECT_EQ(GetACLEntry(back, "inbox", other), 0) << other;
    ASSERT_NE(back.Find("inbox"), nullptr);
    EXPECT_EQ(back.Find("inbox")->size(), 1u);
  }
  // The reader skips a pair without a folder, so an empty folder key is
  // refused the same way.
  TACLMap noFolder;
  SetACLEntry(noFolder, "inbox", "bob@example.org", RightsFromLetters("lr") + 1);
  SetACLEntry(noFolder, "", "eve@x.org", RightsFromLetters("l") + 1);
  test::Put(file, "bob@example.org,inbox=lr\r\n");
  EXPECT_FALSE(SaveACLFile(noFolder, file));
  EXPECT_EQ(test::Get(file), "bob@example.org,inbox=lr\r\n");
  EXPECT_EQ(FormatACLFile(noFolder), "bob@example.org,inbox=lr\r\neve@x.org\r\n");
  // Lines whose identifier no save could write are not read either.
  TACLMap read;
  ParseACLText("a\x01b,inbox=l\r\neve=x,inbox=l\r\nLabel <a b>,inbox=l\r\n<a\tb>,inbox=l\r\nbob,inbox=r\r\n", read);
  ASSERT_NE(read.Find("inbox"), nullptr);
  EXPECT_EQ(read.Find("inbox")->size(), 1u);
  EXPECT_EQ(GetACLEntry(read, "inbox", "bob"), kRightRead + 1);
}

// A file written and read again holds the same identifiers with the same
// rights, including identifiers ending in "." (the reader cuts one).
TEST(IMAPACLTest, IdentifiersReadBackAsWritten) {
  const char* ids[] = {".", "..", "...", "eve@x.org.", "a.b", "[team@example.org]", "anyone", "\"q\"@x.org"};
  test::TempDir dir;
  const std::string file = dir / "acl.dat";
  TACLMap acl;
  int32_t rights = 1;
  for (const char* id : ids) {
    EXPECT_TRUE(IsACLIdentifier(id)) << id;
    SetACLEntry(acl, "inbox", id, ++rights);
  }
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(SaveACLFile(acl, file));
    const TACLMap back = LoadACLFile(file);
    ASSERT_NE(back.Find("inbox"), nullptr);
    EXPECT_EQ(back.Find("inbox")->size(), std::size(ids));
    for (const char* id : ids) EXPECT_EQ(GetACLEntry(back, "inbox", id), GetACLEntry(acl, "inbox", id)) << id;
    acl = back;
  }
  // The file the loader met: "..." is "..", ".." is "."; both keep their own
  // rights through a save.
  TACLMap read;
  ParseACLText("...,a=\n..,a=l", read);
  EXPECT_EQ(GetACLEntry(read, "a", ".."), 1);
  EXPECT_EQ(GetACLEntry(read, "a", "."), kRightLookup + 1);
  TACLMap again;
  ParseACLText(FormatACLFile(read), again);
  EXPECT_EQ(GetACLEntry(again, "a", ".."), 1);
  EXPECT_EQ(GetACLEntry(again, "a", "."), kRightLookup + 1);
  EXPECT_EQ(again.Find("a")->size(), 2u);
}

class ACLLookupTest : public test::MailboxTest {};

TEST_F(ACLLookupTest, InheritanceAndHiding) {
  TACLMap acl;
  ParseACLText(
      "bob@example.org,Work=lrs,Work\\Private=lrswi\r\n"
      "carol@other.org,Work\\Shared=lr\r\n",
      acl);
  bool inherited = true;
  EXPECT_EQ(LookupRights(acl, "Work", "Bob@Example.org", inherited), RightsFromLetters("lrs"));
  EXPECT_FALSE(inherited);
  // A child without entries inherits from the nearest parent that has some.
  EXPECT_EQ(LookupRights(acl, "Work\\Notes\\2024", "bob@example.org", inherited), RightsFromLetters("lrs"));
  EXPECT_TRUE(inherited);
  // A child with an entry for someone else hides the parent's.
  EXPECT_EQ(LookupRights(acl, "Work\\Shared", "bob@example.org", inherited), 0);
  EXPECT_EQ(LookupRights(acl, "Work\\Shared", "carol@other.org", inherited), RightsFromLetters("lr"));
  EXPECT_EQ(LookupRights(acl, "", "bob@example.org", inherited), 0);

  // Groups, "anyone" and "*" still reach the hiding child; ExactOnly does not.
  ParseACLText("[team@example.org],Work\\Shared=lrsw\r\n", acl);
  EXPECT_EQ(LookupRights(acl, "Work\\Shared", "bob@example.org", inherited), RightsFromLetters("lrsw"));
  EXPECT_EQ(LookupRights(acl, "Work\\Shared", "bob@example.org", inherited, true), 0);
  EXPECT_EQ(LookupRights(acl, "Work\\Shared", "alice@example.org", inherited), 0);
  ParseACLText("anyone,*=l\r\n", acl);
  EXPECT_EQ(LookupRights(acl, "Work\\Shared", "alice@example.org", inherited), kRightLookup);
  ParseACLText("anyone,Work\\Shared=lr\r\n", acl);
  EXPECT_EQ(LookupRights(acl, "Work\\Shared", "alice@example.org", inherited), RightsFromLetters("lr"));
}

// Of two groups that hold the user, the first listed decides: the answer
// follows the file, not the hash.
TEST_F(ACLLookupTest, FirstGroupInFileOrder) {
  TUserSetting crew;
  crew.Set(TUserSetting::Attribute, aaGroup);
  crew.Set(TUserSetting::Alias, "crew");
  crew.Set(ListFields::MailingListFile, "crew.txt");
  ASSERT_GE(WriteAccountRecord("example.org", crew, -1), 0);
  Put(ConfigFolder + "crew.txt", "bob@example.org\r\n");
  for (const bool crewFirst : {true, false}) {
    TACLMap acl;
    const std::string crewLine = "[crew@example.org],Team=lrswi\r\n", teamLine = "[team@example.org],Team=lr\r\n";
    ParseACLText(crewFirst ? crewLine + teamLine : teamLine + crewLine, acl);
    bool inherited = false;
    EXPECT_EQ(LookupRights(acl, "Team", "bob@example.org", inherited),
              RightsFromLetters(crewFirst ? "lrswi" : "lr"));
  }
}

TEST_F(ACLLookupTest, SubtreeHasRights) {
  TACLMap acl;
  ParseACLText("bob@example.org,Work=l,Work\\Deep=lri,Workshop=lri\r\n", acl);
  EXPECT_TRUE(SubtreeHasRights(acl, "Work", "bob@example.org", kRightInsert, false));
  EXPECT_TRUE(SubtreeHasRights(acl, ".", "bob@example.org", kRightInsert, false));
  EXPECT_FALSE(SubtreeHasRights(acl, "Work\\Deep", "bob@example.org", kRightAdminister, false));
  EXPECT_FALSE(SubtreeHasRights(acl, "Work\\Deep", "bob@example.org", kRightInsert, true));
  // A neighbour whose name merely begins alike is no subfolder.
  TACLMap other;
  ParseACLText("bob@example.org,Work=l,Workshop=lri\r\n", other);
  EXPECT_FALSE(SubtreeHasRights(other, "Work", "bob@example.org", kRightInsert, false));
  // The answers are kept in the map for the rest of the operation.
  EXPECT_EQ(GetACLEntry(other, "Work", "bob@example.org"), kRightLookup + 1);
}

}  // namespace
}  // namespace gs
