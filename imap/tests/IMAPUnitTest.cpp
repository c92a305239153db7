// Folder-name and flag conversions: modified UTF-7 both ways, the INBOX and
// spam names, flag texts, the spam folder switch and relative paths.
#include <gtest/gtest.h>

#include "db/AccountRecords.h"
#include "imap/IMAPUnit.h"
#include "imap/tests/IMAPTestSupport.h"

namespace gs {
namespace {

// Checks the conversions between folder names as IMAP sends them and as the store keeps them,
// along with flag texts and the spam folder decision. The codec table built from this struct is
// run in both directions, while the other tables go one way because several inputs share a result
// or lose characters. Functions that depend on settings read the published ones, so those tests
// fill a settings record first and then publish it for their scope.
struct TCodecCase {
  std::u16string Wide;
  std::string Encoded;
};

TEST(IMAPUnitTest, ModifiedUTF7BothWays) {
  // A run holds big-endian UTF-16 in Base64 with "," for "/" and no padding, between "&" and "-".
  // For "üü" the bytes 00 FC 00 FC split into the values 0, 15, 48, 0, 63, 0, which gives
  // "APwA,A". The closing "-" is written even before a literal one, hence "&ANw--Boot".
  const TCodecCase cases[] = {
      {u"INBOX", "INBOX"},
      {u"Entwürfe", "Entw&APw-rfe"},
      {u"a&b", "a&-b"},
      {u"A&B", "A&-B"},
      // Runs of one, two and three units: 3, 6 and 8 Base64 characters.
      {u"ü", "&APw-"},
      {u"üü", "&APwA,A-"},
      {u"üüü", "&APwA,AD8-"},
      {u"日本語", "&ZeVnLIqe-"},
      // Beyond the BMP: the surrogate pair is one run of two units.
      {u"\U0001F600", "&2D3eAA-"},
      {u"x-&y", "x-&-y"},
      {u"Ü-Boot/ärger", "&ANw--Boot/&AOQ-rger"},
  };
  for (const TCodecCase& c : cases) {
    EXPECT_EQ(EncodeIMAPUTF7(c.Wide), c.Encoded);
    EXPECT_EQ(DecodeIMAPUTF7(c.Encoded), c.Wide) << c.Encoded;
  }
}

TEST(IMAPUnitTest, DecodeKeepsToItsChoicesOnOddInput) {
  // In "&AP-" two characters carry 12 bits, one whole byte, and a UTF-16 unit needs two, so
  // nothing is added. Raw 8-bit bytes and encoded runs may stand in the same name.
  const struct {
    std::string Encoded;
    std::u16string Wide;
  } cases[] = {
      {"x&AGE", u"x"},            // no closing "-": the rest is dropped
      {"&AGE-", u"a"},            // a run may hold ASCII
      {"a&AP-b", u"ab"},          // an odd byte count adds nothing
      {"&APw=-", u"ü"},           // padding is allowed
      {"&A*P!w-", u"ü"},          // bytes outside the alphabet are skipped
      {"&-&-", u"&&"},
      {"\xE9t\xE9", u"été"},      // 8-bit text through the system code page
      {"\x80&AOk-", u"€é"},
      {"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeIMAPUTF7(c.Encoded), c.Wide) << c.Encoded;
}

TEST(IMAPUnitTest, NormalizeInboxName) {
  TIMAPFolderSettings settings;
  settings.SpamFolderName = "Junk Mail";
  test::TScopedIMAPSettings scoped(settings);
  const struct {
    std::string In;
    // Only this character ends the word "inbox" inside a path: with "." as separator "inbox/Sent"
    // is left as it is.
    char Separator;
    // Chooses the case INBOX is given: capitals when true, lower case when false.
    bool Upper;
    // Maps the published spam name, compared without case, to "~spam". It must be the whole name,
    // so "Junk Mail/Old" stays.
    bool MapSpam;
    std::string Out;
  } cases[] = {
      {"inbox.Sent", '.', true, false, "INBOX.Sent"},
      {"inboxes", '.', true, false, "inboxes"},
      {"inbox/Sent", '.', true, false, "inbox/Sent"},
      {"Inbox*", '.', true, false, "INBOX*"},
      {"Inbox", '/', true, false, "INBOX"},
      {"INBOX\\Work", '\\', false, false, "inbox\\Work"},
      {"junk mail", '/', true, true, "~spam"},
      {"Junk Mail/Old", '/', true, true, "Junk Mail/Old"},
      {"junk mail", '/', true, false, "junk mail"},
      {std::string(300, 'a'), '/', true, false, std::string(255, 'a')},
  };
  for (const auto& c : cases) {
    // The function changes its argument in place, so each row works on a copy. Names are cut to
    // 255 characters.
    std::string name = c.In;
    NormalizeInboxName(name, c.MapSpam, c.Separator, c.Upper);
    EXPECT_EQ(name, c.Out) << c.In;
  }
}

// An empty name equals an empty spam name, and a plain comparison would turn it into "~spam"; an
// unset spam name must therefore match nothing.
TEST(IMAPUnitTest, NoSpamNameMapsNothing) {
  TIMAPFolderSettings settings;
  settings.SpamFolderName.clear();
  test::TScopedIMAPSettings scoped(settings);
  std::string name;
  NormalizeInboxName(name, true, '/', true);
  EXPECT_EQ(name, "");
}

// The words follow a fixed order, not the bit values: 0x400 is the fourth lowest bit in the sixth
// row, yet Junk comes third. Bits without a text, such as 0x100, add nothing, and the keywords
// come last with no blank before them when they stand alone.
TEST(IMAPUnitTest, FlagsToTextInItsOwnOrder) {
  const struct {
    int32_t Flags;
    std::string Keywords;
    std::string Text;
  } cases[] = {
      {0x22, "", "\\Seen \\Deleted"},
      {0x402, "$Work", "\\Seen Junk $Work"},
      {0, "", ""},
      {0, "$Work", "$Work"},
      {0x100 | 0x80000, "", ""},
      {0x1000 | 0x80 | 0x200 | 0x400 | 0x40 | 0x800, "", "$Forwarded $Redirected Junk NonJunk $MDNSent $MDNRequired"},
      {0x3E000 | 0x40000 | 0x1F, "", "\\Recent \\Seen \\Answered \\Flagged \\Draft $Label1 $Label2 $Label3 $Label4 "
                                     "$Label5 $Label6"},
  };
  for (const auto& c : cases) EXPECT_EQ(IMAPFlagsToText(c.Flags, c.Keywords), c.Text) << std::hex << c.Flags;
  // The limit of 255 covers flags and keywords together, so long keywords lose their end.
  EXPECT_EQ(IMAPFlagsToText(0x2, std::string(300, 'k')).size(), 255u);
}

TEST(IMAPUnitTest, SpamFolderNeedsBothSwitchesAndAName) {
  const struct {
    // Antispam and SpamFolders must both be on, and the name set, whatever the account asks for;
    // ByDefault counts just for accounts in sfmDefault mode.
    bool Antispam, SpamFolders, ByDefault;
    TSpamFoldermode Mode;
    std::string Name;
    bool Enabled;
  } cases[] = {
      {true, true, false, sfmFolder, "Spam", true},
      {true, true, true, sfmNoFolder, "Spam", false},
      {true, true, true, sfmDefault, "Spam", true},
      {true, true, false, sfmDefault, "Spam", false},
      {false, true, true, sfmFolder, "Spam", false},
      {true, false, true, sfmFolder, "Spam", false},
      {true, true, true, sfmFolder, "", false},
  };
  for (const auto& c : cases) {
    TIMAPFolderSettings settings;
    settings.Antispam = c.Antispam;
    settings.SpamFolders = c.SpamFolders;
    settings.SpamFolderByDefault = c.ByDefault;
    settings.SpamFolderName = c.Name;
    // Lives for one row, so the next starts from the settings found before the test.
    test::TScopedIMAPSettings scoped(settings);
    TUserSetting account;
    account.Set(UserFields::SpamFolder, c.Mode);
    EXPECT_EQ(IsSpamFolderEnabled(account), c.Enabled)
        << c.Antispam << c.SpamFolders << c.ByDefault << int(c.Mode) << c.Name;
  }
}

// Pairs of dots are removed wherever they stand, even in "a..b", but the separators around them
// stay: "a/../b" keeps two backslashes. Leading separators are dropped afterwards, which turns
// "../../etc/passwd" into "etc\passwd". NUL bytes have to go before the dots are looked for, or
// ".", NUL, "." would close up into a new "..". The result is cut to 255 characters.
TEST(IMAPUnitTest, FolderToRelativePathStaysInsideTheMailbox) {
  EXPECT_EQ(SlashesToBackslashes("a/b/c\\d"), "a\\b\\c\\d");
  const struct {
    // Inputs with a NUL byte are built with an explicit length, as a plain literal would end at
    // it.
    std::string Folder;
    std::string Path;
  } cases[] = {
      {"/Shared/Team", "Shared\\Team"},
      {"a/../b", "a\\\\b"},
      {"...", ""},
      {"a/.../b", "a\\\\b"},
      {"a/./b", "a\\\\b"},
      {"../../etc/passwd", "etc\\passwd"},
      {"//server/x", "server\\x"},
      {std::string("a\0b", 3), "ab"},
      {std::string("x/.\0./y", 7), "x\\\\y"},
      {std::string(254, 'a') + "/.b", std::string(254, 'a') + "\\"},
      {"a..b", "ab"},
      {".hidden", ".hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderToRelativePath(c.Folder), c.Path) << c.Folder;
}

}  // namespace
}  // namespace gs
