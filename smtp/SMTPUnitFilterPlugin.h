// Part of unit SMTPUnit; include SMTPUnit.h.
// The host side of administrators' own delivery hooks: a filter library
// loaded for each call (CallFilterPlugin) and a URL fetched for a message
// (ExecuteURL). Both serve the external filter of content filtering and
// executable aliases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gs {

struct TSMTPConnection;

inline constexpr const char* kFilterProcName = "KravuFilterProc";
inline constexpr const char* kFilterProc2Name = "KravuFilterProc2";
inline constexpr const char* kURLTimeoutFormat = "Timeout during execution of url %s";

inline constexpr size_t kFilterTextSlot = 256;              // one zero-terminated text of the block
inline constexpr size_t kFilterBlockSize = 3 * kFilterTextSlot;
inline constexpr size_t kFilterReplySize = 1024;
inline constexpr size_t kFilterItemMaxValue = 65534;        // a request value's bytes before its zero
inline constexpr size_t kFilterReplyMaxData = 255;          // reply item data is cut to this
inline constexpr uint16_t kFilterTagScore = 505;
inline constexpr uint16_t kFilterScoreReason = 0x10;        // SpamReason bit of a library's score

// Version-1 entry: the 768-byte block of sender, recipients and file path.
// Version-2 entry: request items, reply buffer, reply size.
using TFilterPluginProc2 = int32_t (*)(const uint8_t* Request, uint8_t* Reply, int32_t* ReplySize);

// The version-2 request: [tag][length][value, zero] items, little-endian,
// ending with tag 0. Without a connection only the file path and the end.
std::string BuildFilterPluginRequest(const TSMTPConnection* Connection, const std::string& FilePath);

// Reply tags: the SMTP reply code, its enhanced status code, its text.
inline constexpr uint16_t kFilterTagReplyCode = 500;
inline constexpr uint16_t kFilterTagStatusCode = 501;
inline constexpr uint16_t kFilterTagReplyText = 502;
// The reply of a refusal that names a text but no code.
inline constexpr const char* kFilterDefaultReply = "554 5.7.1 ";

// Appends one request item: Tag, the length, Value (cut to 65,534 bytes) and
// its zero.
void AppendFilterRequestItem(std::string& Request, uint16_t Tag, const std::string& Value);

// The data of the first item of Tag in a reply of Size bytes (at most the
// 1,024 of the buffer), cut to 255 bytes and, with Trim, trimmed. An item
// counts only when its header and data lie wholly inside Size; the search
// ends at tag 0. False (Value empty) when there is no such item.
bool ReadFilterPluginTag(const uint8_t* Buffer, size_t Size, uint16_t Tag, bool Trim, std::string& Value);

// What a version-2 reply says. A score needs its 4 bytes.
struct TFilterPluginReply {
  bool HasScore = false;
  int32_t Score = 0;
};
TFilterPluginReply ReadFilterPluginReply(const uint8_t* Buffer, size_t Size);

// The SMTP reply of a refusal: code, status and text ("550 5.7.1 Rejected"),
// or "554 5.7.1 " and the text when there is no code, else empty. Each part
// ends at its first CR, LF or NUL, so a library cannot add a reply line.
std::string FilterPluginReplyText(const uint8_t* Buffer, size_t Size);

// Builds the request (without a connection only the file path and the end),
// calls Proc with a zeroed 1,024-byte reply buffer and reads at most the
// size Proc left (none when it set 0 or less). With a connection, a score it
// replied (whatever Proc returned) is added to SpamHits, OtherScore and
// SpamReason and the recipients' spam decisions are re-run. Reply gets the
// refusal text when Proc's result is not 0. Gives Proc's result.
int32_t CallFilterPluginProc2(TSMTPConnection* Connection, TFilterPluginProc2 Proc, const std::string& FilePath,
                              std::string& Reply);
// The same for the engine's own call, which answers the client itself.
int32_t BuildFilterPluginBlock(TSMTPConnection& Connection, TFilterPluginProc2 Proc, const std::string& FilePath);

// Loads LibraryPath for this call only and asks it about the message: the
// version-2 entry when exported, else version 1 (C convention with Cdecl,
// else the platform's standard one). True when an entry was called;
// Verdict: its answer was nonzero.
bool CallFilterPlugin(TSMTPConnection& Connection, const std::string& LibraryPath, bool Cdecl, bool& Verdict);

// URL with each "%%" variable expanded (in the caller's mode Flag) and its
// value percent-encoded, so a value from the message stays one value of the
// URL whatever it holds ("&", "?", "/", "#", blanks). The administrator's
// own text between the variables, and a "%%" token that expands to itself,
// are kept as they are.
std::string ExpandURLValues(TSMTPConnection& Connection, const std::string& URL, int32_t Flag);

// Fetches URL after expanding its variables (ExpandURLValues) as a GET; True when a body came back. Only http and https are fetched. A
// time-out is logged with LogType.
bool ExecuteURL(TSMTPConnection& Connection, const std::string& URL, int32_t LogType, int32_t Flag);

}  // namespace gs
