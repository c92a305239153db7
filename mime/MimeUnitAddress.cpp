// Part of unit MimeUnit: address parsing and formatting.
#include "mime/MimeUnitAddress.h"

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "Components/Lib/ByteScan.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnit.h"
#include "mime/MimeUnitHeaderWords.h"
#include "mime/MimeUnitInternal.h"

namespace gs {

namespace {


constexpr size_t kMaxFilteredAddress = 255;
constexpr const char* kListSeparator = ", ";
constexpr const char* kNameCharset = "utf-8";

using TByteTable = std::array<bool, 256>;

constexpr TByteTable MakeTable(std::string_view chars, bool letters, bool digits, bool controls) {
  TByteTable t{};
  for (char c : chars) t[static_cast<uint8_t>(c)] = true;
  for (int c = 0; c < 256; ++c) {
    if (letters && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) t[c] = true;
    if (digits && c >= '0' && c <= '9') t[c] = true;
    if (controls && ((c >= 1 && c <= 31) || c == 127)) t[c] = true;
  }
  return t;
}

// Bytes a filtered address may hold.
constexpr TByteTable kAddressChars = MakeTable("!#$%&'*+-./=?@^_`{|}~", true, true, false);
// Bytes that make a local part or a display name need quotes.
constexpr TByteTable kLocalPartSpecials = MakeTable(" \"()<>@,;:\\[]", false, false, true);
constexpr TByteTable kDisplayNameSpecials = MakeTable(" \"()<>@,;:\\[].", false, false, true);

bool Has(std::string_view s, const TByteTable& table) {
  for (char c : s)
    if (table[static_cast<uint8_t>(c)]) return true;
  return false;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string FilterAddressChars(std::string_view s, const std::string& extraAllowed) {
  s = s.substr(0, kMaxFilteredAddress);
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\0' && (kAddressChars[static_cast<uint8_t>(c)] || extraAllowed.find(c) != std::string::npos))
      out += c;
  return out;
}

// A word in double quotes when it needs them, with quotes and backslashes
// escaped; a word already in quotes keeps them rather than escaping them.
std::string QuoteAddressWord(const std::string& word, bool displayName, bool refuseDomainLiterals) {
  bool needs = Has(word, displayName ? kDisplayNameSpecials : kLocalPartSpecials);
  if (!displayName && !needs)
    needs = word.starts_with('.') || word.ends_with('.') || word.find("..") != std::string::npos;
  if (!needs) return word;
  if (!refuseDomainLiterals && word.size() >= 2 && word.front() == '[' && word.back() == ']') return word;
  const bool quoted = word.starts_with('"');
  std::string out;
  out.reserve(word.size() + 4);
  out += '"';
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (c == '"' && quoted && (i == 0 || i + 1 == word.size())) continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string BuildMailbox(const std::string& localPart, const std::string& domain, bool refuseDomainLiterals) {
  std::string out = QuoteAddressWord(localPart, false, refuseDomainLiterals);
  if (!domain.empty() && domain[0] != '@') out.append("@").append(domain);
  return out;
}

std::string BuildAddress(const std::string& displayName, const std::string& localPart, const std::string& domain,
                         bool refuseDomainLiterals) {
  if (displayName.empty()) return BuildMailbox(localPart, domain, refuseDomainLiterals);
  return QuoteAddressWord(displayName, true, refuseDomainLiterals) + " <" +
         BuildMailbox(localPart, domain, refuseDomainLiterals) + ">";
}

// The position of the last c in s, or npos: searched a block at a time
// (string_view's rfind goes a byte at a time).
size_t LastOf(std::string_view s, char c) {
  const void* at = s.empty() ? nullptr : memrchr(s.data(), c, s.size());
  return at ? static_cast<size_t>(static_cast<const char*>(at) - s.data()) : std::string_view::npos;
}
// The trimmed text between the last "<" and the last ">" after it; without
// such ">", npos in ok.
std::string_view BetweenBrackets(std::string_view s, bool& ok) {
  const size_t lt = LastOf(s, '<');
  const size_t gt = LastOf(s, '>');
  ok = lt != std::string_view::npos && gt != std::string_view::npos && gt > lt;
  return ok ? TrimView(s.substr(lt + 1, gt - lt - 1)) : std::string_view();
}

std::string WithoutLineBreaks(std::string s) {
  std::erase_if(s, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  return s;
}

// Entries of an address list: split at "," and ";" outside double quotes.
// onEntry(entry) for each; it returns False to stop.
template <class F>
void ForEachAddressEntry(std::string_view text, F&& onEntry) {
  bool quoted = false;
  size_t start = 0;
  // Runs without a quote or a separator are passed over a block at a time
  // (the scan also stops at control bytes, which are passed over here).
  for (size_t i = 0; i < text.size(); ++i) {
    i += PlainPrefixLength<false, '"', ',', ';'>(text.substr(i));
    if (i == text.size()) break;
    const char c = text[i];
    if (c == '"' && (i == 0 || text[i - 1] != '\\')) {
      quoted = !quoted;
    } else if (!quoted && (c == ',' || c == ';')) {
      if (!onEntry(text.substr(start, i - start))) return;
      start = i + 1;
    }
  }
  if (start < text.size()) onEntry(text.substr(start));
}

// The display name of one entry: the trimmed text before its last "<",
// unquoted (outer double quotes and backslash escapes) with unquote;
// quoted tells whether it was in double quotes then. Empty without "<".
std::string EntryName(std::string_view item, bool unquote, bool& quoted) {
  quoted = false;
  const size_t lt = LastOf(item, '<');
  if (lt == std::string_view::npos) return std::string();
  std::string_view name = TrimView(item.substr(0, lt));
  if (!unquote || name.empty()) return std::string(name);
  if (name[0] == '"') {
    quoted = true;
    name = name.substr(1, name.size() - (name.size() > 1 && name.back() == '"' ? 2 : 1));
  }
  // Copied once: runs between escapes go in whole.
  std::string plain;
  plain.reserve(name.size());
  for (size_t at = 0;;) {
    const size_t slash = name.find('\\', at);
    if (slash == std::string_view::npos) {
      plain.append(name.substr(at));
      return plain;
    }
    plain.append(name.substr(at, slash - at));
    if (slash + 1 >= name.size()) return plain;
    plain += name[slash + 1];
    at = slash + 2;
  }
}

struct TAddressEntry {
  std::string Mailbox, Name;
};

void ParseEntries(const std::string& text, std::vector<TAddressEntry>& out, bool unquoteNames, bool bracketed,
                  bool decodeWords, bool normalize, bool refuseDomainLiterals) {
  ForEachAddressEntry(text, [&](std::string_view item) {
    std::string decoded;
    if (decodeWords) {
      decoded = DecodeHeaderText(std::string(item), dhUTF8, false);
      item = decoded;
    }
    TAddressEntry e;
    bool nameQuoted = false;
    e.Name = EntryName(item, unquoteNames, nameQuoted);
    const size_t lt = item.rfind('<');
    e.Mailbox = lt != std::string_view::npos ? item.substr(lt) : TrimView(item);
    if (bracketed) e.Mailbox = ExtractAddress(e.Mailbox, false, false, false);
    if (normalize) {
      const bool hadBrackets = e.Mailbox.find('<') != std::string::npos;
      std::string address = e.Mailbox;
      if (hadBrackets) {
        bool ok = false;
        address = BetweenBrackets(address, ok);
      }
      const size_t at = address.rfind('@');
      const std::string local = at == std::string::npos ? address : address.substr(0, at);
      const std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
      e.Mailbox = BuildAddress(std::string(), local, domain, refuseDomainLiterals || nameQuoted);
      if (hadBrackets) e.Mailbox = "<" + e.Mailbox + ">";
    }
    out.push_back(std::move(e));
    return true;
  });
}

int32_t PosOutsideQuotesIn(char ch, std::string_view text) {
  bool quoted = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (escaped) {
      escaped = false;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == ch) {
      return static_cast<int32_t>(i + 1);
    } else if (quoted && c == '\\') {
      escaped = true;
    }
  }
  return 0;
}

}  // namespace

int32_t PosOutsideQuotes(char ch, const std::string& text) { return PosOutsideQuotesIn(ch, text); }

std::string RemoveAddressComments(const std::string& text, bool removeSpaces) {
  // One pass doing what removing the first "(" ... first ")" over and over does.
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t firstOpen = text.find('(');
  const size_t firstClose = text.find(')');
  if (firstOpen != std::string::npos && !(firstClose != std::string::npos && firstClose < firstOpen)) {
    size_t close = firstClose;
    for (;;) {
      const size_t open = text.find('(', i);
      if (open == std::string::npos) break;
      if (close != std::string::npos && close < i) close = text.find(')', i);
      if (close != std::string::npos && close < open) break;  // the first ")" comes first: stop
      out.append(text, i, open - i);
      // Without a ")", the "(" goes with the byte after it.
      i = close == std::string::npos ? std::min(open + 2, text.size()) : close + 1;
    }
  }
  out.append(text, i, std::string::npos);
  if (removeSpaces && out.find(' ') != std::string::npos) {
    std::erase(out, ' ');
    out = Trim(out);
  }
  return out;
}

namespace {

// The mailbox ExtractAddress gives without comments, filter or brackets, as
// a view of text.
std::string_view MailboxView(std::string_view text) {
  std::string_view s = text;
  if (text.find('<') != std::string_view::npos) {
    if (text.size() >= 2 && text.front() == '<' && text.back() == '>' &&
        PosOutsideQuotesIn('@', text) > 0) {
      s = text.substr(1, text.size() - 2);
    } else {
      bool ok = false;
      s = BetweenBrackets(text, ok);
    }
  }
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ExtractAddress(const std::string& text, bool noBrackets, bool stripComments, bool filter,
                           const std::string& extraAllowed) {
  // The mailbox is found as a view and copied once, into the result.
  std::string made;  // when comments or the filter make a text of their own
  std::string_view s;
  if (stripComments && text.find('<') == std::string::npos && text.find_first_of("( ") != std::string::npos) {
    made = RemoveAddressComments(text, true);
    s = made;
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  } else {
    s = MailboxView(text);
  }
  if (filter) {
    made = FilterAddressChars(s, extraAllowed);
    s = made;
  }
  if (noBrackets) return std::string(s);
  std::string out;
  out.reserve(s.size() + 2);
  out.append(1, '<').append(s).append(1, '>');
  return out;
}

std::string GetAddressDomain(const std::string& text) {
  const std::string s = LowerCaseAscii(ExtractAddress(text, true, false, false));
  const int32_t at = PosOutsideQuotes('@', s);
  return at == 0 ? std::string() : s.substr(static_cast<size_t>(at));
}

std::string GetAddressLocalPart(const std::string& text) {
  const std::string s = ExtractAddress(text, true, false, false);
  const int32_t at = PosOutsideQuotes('@', s);
  return at == 0 ? s : s.substr(0, static_cast<size_t>(at - 1));
}

void ParseAddressList(const std::string& text, TAnsiStrings* mailboxes, TAnsiStrings* names, bool unquoteNames,
                      bool bracketedMailboxes, bool decodeWords, bool normalizeMailboxes, bool refuseDomainLiterals) {
  std::vector<TAddressEntry> entries;
  ParseEntries(text, entries, unquoteNames, bracketedMailboxes, decodeWords, normalizeMailboxes,
               refuseDomainLiterals);
  for (const TAddressEntry& e : entries) {
    if (mailboxes) mailboxes->Add(e.Mailbox);
    if (names) names->Add(e.Name);
  }
}

void SplitAddress(std::string_view text, std::string& mailbox, std::string& name, bool unquoteName) {
  // Only the first entry's name is wanted: the list is not split further.
  // Text may be either output: the name is made before either is written,
  // and the mailbox is taken from text before the name replaces it.
  std::string first;
  ForEachAddressEntry(text, [&](std::string_view item) {
    bool quoted = false;
    first = EntryName(item, unquoteName, quoted);
    return false;
  });
  mailbox.assign(MailboxView(text));
  name = std::move(first);
}

std::string FormatAddress(const std::string& name, const std::string& address, bool noBrackets) {
  if (name.empty()) return WithoutLineBreaks(ExtractAddress(address, noBrackets, false, false));
  // A line break must not reach the header; an encoded word carries it.
  const std::string shown = HasLineBreak(name) || name.find('\0') != std::string::npos
                                ? EncodeHeaderWord(name, kNameCharset, meQuoted)
                                : EscapeQuotedString(name, true);
  return shown + " " + WithoutLineBreaks(ExtractAddress(address, false, false, false));
}

std::string JoinAddressList(const std::string& text, const std::string& separator) {
  std::vector<TAddressEntry> entries;
  ParseEntries(text, entries, false, false, false, false, true);
  std::string out;
  for (const TAddressEntry& e : entries) {
    out.append(TrimView(e.Name)).append(" ").append(ExtractAddress(e.Mailbox, false, false, true)).append(separator);
  }
  if (!entries.empty()) out.resize(out.size() - separator.size());
  return out;
}

std::string EncodeAddressList(const std::string& text, TMIMEEncoding encoding, const std::string& charset,
                              const std::string& extraAllowed) {
  if (!HasNonAsciiChars(text, 0) && text.find(';') == std::string::npos && !HasLineBreak(text)) return text;
  std::vector<TAddressEntry> entries;
  ParseEntries(text, entries, false, false, false, false, true);
  std::string out;
  for (const TAddressEntry& e : entries) {
    const std::string name(TrimView(e.Name));
    // 8-bit names and names with line breaks become encoded words; other
    // names with specials are quoted, so no name can split the list.
    const std::string shown = HasNonAsciiChars(name, 0) || HasLineBreak(name)
                                  ? EncodeHeaderValueIfNeeded(name, charset, encoding)
                                  : QuoteAddressWord(name, true, true);
    out.append(Trim(shown + " " + ExtractAddress(e.Mailbox, false, false, true, extraAllowed))).append(kListSeparator);
  }
  if (!entries.empty()) out.resize(out.size() - std::string_view(kListSeparator).size());
  return out;
}

}  // namespace gs
