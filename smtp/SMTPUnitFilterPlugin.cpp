#include "smtp/SMTPUnitFilterPlugin.h"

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

void PutUInt16(std::string& out, size_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void AppendItem(std::string& out, uint16_t tag, const std::string& value) {
  const size_t n = value.size() < kFilterItemMaxValue ? value.size() : kFilterItemMaxValue;
  PutUInt16(out, tag);
  PutUInt16(out, n + 1);
  out.append(value, 0, n);
  out.push_back('\0');
}

uint16_t GetUInt16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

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

std::string BuildFilterPluginRequest(const TSMTPConnection* Connection, const std::string& FilePath) {
  std::string out;
  AppendItem(out, kTagFile, FilePath);
  if (Connection) {
    const TSMTPConnection& c = *Connection;
    AppendItem(out, kTagRemoteIP, GetRemoteIP(c));
    AppendItem(out, kTagSender, c.From);
    AppendItem(out, kTagHost, c.DynamicHost);
    AppendItem(out, kTagHostAgain, c.DynamicHost);
    AppendItem(out, kTagAuth, c.Auth ? "1" : "0");
    AppendItem(out, kTagLocal, c.IsLocalIP ? "1" : "0");
    AppendItem(out, kTagSSL, c.SSL ? "1" : "0");
    AppendItem(out, kTagRecipients, c.Recipient);
    AppendItem(out, kTagLocalIP, GetLocalIP(c));
  }
  AppendItem(out, kTagEnd, std::string());
  return out;
}

TFilterPluginReply ReadFilterPluginReply(const uint8_t* Buffer, size_t Size) {
  TFilterPluginReply reply;
  // An item counts only when its header and data end inside the buffer, so
  // a length near the end never reads past it.
  size_t pos = 0;
  while (pos + 4 <= Size) {
    const uint16_t tag = GetUInt16(Buffer + pos);
    const size_t length = GetUInt16(Buffer + pos + 2);
    if (tag == kTagEnd || pos + 4 + length > Size) break;
    if (tag == kFilterTagScore && !reply.HasScore) {
      const size_t n = length < kFilterReplyMaxData ? length : kFilterReplyMaxData;
      // A score shorter than its 4 bytes says nothing defined: ignored.
      if (n >= 4) {
        const uint8_t* d = Buffer + pos + 4;
        reply.Score = static_cast<int32_t>(static_cast<uint32_t>(d[0]) | (static_cast<uint32_t>(d[1]) << 8) |
                                           (static_cast<uint32_t>(d[2]) << 16) | (static_cast<uint32_t>(d[3]) << 24));
        reply.HasScore = true;
      }
    }
    pos += 4 + length;
  }
  return reply;
}

int32_t BuildFilterPluginBlock(TSMTPConnection& Connection, TFilterPluginProc2 Proc, const std::string& FilePath) {
  const std::string request = BuildFilterPluginRequest(&Connection, FilePath);
  uint8_t reply[kFilterReplySize] = {};
  int32_t size = static_cast<int32_t>(kFilterReplySize);
  const int32_t result = Proc(reinterpret_cast<const uint8_t*>(request.data()), reply, &size);
  if (size == 0) return result;
  // The score applies whatever the entry answered.
  const TFilterPluginReply parsed = ReadFilterPluginReply(reply, kFilterReplySize);
  if (parsed.HasScore) {
    Connection.SpamHits += parsed.Score;
    Connection.OtherScore += parsed.Score;
    AddSpamReason(Connection, kFilterScoreReason);
    SMTPContentSecurity().RecheckRecipientSpam(Connection, parsed.Score < 0);
  }
  return result;
}

bool CallFilterPlugin(TSMTPConnection& Connection, const std::string& LibraryPath, bool Cdecl, bool& Verdict) {
  Verdict = false;
  bool result = false;
  if (LibraryPath.empty()) return false;
  try {
    TLoadedLibrary library;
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
