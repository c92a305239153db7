/*
 * Checks how mail addresses are taken apart, cleaned, listed and put together again, mostly
 * through tables of an input, its flags and the exact text expected. The checks go from single
 * addresses to whole lists, then to splitting and formatting, and end with encoding for a header.
 * List results are copied from the library's string lists into plain vectors, so a whole list is
 * compared at once. Several rows hold malformed input, and their expected values fix what callers
 * get for it. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "Components/Lib/StringUnit.h"
#include "mime/MimeUnit.h"

namespace gs {
namespace {

// With noBrackets false the result is wrapped in "<>" even where the input had none: "jo@host."
// loses its last dot and becomes "<jo@host>". strip takes out comments together with blanks,
// filter drops bytes not allowed in an address, and extra names further bytes that filter lets
// through. The row of 300 letters shows a cap of 255.
TEST(ExtractAddressTest, Cases) {
  const struct {
    std::string in;
    bool noBrackets, strip, filter;
    std::string extra, want;
  } cases[] = {
      {"John <jo@host>", false, false, false, "", "<jo@host>"},
      {"John <jo@host>", true, false, false, "", "jo@host"},
      {"<jo@host>", true, false, false, "", "jo@host"},
      {"jo@host.", false, false, false, "", "<jo@host>"},
      {"jo@host..", true, false, false, "", "jo@host."},  // one final "." only
      {"<abc", false, false, false, "", "<>"},
      {"a <b> c <d@e> f", true, false, false, "", "d@e"},
      {"<\"a>b\"@c>", true, false, false, "", "\"a>b\"@c"},
      {"jo@host (John Smith)", true, true, false, "", "jo@host"},
      {"a (b) c@d", true, true, false, "", "ac@d"},
      {"a(b c@d", true, true, false, "", "ac@d"},   // "(" without ")" takes one byte with it
      {"a) (b) c@d", true, true, false, "", "a)(b)c@d"},  // ")" first: comments stay
      {"j o@ho;st", true, false, true, "", "jo@host"},
      {"j\xE9@x", true, false, true, "", "j@x"},
      {"j\xE9@x", true, false, true, "\xE9", "j\xE9@x"},
      {"<" + std::string(300, 'a') + ">", true, false, true, "", std::string(255, 'a')},
      {"jo@host (John).", true, true, false, "", "jo@host"},
      {"<a@b.>", false, true, true, "", "<a@b>"},
      {"a b <c@d>", true, true, false, "", "c@d"},  // brackets first: no comment pass
  };
  // Some inputs occur twice with different flags, so the printed input alone doesn't identify a
  // failing row; the expected value does.
  for (const auto& c : cases)
    EXPECT_EQ(ExtractAddress(c.in, c.noBrackets, c.strip, c.filter, c.extra), c.want) << c.in;
}

TEST(ExtractAddressTest, CommentsAndQuotes) {
  // Traced: "((" goes as the first pair and "(y" as the second, which leaves "x".
  EXPECT_EQ(RemoveAddressComments("x(((y", false), "x");  // each "(" without ")" takes one byte
  // Both comments go but their surrounding blanks stay, hence three blanks; with true, as in the
  // next check, the blanks go too.
  EXPECT_EQ(RemoveAddressComments("a (b) (c) d", false), "a   d");
  EXPECT_EQ(RemoveAddressComments("a (b) (c) d", true), "ad");
  EXPECT_EQ(RemoveAddressComments("(a (b) c) d", false), " c) d");  // the first ")" closes
  // Positions count from 1, so 0 is free to mean "not found". Here the "@" at 3 lies inside the
  // quotes and the one at 6 is the first outside.
  EXPECT_EQ(PosOutsideQuotes('@', "\"a@b\"@c"), 6);
  // The backslash keeps the quote at 4 from closing the string, so the "@" at 5 is still inside
  // and the answer is 8.
  EXPECT_EQ(PosOutsideQuotes('@', "\"a\\\"@b\"@c"), 8);
  // A quote that is never closed hides the rest of the text.
  EXPECT_EQ(PosOutsideQuotes('@', "\"a@b"), 0);
  EXPECT_EQ(PosOutsideQuotes(',', "a\\,b"), 3);  // no escapes outside quotes

  // The domain comes back in lower case, while the local part keeps its case and its quotes.
  EXPECT_EQ(GetAddressDomain("Jo@Mail-Host"), "mail-host");
  EXPECT_EQ(GetAddressDomain("\"a@b\"@cd"), "cd");
  EXPECT_EQ(GetAddressDomain("nobody"), "");
  EXPECT_EQ(GetAddressDomain("Jo <Jo@Mail-Host>"), "mail-host");
  EXPECT_EQ(GetAddressLocalPart("Jo@Mail-Host"), "Jo");
  // Without an "@" the whole text counts as the local part and the domain is empty.
  EXPECT_EQ(GetAddressLocalPart("nobody"), "nobody");
  EXPECT_EQ(GetAddressLocalPart("\"a@b\"@cd"), "\"a@b\"");
}

// The two lists run in parallel: an entry without a name still adds an empty string to names, so
// one index fits both.
struct TParsed {
  std::vector<std::string> mailboxes, names;
};

// The flags go on in the order ParseAddressList takes them. Each list is copied by its own count,
// so lists of different length would show up in a comparison instead of being evened out.
TParsed Parse(const std::string& text, bool unquote, bool bracketed, bool decode, bool normalize, bool refuse) {
  TAnsiStringList mailboxes, names;
  ParseAddressList(text, &mailboxes, &names, unquote, bracketed, decode, normalize, refuse);
  TParsed p;
  for (int32_t i = 0; i < mailboxes.Count(); ++i) p.mailboxes.push_back(mailboxes[i]);
  for (int32_t i = 0; i < names.Count(); ++i) p.names.push_back(names[i]);
  return p;
}

TEST(ParseAddressListTest, QuotedNamesSeparatorsAndEntries) {
  // One list holds both separators and a comma inside quotes, so a split that ignored quotes would
  // give four entries instead of three.
  const std::string list = "\"Doe, John\" <j@x>, a@b; <d@e>";
  TParsed p = Parse(list, false, false, false, false, false);
  EXPECT_EQ(p.mailboxes, (std::vector<std::string>{"<j@x>", "a@b", "<d@e>"}));
  EXPECT_EQ(p.names, (std::vector<std::string>{"\"Doe, John\"", "", ""}));
  p = Parse(list, true, false, false, false, false);
  EXPECT_EQ(p.names[0], "Doe, John");

  // An empty place between two separators is kept as an empty entry, but a separator at the end
  // adds none, and an empty text gives an empty list.
  EXPECT_EQ(Parse("a@b,,d@e", false, false, false, false, false).mailboxes,
            (std::vector<std::string>{"a@b", "", "d@e"}));
  EXPECT_EQ(Parse("a@b,", false, false, false, false, false).mailboxes, (std::vector<std::string>{"a@b"}));
  EXPECT_TRUE(Parse("", false, false, false, false, false).mailboxes.empty());

  // Escapes in names; a quoted "," or ";" does not split.
  p = Parse("\"a\\\"b; c\\\\d\" <x@y>, \"e\\,f\" <z@w>", true, false, false, false, false);
  // Unquoting drops the backslash and keeps the byte after it, whether that is a quote, a
  // backslash or a comma.
  EXPECT_EQ(p.names, (std::vector<std::string>{"a\"b; c\\d", "e,f"}));
  // Comments stay with the mailbox unless asked for brackets.
  p = Parse("x@y (X Y), Z <z@w> (home)", false, true, false, false, false);
  // The bare entry is wrapped whole, its comment included, whereas the entry with its own brackets
  // loses the "(home)" that follows them.
  EXPECT_EQ(p.mailboxes, (std::vector<std::string>{"<x@y (X Y)>", "<z@w>"}));

  // Encoded words in names, and a group's name sticks to its first member.
  p = Parse("=?utf-8?B?SsO2cmc=?= <j@x>, team: a@b, c@d;", true, false, true, false, false);
  EXPECT_EQ(p.names[0], "J\xC3\xB6rg");
  // The ";" that closes the group acts as a plain separator at the end and adds no fourth entry.
  EXPECT_EQ(p.mailboxes, (std::vector<std::string>{"<j@x>", "team: a@b", "c@d"}));

  // Only one list given is fine.
  TAnsiStringList names;
  ParseAddressList("A <a@b>", nullptr, &names, true, false, false, false, false);
  ASSERT_EQ(names.Count(), 1);
  EXPECT_EQ(names[0], "A");
}

// A local part gets quotes when a dot leads, ends or is doubled in it, or when it holds a quote, a
// blank or a second "@". In "a@b@x" the last "@" starts the domain, giving "\"a@b\"@x". Text
// already quoted isn't quoted twice, and text without a domain is left alone. refuse decides
// whether a bracketed local part such as "[a b]" is accepted as it stands.
TEST(ParseAddressListTest, NormalisedMailboxes) {
  const struct {
    std::string in;
    bool refuse;
    std::string want;
  } cases[] = {
      {"j.d.@x", false, "\"j.d.\"@x"},
      {".j@x", false, "\".j\"@x"},
      {"j..d@x", false, "\"j..d\"@x"},
      {"a\"b@x", false, "\"a\\\"b\"@x"},
      {"\"john doe\"@x", false, "\"john doe\"@x"},
      {"Name <a b@x>", false, "<\"a b\"@x>"},
      {"plain@x", false, "plain@x"},
      {"nodomain", false, "nodomain"},
      {"[a b]@x", false, "[a b]@x"},
      {"[a b]@x", true, "\"[a b]\"@x"},
      {"a@b@x", false, "\"a@b\"@x"},
  };
  for (const auto& c : cases) {
    const TParsed p = Parse(c.in, false, false, false, true, c.refuse);
    // Stops the test here when the count is wrong, since the next line indexes the first entry.
    ASSERT_EQ(p.mailboxes.size(), 1u) << c.in;
    EXPECT_EQ(p.mailboxes[0], c.want) << c.in;
  }
  // A quoted display name makes a literal local part count as refused.
  EXPECT_EQ(Parse("\"N\" <[a b]@x>", true, false, false, true, false).mailboxes[0], "<\"[a b]\"@x>");
}

TEST(AddressFormatTest, SplitFormatJoin) {
  std::string mailbox, name;
  // Unlike the list parser, SplitAddress returns the mailbox without its brackets.
  SplitAddress("\"Doe, John\" <j@x>", mailbox, name, true);
  EXPECT_EQ(mailbox, "j@x");
  EXPECT_EQ(name, "Doe, John");
  SplitAddress("j@x", mailbox, name, true);
  EXPECT_EQ(mailbox, "j@x");
  EXPECT_EQ(name, "");
  // Only the first entry of a list names it; escapes inside its quotes go.
  SplitAddress("a@x, B <b@y>", mailbox, name, true);
  EXPECT_EQ(name, "");
  SplitAddress("\"J \\\"Q\\\"; K\" <j@x>; B <b@y>", mailbox, name, true);
  EXPECT_EQ(name, "J \"Q\"; K");
  SplitAddress("\"J\" <j@x>", mailbox, name, false);
  EXPECT_EQ(name, "\"J\"");

}

// Outputs that already hold text are replaced whole, and the text may be
// either output itself: both parts come from the text as it was given.
TEST(AddressFormatTest, SplitIntoFilledAndSharedOutputs) {
  // In the row with two entries the name comes from the first one and the mailbox from the last
  // brackets. An unclosed "<" gives an empty mailbox but still a name.
  const struct {
    const char* Text;
    bool Unquote;
    const char* Mailbox;
    const char* Name;
  } cases[] = {
      {"\"Doe, John\" <j@x>", true, "j@x", "Doe, John"},
      {"\"J \\\"Q\\\"\" <j@x.>", true, "j@x", "J \"Q\""},
      {"\"J\" <j@x>", false, "j@x", "\"J\""},
      {"j@x.", true, "j@x", ""},
      {"<j@x>", true, "j@x", ""},
      {"Ann <a@x>, B <b@y>", true, "b@y", "Ann"},
      {"Ann <a@x", true, "", "Ann"},
      {"", true, "", ""},
  };
  // Each row runs in all four modes and must give the same result in each.
  enum { fresh, filled, textIsMailbox, textIsName };
  for (const auto& c : cases) {
    for (int mode : {fresh, filled, textIsMailbox, textIsName}) {
      std::string mailbox, name;
      if (mode == filled) {
        // Old values longer than a string's inline buffer, and longer than the new ones, would
        // leave a visible tail if the output were overwritten in part or appended to.
        mailbox = "old mailbox text longer than the inline room";
        name = "old name text longer than the inline room";
      }
      if (mode == textIsMailbox) {
        mailbox = c.Text;
        // One string object is both text and output. If the text is held by reference, storing the
        // mailbox before the name has been read would destroy the source.
        SplitAddress(mailbox, mailbox, name, c.Unquote);
      } else if (mode == textIsName) {
        name = c.Text;
        SplitAddress(name, mailbox, name, c.Unquote);
      } else {
        SplitAddress(c.Text, mailbox, name, c.Unquote);
      }
      EXPECT_EQ(mailbox, c.Mailbox) << c.Text << " mode " << mode;
      EXPECT_EQ(name, c.Name) << c.Text << " mode " << mode;
    }
  }
}

TEST(AddressFormatTest, FormatAndJoin) {
  EXPECT_EQ(FormatAddress("Jane", "j@x"), "\"Jane\" <j@x>");
  EXPECT_EQ(FormatAddress("", "j@x", true), "j@x");
  EXPECT_EQ(FormatAddress("", "j@x"), "<j@x>");
  // A nameless entry keeps the blank that would separate name and address, hence the leading one.
  EXPECT_EQ(JoinAddressList("a@b", ","), " <a@b>");
  // The separator is used exactly as given, and the blank inside "<b c@d>" is removed.
  EXPECT_EQ(JoinAddressList("A <a@b>, \"B\" <b c@d>", "; "), "A <a@b>; \"B\" <bc@d>");
  EXPECT_EQ(JoinAddressList("", ","), "");
}

// Names and addresses from outside never put a line break into a header,
// nor break out of their quotes into further addresses.
TEST(AddressFormatTest, NoHeaderInjection) {
  // The quotes inside the name are escaped, so the second address stays part of one quoted string.
  EXPECT_EQ(FormatAddress("Jane\" <evil@x>, \"", "j@x"), "\"Jane\\\" <evil@x>, \\\"\" <j@x>");
  // A line break in a name survives only in encoded form, as =0D=0A; in an address, as in the next
  // two checks, it is dropped.
  EXPECT_EQ(FormatAddress("Jane\r\nBcc: evil@x", "j@x"), "=?utf-8?Q?Jane=0D=0ABcc:_evil@x?= <j@x>");
  EXPECT_EQ(FormatAddress("Jane", "<j@x\r\nBcc: evil@x>"), "\"Jane\" <j@xBcc: evil@x>");
  EXPECT_EQ(FormatAddress("", "j@x\r\nBcc: evil@x", true), "j@xBcc: evil@x");

  const std::string injected = EncodeAddressList("Jane\r\nBcc: evil@x <j@x>", meBase64, "utf-8");
  EXPECT_EQ(injected.find_first_of("\r\n"), std::string::npos) << injected;
  // An encoded word holds no blank, so the text up to the first one is the whole word. Decoding it
  // gives the line break back: the name is protected without being altered.
  EXPECT_EQ(DecodeHeaderText(injected.substr(0, injected.find(' '))), "Jane\r\nBcc: evil@x");
  EXPECT_EQ(EncodeAddressList("a@b\r\nBcc: evil@x", meQuoted, "utf-8"), "<a@bBccevil@x>");
}

TEST(AddressFormatTest, EncodeAddressList) {
  EXPECT_EQ(EncodeAddressList("J\xC3\xB6rg <j@x>", meBase64, "utf-8"), "=?utf-8?B?SsO2cmc=?= <j@x>");
  EXPECT_EQ(EncodeAddressList("J\xC3\xB6rg <j@x>", meQuoted, "utf-8"), "=?utf-8?Q?J=C3=B6rg?= <j@x>");
  // This plain list comes back unchanged, while the one split by ";" is rebuilt with brackets and
  // ", " between its entries.
  EXPECT_EQ(EncodeAddressList("Plain <p@x>, other@y", meBase64, "utf-8"), "Plain <p@x>, other@y");
  EXPECT_EQ(EncodeAddressList("a@b; c@d", meBase64, "utf-8"), "<a@b>, <c@d>");
  // Quoted names stay quoted; a name with specials gets quotes.
  EXPECT_EQ(EncodeAddressList("\"Doe, J\" <j@x>; J. Doe <d@x>", meBase64, "utf-8"),
            "\"Doe, J\" <j@x>, \"J. Doe\" <d@x>");
  EXPECT_EQ(EncodeAddressList("\xC3\xA9 <j@x>", meBase64, "utf-8", "+"), "=?utf-8?B?w6k=?= <j@x>");
}

}  // namespace
}  // namespace gs
