#include "smtp/SMTPUnitReplies.h"

#include <cmath>
#include <exception>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/DomainUnit.h"
#include "mime/MimeUnit.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitAccess.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

namespace {

constexpr size_t kShortTextMax = kShortStringCapacity;

std::string HeaderOfMessage(const TSMTPConnection& connection, const char* name, int32_t mode) {
  return GetHeaderValue(connection.FileName, name, mode, std::string(), std::string());
}

// s with each NUL, and each CR or LF that is not part of a CR LF pair, made
// a blank: copied header lines keep their line ends and folds, and nothing
// else in them can end a line.
std::string BlankStrayLineBreaksAndNul(std::string s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const bool pair = (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ||
                      (s[i] == '\n' && i > 0 && s[i - 1] == '\r');
    if ((s[i] == '\r' || s[i] == '\n' || s[i] == '\0') && !pair) s[i] = ' ';
  }
  return s;
}

// The message's Message-Id as a header value of an answer: a NUL or line
// break in it would end the answer's header line early.
std::string MessageIdOfMessage(const TSMTPConnection& connection) {
  return BlankLineBreaksAndNul(HeaderOfMessage(connection, kMessageIdHeader, rhFirst));
}

}  // namespace

std::string MakeNoReplyAddress(const std::string& Sender, int32_t DomainIndex) {
  std::string mailbox, domain;
  SplitMailboxDomain(Sender, mailbox, domain, false);
  if (!IsLocalDomain(domain)) domain = DomainByIndex(DomainIndex > 0 ? DomainIndex - 1 : 0);
  const std::string address = std::string(kNoReplyLocalPart) + "=" +
                              std::to_string(mailbox.size() + domain.size() + 1) + "=" + mailbox + "@" + domain;
  return address.substr(0, kShortTextMax);
}

bool IsNoReplyAddress(const std::string& Address) {
  std::string mailbox, domain;
  SplitMailboxDomain(Address, mailbox, domain, false);
  if (GetToken(mailbox, 0, '=') != kNoReplyLocalPart) return false;
  const int32_t length = AnsiToInt(GetToken(mailbox, 1, '='));
  const std::string rest = GetToken(mailbox, 2, '=');
  return static_cast<int64_t>(length) == static_cast<int64_t>(rest.size() + domain.size() + 1);
}

bool IsSMSAddress(const std::string& Text) { return Text.find(kSMSAddressMark) != std::string::npos; }

std::string InReplyToHeader(const TSMTPConnection& Connection) {
  const std::string id = MessageIdOfMessage(Connection);
  return id.empty() ? std::string() : kInReplyToHeader + id;
}

std::string ReferencesHeader(const TSMTPConnection& Connection) {
  const std::string id = MessageIdOfMessage(Connection);
  if (id.empty()) return std::string();
  const std::string references =
      BlankStrayLineBreaksAndNul(HeaderOfMessage(Connection, kReferencesHeader, rhRaw));
  if (references.empty()) return kReferencesHeader + id;
  return references + "\t" + id;
}

void SaveTimestampFile(const std::string& FileName, bool Reset) {
  TThreadLockGuard guard(kTimestampThreadLock, kTimestampSaveLockTag);
  int64_t seconds = 0;
  if (!Reset) seconds = static_cast<int64_t>(std::trunc((NowLocal() - kUnixEpochDate) * kSecondsPerDay));
  try {
    SaveStringToFile(std::to_string(seconds), FileName, false, false, true, true);
  } catch (const std::exception&) {
    // The next save tries again.
  }
}

TDateTime TimestampFromText(const std::string& Text) {
  const int64_t seconds = AnsiToInt64(Text);
  return seconds == 0 ? 0 : UnixSecondsToDateTime(seconds);
}

TDateTime LoadTimestampFile(const std::string& FileName) {
  TThreadLockGuard guard(kTimestampThreadLock, kTimestampLoadLockTag);
  try {
    return TimestampFromText(LoadFileToString(FileName, false, true, false));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace gs
