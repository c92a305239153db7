/*
 * Translates folder names and message flags between the forms IMAP clients use and those the store
 * uses. Names pass between modified UTF-7 and UTF-16 with ASCII unchanged and other characters in
 * Base64 runs. Further helpers settle the INBOX and spam names, decide whether an account has a
 * spam folder, and reduce a client's folder to a relative path without "." or ".." levels. Nothing
 * is kept between calls; the spam helpers read the folder settings each time.
 */
#include "imap/IMAPUnit.h"

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitTrim.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "imap/IMAPFolderSettings.h"
#include "platform/PathLayer.h"

namespace gs {

namespace {

constexpr size_t kShortStringMax = 255;

void CutShort(std::string& s) {
  if (s.size() > kShortStringMax) s.resize(kShortStringMax);
}

// Bytes outside the Base64 runs, widened through the system code page.
void AppendWidened(std::u16string& out, const char* text, size_t length) {
  size_t i = 0;
  while (i < length) {
    const size_t start = i;
    while (i < length && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    out.append(text + start, text + i);  // ASCII widens unchanged
    if (i == length) break;
    const size_t high = i;
    while (i < length && static_cast<unsigned char>(text[i]) >= 0x80) ++i;
    // A whole stretch of high bytes is converted at once, by way of UTF-8, since the wide
    // conversion takes that form.
    out += UTF8ToWide(Cp1252ToUtf8(std::string(text + high, i - high)));
  }
}

// One run between "&" and "-": "," stands for "/", padding may be missing.
void AppendRun(std::u16string& out, const char* run, size_t length) {
  std::string digits(run, length);
  for (char& c : digits)
    if (c == ',') c = '/';
  const std::string bytes = Base64DecodeStr(digits);
  // UTF-16 needs two bytes a unit, so a run with an odd byte count adds nothing at all, rather
  // than a partial name.
  if (bytes.size() % 2 != 0) return;
  for (size_t i = 0; i < bytes.size(); i += 2)
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) << 8 |
                                        static_cast<unsigned char>(bytes[i + 1])));
}

// Encodes the units from "from" up to but not including "to", high byte first. U+00E9 gives the
// bytes 00 E9, Base64 "AOk=", and so "&AOk-" once the padding is dropped.
void AppendEncodedRun(std::string& out, const std::u16string& name, size_t from, size_t to) {
  std::string bytes;
  bytes.reserve((to - from) * 2);
  for (size_t i = from; i < to; ++i) {
    bytes.push_back(static_cast<char>(name[i] >> 8));
    bytes.push_back(static_cast<char>(name[i] & 0xFF));
  }
  std::string digits = Base64EncodeStr(bytes);
  while (!digits.empty() && digits.back() == '=') digits.pop_back();
  for (char& c : digits)
    if (c == '/') c = ',';
  out.push_back('&');
  out += digits;
  out.push_back('-');
}

}  // namespace

std::u16string DecodeIMAPUTF7(const std::string& Name) {
  std::u16string out;
  out.reserve(Name.size());
  const char* const text = Name.data();
  const size_t length = Name.size();
  size_t pos = 0;
  while (pos < length) {
    const size_t amp = Name.find('&', pos);
    if (amp == std::string::npos) {
      AppendWidened(out, text + pos, length - pos);
      break;
    }
    AppendWidened(out, text + pos, amp - pos);
    const size_t dash = Name.find('-', amp);
    if (dash == std::string::npos) break;  // an unclosed run drops the rest
    // "&-" is the escape for a plain ampersand; anything longer is a Base64 run, so "A&AOk-" gives
    // "A" and U+00E9.
    if (dash == amp + 1)
      out.push_back(u'&');
    else
      AppendRun(out, text + amp + 1, dash - amp - 1);
    pos = dash + 1;
  }
  return out;
}

std::string EncodeIMAPUTF7(const std::u16string& Name) {
  std::string out;
  out.reserve(Name.size() + Name.size() / 2);
  // npos means no run is open. Neighbouring units from 0x80 up share one run, which also keeps
  // both halves of a surrogate pair together.
  size_t runStart = std::u16string::npos;
  for (size_t i = 0; i < Name.size(); ++i) {
    const char16_t unit = Name[i];
    if (unit >= 0x80) {
      if (runStart == std::u16string::npos) runStart = i;
      continue;
    }
    if (runStart != std::u16string::npos) {
      AppendEncodedRun(out, Name, runStart, i);
      runStart = std::u16string::npos;
    }
    if (unit == u'&')
      out += "&-";
    else
      out.push_back(static_cast<char>(unit));
  }
  // A name ending in a non-ASCII unit leaves its run open after the loop; without this its tail
  // would be lost.
  if (runStart != std::u16string::npos) AppendEncodedRun(out, Name, runStart, Name.size());
  return out;
}

// Only the first level is rewritten, and only when it is exactly "inbox" in any letter case: with
// "/" as Separator, "Inbox/Work" becomes "INBOX/Work" while "Inboxes" stays as it is. Both
// spellings have five letters, so the rest of the name does not move.
void NormalizeInboxName(std::string& Name, bool MapSpam, char Separator, bool UpperInbox) {
  const char* const canon = UpperInbox ? "INBOX" : "inbox";
  const std::string lower = LowerCaseAscii(Name);
  if (lower == "inbox")
    Name = canon;
  else if (lower.size() > 5 && lower.compare(0, 5, "inbox") == 0 && (lower[5] == '*' || lower[5] == Separator))
    Name.replace(0, 5, canon);
  if (MapSpam) {
    // An empty configured name maps nothing: it would turn an empty folder
    // name into the spam folder.
    const std::string spamName = LowerCaseAscii(IMAPFolderSettings().SpamFolderName);
    // Only the whole name is compared, so a folder below the spam folder keeps its name.
    if (!spamName.empty() && lower == spamName) Name = kSpamFolderDir;
  }
  CutShort(Name);
}

std::string IMAPFlagsToText(int32_t Flags, const std::string& Keywords) {
  struct TFlagText {
    int32_t Bit;
    const char* Text;
  };
  // The table's order, not the bit values, sets the order of the text. The six labels use
  // consecutive bits from kFlagLabel1 up.
  static constexpr TFlagText kOrder[] = {
      {kFlagRecent, "\\Recent"},     {kFlagSeen, "\\Seen"},           {kFlagAnswered, "\\Answered"},
      {kFlagFlagged, "\\Flagged"},   {kFlagDraft, "\\Draft"},         {kFlagDeleted, "\\Deleted"},
      {kFlagForwarded, "$Forwarded"}, {kFlagRedirected, "$Redirected"}, {kFlagJunk, "Junk"},
      {kFlagNonJunk, "NonJunk"},     {kFlagMDNSent, "$MDNSent"},      {kFlagMDNRequired, "$MDNRequired"},
      {kFlagLabel1, "$Label1"},      {kFlagLabel1 << 1, "$Label2"},   {kFlagLabel1 << 2, "$Label3"},
      {kFlagLabel1 << 3, "$Label4"}, {kFlagLabel1 << 4, "$Label5"},   {kFlagLabel1 << 5, "$Label6"},
  };
  std::string out;
  auto add = [&out](const std::string& item) {
    if (!out.empty()) out.push_back(' ');
    out += item;
  };
  for (const TFlagText& flag : kOrder)
    if (Flags & flag.Bit) add(flag.Text);
  if (!Keywords.empty()) add(Keywords);
  // All eighteen flag names with their spaces take 154 bytes, so the cut at 255 can only shorten
  // the keywords.
  CutShort(out);
  return out;
}

bool IsSpamFolderEnabled(const TUserSetting& Account) {
  const TIMAPFolderSettings& settings = IMAPFolderSettings();
  // Both server-wide switches must be on before the account's own choice counts.
  if (!settings.Antispam || !settings.SpamFolders) return false;
  bool enabled = false;
  switch (Account.Get(UserFields::SpamFolder)) {
    case sfmFolder:
      enabled = true;
      break;
    case sfmNoFolder:
      enabled = false;
      break;
    default:
      enabled = settings.SpamFolderByDefault;
      break;
  }
  // Without a configured name the folder counts as disabled, even for an account that asks for it.
  return enabled && !settings.SpamFolderName.empty();
}

std::string SlashesToBackslashes(const std::string& Text) {
  std::string out = Text;
  ReplaceEachByte(out, '/', '\\');
  return out;
}

std::string FolderToRelativePath(const std::string& Folder) {
  // The name is cut before it is cleaned, so no cut can leave a "." level,
  // and NULs go first: one between two dots would otherwise leave a "..".
  std::string slashed = SlashesToBackslashes(Folder.substr(0, kShortStringMax));
  std::erase(slashed, '\0');
  // Every ".." goes, in one pass from the left (so none can form again).
  std::string text;
  text.reserve(slashed.size());
  for (size_t i = 0; i < slashed.size(); ++i) {
    if (slashed[i] == '.' && i + 1 < slashed.size() && slashed[i + 1] == '.') {
      // Skips the second dot too, so "..." leaves one dot for the next pass to empty. A ".." is
      // dropped, not resolved: "a/../b" keeps both "a" and "b".
      ++i;
      continue;
    }
    text.push_back(slashed[i]);
  }
  // A level left as "." (from "." or "...") is emptied, and the path may
  // not start at the root: the result stays inside the mailbox.
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  // The test includes the end position, so an empty last level is visited too; start then moves
  // past the size and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\\', start);
    if (end == std::string::npos) end = text.size();
    if (!(end - start == 1 && text[start] == '.')) out.append(text, start, end - start);
    if (end < text.size()) out.push_back('\\');
    start = end + 1;
  }
  // Emptied levels leave their delimiters behind, so "/../x" has become two backslashes and "x" by
  // now, and ends as "x". A path of delimiters alone ends empty.
  const size_t first = out.find_first_not_of('\\');
  out.erase(0, first == std::string::npos ? out.size() : first);
  return out;
}

}  // namespace gs
