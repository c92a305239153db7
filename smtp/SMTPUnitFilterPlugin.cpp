/*
 * Hands a message to an administrator's filter library or URL and brings the answer back.
 * CallFilterPlugin loads the library and picks an entry; a version-2 entry gets a tagged binary
 * request and fills a fixed reply buffer, which is parsed for a score and a refusal text. The
 * score changes the connection's spam totals at once, before the entry's result reaches the
 * caller. Reply bytes are treated as untrusted input, so lengths, line ends and sums are bounded
 * while they are read. ExecuteURL expands variables first and checks the scheme on the result.
 */
#include "smtp/SMTPUnitFilterPlugin.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitTrim.h"
#include "mime/MimeUnitText.h"
#include "net/HTTPUnit.h"
#include "platform/LibraryLoader.h"
#include "runtime/CommandUnit.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

namespace {

// Version 1 follows the caller's choice of convention; only 32-bit x86 has
// two of them, elsewhere both names mean the one convention there is.
#if defined(__i386__)
using TFilterProcStd = int32_t(__attribute__((stdcall)) *)(uint8_t* Block);
#else
using TFilterProcStd = int32_t (*)(uint8_t* Block);
#endif
using TFilterProcCdecl = int32_t (*)(uint8_t* Block);

enum : uint16_t {
  kTagEnd = 0, kTagRemoteIP = 1, kTagSender = 2, kTagRecipients = 3, kTagHost = 6, kTagFile = 7, kTagAuth = 8,
  kTagHostAgain = 9, kTagLocal = 10, kTagSSL = 11, kTagLocalIP = 12
};

// Low byte first, whatever the host's byte order: 505 (0x01F9) is written as F9 01. Bits above the
// sixteenth are dropped, so callers must keep the value at 65,535 or less.
void PutUInt16(std::string& out, size_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

uint16_t GetUInt16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A reply text part up to its first CR, LF or NUL: one SMTP line.
std::string OneLine(const std::string& text) { return text.substr(0, text.find_first_of(std::string("\r\n\0", 3))); }

std::string ReplyTagLine(const uint8_t* buffer, size_t size, uint16_t tag) {
  std::string value;
  ReadFilterPluginTag(buffer, size, tag, false, value);
  return Trim(OneLine(value));
}

// A library's score is any 32-bit value: the sum stops at the ends of the
// range instead of wrapping.
int32_t SaturatedSum(int32_t a, int32_t b) {
  const int64_t sum = static_cast<int64_t>(a) + b;
  return static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

// Copies at most 255 bytes so that the closing zero always fits in the 256-byte slot; longer text
// is cut without notice.
void FillSlot(uint8_t* slot, const std::string& text) {
  const size_t n = text.size() < kFilterTextSlot - 1 ? text.size() : kFilterTextSlot - 1;
  std::memcpy(slot, text.data(), n);
  slot[n] = 0;
}

bool IsFetchableURL(const std::string& url) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos) return false;
  const std::string scheme = LowerCaseAscii(url.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

}  // namespace

// The length counts the closing zero, hence the cap of 65,534: one more byte still fits in 16
// bits. Tag 8 with the value "1" is written as 08 00 02 00 31 00.
void AppendFilterRequestItem(std::string& Request, uint16_t Tag, const std::string& Value) {
  const size_t n = Value.size() < kFilterItemMaxValue ? Value.size() : kFilterItemMaxValue;
  PutUInt16(Request, Tag);
  PutUInt16(Request, n + 1);
  Request.append(Value, 0, n);
  Request.push_back('\0');
}

std::string BuildFilterPluginRequest(const TSMTPConnection* Connection, const std::string& FilePath) {
  std::string out;
  AppendFilterRequestItem(out, kTagFile, FilePath);
  if (Connection) {
    const TSMTPConnection& c = *Connection;
    AppendFilterRequestItem(out, kTagRemoteIP, GetRemoteIP(c));
    AppendFilterRequestItem(out, kTagSender, c.From);
    AppendFilterRequestItem(out, kTagHost, c.DynamicHost);
    AppendFilterRequestItem(out, kTagHostAgain, c.DynamicHost);
    AppendFilterRequestItem(out, kTagAuth, c.Auth ? "1" : "0");
    AppendFilterRequestItem(out, kTagLocal, c.IsLocalIP ? "1" : "0");
    AppendFilterRequestItem(out, kTagSSL, c.SSL ? "1" : "0");
    AppendFilterRequestItem(out, kTagRecipients, c.Recipient);
    AppendFilterRequestItem(out, kTagLocalIP, GetLocalIP(c));
  }
  // The end item goes through the same writer, so it also carries a length of 1 and a zero byte
  // after its tag 0.
  AppendFilterRequestItem(out, kTagEnd, std::string());
  return out;
}

// The size is clamped before the walk, and the first matching item wins. Value stays empty on each
// false return.
bool ReadFilterPluginTag(const uint8_t* Buffer, size_t Size, uint16_t Tag, bool Trim, std::string& Value) {
  Value.clear();
  if (Size > kFilterReplySize) Size = kFilterReplySize;
  // An item counts only when its header and data end inside the reply, so a
  // length near the end never reads past it.
  size_t pos = 0;
  while (pos + 4 <= Size) {
    const uint16_t tag = GetUInt16(Buffer + pos);
    const size_t length = GetUInt16(Buffer + pos + 2);
    // The bounds test comes before the tag comparison, so a matching item that runs past the end
    // is refused too. With Size 10, an item at 0 of length 2 ends at 6; the next header ends at
    // 10, and a length of 1 there gives 11 and stops the search.
    if (tag == kTagEnd || pos + 4 + length > Size) return false;
    if (tag == Tag) {
      Value.assign(reinterpret_cast<const char*>(Buffer + pos + 4),
                   length < kFilterReplyMaxData ? length : kFilterReplyMaxData);
      // The parameter Trim hides the function of that name, so the call has to be qualified.
      if (Trim) Value = gs::Trim(Value);
      return true;
    }
    pos += 4 + length;
  }
  return false;
}

TFilterPluginReply ReadFilterPluginReply(const uint8_t* Buffer, size_t Size) {
  TFilterPluginReply reply;
  std::string score;
  // A score shorter than its 4 bytes says nothing defined: ignored.
  if (ReadFilterPluginTag(Buffer, Size, kFilterTagScore, false, score) && score.size() >= 4) {
    const auto* d = reinterpret_cast<const uint8_t*>(score.data());
    // The bytes are joined as unsigned values because shifting a set top bit into a signed int is
    // not portable. FF FF FF FF gives -1, so a library can lower the spam total.
    reply.Score = static_cast<int32_t>(static_cast<uint32_t>(d[0]) | (static_cast<uint32_t>(d[1]) << 8) |
                                       (static_cast<uint32_t>(d[2]) << 16) | (static_cast<uint32_t>(d[3]) << 24));
    reply.HasScore = true;
  }
  return reply;
}

std::string FilterPluginReplyText(const uint8_t* Buffer, size_t Size) {
  const std::string code = ReplyTagLine(Buffer, Size, kFilterTagReplyCode);
  const std::string text = ReplyTagLine(Buffer, Size, kFilterTagReplyText);
  std::string reply;
  // A status code counts only beside a reply code. "550", "5.7.1" and "Rejected" give "550 5.7.1
  // Rejected"; a lone status code leaves the reply empty.
  if (!code.empty()) {
    const std::string status = ReplyTagLine(Buffer, Size, kFilterTagStatusCode);
    reply = code + " " + (status.empty() ? std::string() : status + " ") + text;
  } else if (!text.empty()) {
    reply = kFilterDefaultReply + text;
  }
  if (reply.size() > kFilterReplyMaxData) reply.resize(kFilterReplyMaxData);
  return reply;
}

// Works in two independent parts: the refusal text depends on a nonzero result, the score does
// not. Both read only the bytes the library reported as written, so a library that leaves the size
// at 0 delivers neither.
int32_t CallFilterPluginProc2(TSMTPConnection* Connection, TFilterPluginProc2 Proc, const std::string& FilePath,
                              std::string& Reply) {
  Reply.clear();
  const std::string request = BuildFilterPluginRequest(Connection, FilePath);
  uint8_t reply[kFilterReplySize] = {};
  int32_t size = static_cast<int32_t>(kFilterReplySize);
  const int32_t result = Proc(reinterpret_cast<const uint8_t*>(request.data()), reply, &size);
  // Only what the library says it wrote counts, and never more than the
  // buffer holds.
  if (size <= 0) return result;
  const size_t written = static_cast<size_t>(size) < kFilterReplySize ? static_cast<size_t>(size) : kFilterReplySize;
  if (result != 0) Reply = FilterPluginReplyText(reply, written);
  if (!Connection) return result;
  // The score applies whatever the entry answered.
  const TFilterPluginReply parsed = ReadFilterPluginReply(reply, written);
  if (parsed.HasScore) {
    // The totals are raised before the recheck so that the per-recipient decision can see the new
    // values. The flag tells it that the score went down.
    Connection->SpamHits = SaturatedSum(Connection->SpamHits, parsed.Score);
    Connection->OtherScore = SaturatedSum(Connection->OtherScore, parsed.Score);
    AddSpamReason(*Connection, kFilterScoreReason);
    SMTPContentSecurity().RecheckRecipientSpam(*Connection, parsed.Score < 0);
  }
  return result;
}

int32_t BuildFilterPluginBlock(TSMTPConnection& Connection, TFilterPluginProc2 Proc, const std::string& FilePath) {
  std::string reply;
  return CallFilterPluginProc2(&Connection, Proc, FilePath, reply);
}

bool CallFilterPlugin(TSMTPConnection& Connection, const std::string& LibraryPath, bool Cdecl, bool& Verdict) {
  Verdict = false;
  bool result = false;
  if (LibraryPath.empty()) return false;
  try {
    TLoadedLibrary library;
    // A failed load, a missing entry and an exception all return false, which keeps "could not
    // ask" apart from a verdict of zero.
    if (!library.Load(std::vector<std::string>{LibraryPath})) {
      LogAPIError("LoadLibrary", LibraryPath, true, 0);
      return false;
    }
    void* proc1 = library.Symbol(kFilterProcName);
    void* proc2 = library.Symbol(kFilterProc2Name);
    if (!proc1 && !proc2) return false;
    uint8_t block[kFilterBlockSize];
    FillSlot(block, Connection.From);
    FillSlot(block + kFilterTextSlot, Connection.Recipient);
    FillSlot(block + 2 * kFilterTextSlot, Connection.FileName);
    // The version-2 entry wins when both are exported, and Cdecl then has no effect.
    if (proc2) {
      const std::string path(reinterpret_cast<const char*>(block + 2 * kFilterTextSlot));
      Verdict = BuildFilterPluginBlock(Connection, reinterpret_cast<TFilterPluginProc2>(proc2), path) != 0;
    } else if (Cdecl) {
      Verdict = reinterpret_cast<TFilterProcCdecl>(proc1)(block) != 0;
    } else {
      Verdict = reinterpret_cast<TFilterProcStd>(proc1)(block) != 0;
    }
    result = true;
  } catch (...) {
  }
  return result;
}

// Walks the text pair by pair: with "%%X%%" standing for "a&b", "?s=%%X%%&t=1" becomes
// "?s=a%26b&t=1". An opening "%%" without a partner ends the loop and is kept as text. Values are
// not scanned again, since pos moves past the token in the source.
std::string ExpandURLValues(TSMTPConnection& Connection, const std::string& URL, int32_t Flag) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t open = URL.find("%%", pos);
    const size_t close = open == std::string::npos ? std::string::npos : URL.find("%%", open + 2);
    if (close == std::string::npos) break;
    out.append(URL, pos, open - pos);
    const std::string token = URL.substr(open, close + 2 - open);
    const std::string value = SMTPContentSecurity().ExpandURLVariable(Connection, token, Flag);
    out += value == token ? token : URLEncodeStrict(value);
    pos = close + 2;
  }
  return out.append(URL, pos, std::string::npos);
}

bool ExecuteURL(TSMTPConnection& Connection, const std::string& URL, int32_t LogType, int32_t Flag) {
  const std::string url = ExpandURLValues(Connection, URL, Flag);
  // Another scheme could name a local file or a service the server must not
  // reach on an administrator's text.
  if (!IsFetchableURL(url)) return false;
  std::string headers;
  int32_t status = 0;
  // The string that comes back is used as a file path: a non-empty one means success, and the
  // downloaded file is deleted because nobody reads its content.
  const std::string body =
      DownloadURL(url, false, "GET", headers, 0, std::string(), nullptr, false, &status, false, 0, nullptr);
  if (!body.empty()) {
    DeleteFileUtf8(body, true);
    return true;
  }
  if (status == kHTTPErrorTimeout)
    WriteLogLine(CurrentLogThreadId(), static_cast<TLogType>(LogType), kLogSystemSource,
                 FormatAnsi(kURLTimeoutFormat, {url}), 1, 0);
  return false;
}

}  // namespace gs
