/*
 * Turns a message and its recipient list into outgoing spool files, and reads such a file back
 * into a connection record. HandleForwards cleans the list, then works from its front: a pass
 * claims a file name, builds the envelope lines, offers the rest of the list to
 * SelectRecipientsForHost and writes the file before renaming it for the spool manager.
 * LoadQueuedMessage reads the same layout: options, sender, recipients, message. Writer and reader
 * depend on that line order, so they must change together. ForwardArchivedMessage sends a stored
 * file by queue or internal delivery, using a temporary record.
 */
#include "smtp/SMTPUnitSpool.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "mime/MimeUnit.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitServer.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitDedupe.h"
#include "smtp/SMTPUnitListFiles.h"
#include "smtp/SMTPUnitMessageFiles.h"
#include "smtp/SMTPUnitRecipients.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/SMTPUnitSettings.h"
#include "smtp/SMTPUnitTrace.h"

namespace gs {

namespace {

inline constexpr const char* kHandleForwards = "HandleForwards";
inline constexpr const char* kLineBreak = "\r\n";
inline constexpr const char* kReceivedHeader = "Received: ";
// Shared by the envelope writer and ReadOption, so both ends agree on the one value that switches
// bouncing off.
inline constexpr const char* kDontBounceValue = "1";

// The envelope is line-based: a CR or LF inside a value would end its line early and make the rest
// read as a line of its own.
bool HasLineBreak(const std::string& value) { return value.find_first_of("\r\n") != std::string::npos; }

// Clamps instead of wrapping: 3000 copies of 2,000,000 bytes make 6,000,000,000, which is stored
// as 4294967295 and not as 1705032704.
uint32_t Saturated(uint64_t value) {
  return value > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(value);
}

// The recipient list as it may be written: entries holding a line break
// left out, and the source routes of an untrusted session dropped.
std::string UsableRecipients(const TSMTPConnection& c, const std::string& recipients) {
  const bool trusted = SourceRoutesTrusted(c);
  std::string list;
  TAnsiStringArray entries;
  SplitToArray(recipients, ';', entries, false);
  for (const std::string& entry : entries) {
    // A bad entry costs only itself; the others stay in the list. The log line names the envelope
    // key and leaves the value out.
    if (HasLineBreak(entry)) {
      DeliveryLogLine(c, FormatAnsi(kEnvelopeLineBreakFormat, {std::string(kEnvelopeTo)}), kDeliveryProblemLevel);
      continue;
    }
    list += (trusted ? entry : StripSourceRoute(entry)) + ";";
  }
  return list;
}

// The writer of one record's envelopes.
class TEnvelopeWriter {
public:
  // The sender is worked out once per record, so all spool files of a message carry the same one.
  // An empty sender mailbox is not rewritten; it stays empty and Optional then omits its line.
  TEnvelopeWriter(TSMTPConnection& c, bool srs) : FConnection(c) {
    if (srs && !c.SenderMailbox.empty()) RewriteSenderSRS(FSenderMailbox, c.SenderMailbox);
    else FSenderMailbox = c.SenderMailbox;
    if (srs) RewriteSenderSRS(FFrom, c.From);
    else FFrom = c.From;
  }

  // Starts the envelope of the next spool file, dropping the lines of the previous one. Middle and
  // FirstRecipient must follow in this order.
  void Begin() {
    FLines.clear();
    const TSMTPConnection& c = FConnection;
    if (c.IsRemoveList) Optional(kEnvelopeListFile, c.RemoveAddressFile);
    Optional(kEnvelopeEnvID, c.ENVID);
    Optional(kEnvelopeRet, c.RET);
    Optional(kEnvelopeMsgID, c.MsgID);
    Optional(kEnvelopeOrigMsgID, c.OriginalMsgID);
  }

  // Host, the options after it and the sender; False when the forced host
  // or the sender may not be written.
  bool Middle(bool hostGiven, const std::string& host) {
    const TSMTPConnection& c = FConnection;
    // A bad host or sender refuses the whole file, since delivery cannot go right without them; a
    // bad optional value only loses its line.
    if (hostGiven && !Required(kEnvelopeHost, host)) return false;
    if (c.DontBounce) Line(kEnvelopeDontBounce, kDontBounceValue);
    if (c.Flags != 0) Line(kEnvelopeFlags, std::to_string(c.Flags));
    if (c.IsLocalUser) Optional(kEnvelopeLocalSender, c.LocalUserEmail);
    Optional(kEnvelopeSenderMailbox, FSenderMailbox);
    Optional(kEnvelopeSenderMailboxForwardTo, c.SenderMailboxForwardTo);
    // The sender must come after the options: ReadOption stops at the first key it does not know,
    // and the reader takes that line as the sender.
    return Required(kEnvelopeFrom, FFrom);
  }

  // A notify parameter already in the entry wins; otherwise the one recorded for the current
  // recipient is added.
  void FirstRecipient(const std::string& entry) {
    std::string line = entry;
    if (line.find(kNotifyParameter) == std::string::npos)
      line += RecipientNotifyParameter(FConnection, FConnection.CurrentRecipient);
    Line(kEnvelopeTo, line);
  }

  // Gives direct access to the list, so lines appended after FirstRecipient land where the reader
  // expects further recipients.
  std::vector<std::string>& Lines() { return FLines; }

  // No blank line is added after the envelope: the reader knows its end by the first line whose
  // key is not the recipient key.
  std::string Text() const {
    std::string text;
    for (const std::string& line : FLines) text += line + kLineBreak;
    return text;
  }

private:
  // Does no checking of its own, so a value must be free of line breaks before it gets here.
  void Line(const char* key, const std::string& value) { FLines.push_back(std::string(key) + ": " + value); }
  void Optional(const char* key, const std::string& value) {
    if (value.empty()) return;
    if (HasLineBreak(value)) {
      Refused(key);
      return;
    }
    Line(key, value);
  }
  // Unlike Optional, writes the line for an empty value too.
  bool Required(const char* key, const std::string& value) {
    if (HasLineBreak(value)) {
      Refused(key);
      return false;
    }
    Line(key, value);
    return true;
  }
  void Refused(const char* key) {
    DeliveryLogLine(FConnection, FormatAnsi(kEnvelopeLineBreakFormat, {std::string(key)}), kDeliveryProblemLevel);
  }

  TSMTPConnection& FConnection;
  std::string FSenderMailbox, FFrom;
  std::vector<std::string> FLines;
};

// The name the spool manager takes a file under.
std::string ReadyName(const std::string& spoolName) {
  const std::string suffix = kSpoolWritingSuffix;
  // The size test comes first because the subtraction is unsigned. A name without the writing
  // suffix is returned unchanged, which WriteSpoolFile takes to mean that no rename is needed.
  if (spoolName.size() < suffix.size() || spoolName.compare(spoolName.size() - suffix.size(), suffix.size(), suffix))
    return spoolName;
  return spoolName.substr(0, spoolName.size() - suffix.size()) + kSpoolReadySuffix;
}

// Writes one spool file; False when it could not be handed to the spool.
bool WriteSpoolFile(TSMTPConnection& c, const std::string& spoolName, const std::string& envelope,
                    std::string& readyName) {
  // An exception counts as a failed write: it is logged here, and the caller sees only False.
  bool written = false;
  try {
    written = AppendToQueueFile(spoolName, c.FileName, envelope);
  } catch (const std::exception& e) {
    LogStepFailure(c, kHandleForwards, e.what());
  }
  if (!written) {
    // Nor is a claim whose file could not be written.
    DeleteFileUtf8(spoolName, true);
    return false;
  }
  // The rename comes last, so the file gets its ready name only once envelope and message are
  // written.
  readyName = ReadyName(spoolName);
  if (readyName == spoolName || MoveFileUtf8(spoolName, readyName, true)) return true;
  // A file left as ".tm$" would never be sent: it goes, and the message
  // stays with its caller.
  DeleteFileUtf8(spoolName, true);
  DeliveryLogLine(c, FormatAnsi(kSpoolRenameFailedFormat, {spoolName}), kDeliveryProblemLevel);
  return false;
}

// Keeps two separate counts: the user statistics, and the counters behind the sending limits.
void CountForwarded(TSMTPConnection& c, const std::string& statisticsAddress, uint32_t copies,
                    const TSMTPEngineSettings& settings) {
  if (settings.UserStatistics && c.IsLocalUser && copies > 0) {
    TUserStatisticsDelta delta;
    delta.Forwarded = copies;
    // The product is formed in 64 bits, and a negative size counts as 0 so that the cast cannot
    // turn it into a huge number.
    delta.BytesForwarded = Saturated(uint64_t{copies} * static_cast<uint64_t>(std::max(c.Size, 0)));
    const std::string address = statisticsAddress.empty() ? c.LocalUserEmail : statisticsAddress;
    SMTPMailFlow().UpdateUserStatistics(ExtractAddress(address, true), c.LocalUser, delta);
  }
  const TUserSetting& sender = c.LocalUser;
  // The send counters are updated only when some limit could use them: one set on the account, or
  // a server-wide switch.
  const bool limited = sender.Get(UserFields::MBLimit) != 0 || sender.Get(TUserSetting::NumberLimitHi) != 0 ||
                       sender.Get(TUserSetting::NumberLimitLo) != 0 || settings.SendingLimit ||
                       settings.DomainSendingLimit;
  if (c.IsLocalUser && !CutAtSemicolon(sender.Get(TUserSetting::Alias)).empty() && limited)
    SMTPAccountServices().UpdateAccountSendCounters(sender, GetAddressDomain(c.LocalUserEmail),
                                                    static_cast<int32_t>(copies), c.Size);
}

bool HandleForwardsSteps(TSMTPConnection& c, const std::string& Recipients, const std::string& StatisticsAddress,
                         bool NoSRS, bool NoStatistics, bool LogForwarding) {
  const TSMTPEngineSettings settings = SMTPEngineSettings();
  // LoadQueuedMessage sets Forwarded, so mail that comes back out of the queue is not counted a
  // second time.
  const bool statisticsFree = NoStatistics || c.Forwarded;
  if (IsMessageSpam(c) && settings.SpamMode == 2) {
    QueueTrace(kSpamRejectedTrace + Recipients + ")");
    // Withheld spam reports success: no file is written and nothing is counted.
    return true;
  }
  if (LogForwarding) DeliveryLogLine(c, FormatAnsi(kForwardingLogFormat, {c.From, Recipients}));
  TQueueTraceScope trace(kHandleForwards);

  const TDateTime deferred = settings.DeferredDelivery ? ParseDeferredDelivery(c.FileName) : 0;
  const bool srs = !NoSRS && settings.SRS && CheckListFile(c, ConfigPath() + kSRSBypassFile, "", "");
  TEnvelopeWriter writer(c, srs);
  std::string remaining = UsableRecipients(c, Recipients);
  uint32_t copies = 0;
  bool signedOnce = false;
  bool result = true;
  std::string lastName;
  while (!remaining.empty()) {
    const size_t semicolon = remaining.find(';');
    std::string entry = remaining.substr(0, semicolon);
    remaining.erase(0, semicolon == std::string::npos ? remaining.size() : semicolon + 1);
    const std::string address = ExtractAddress(entry, true);
    if (Trim(address).empty()) continue;
    const std::string domain = GetAddressDomain(address);
    const int32_t limit = GetDomainSMTPLimit(domain);

    writer.Begin();
    bool hostGiven = c.ForwardToHost;
    std::string host = c.ForwardToHost ? c.DynamicHost : std::string();
    std::string prefix, hop;
    bool ownHop = false;
    // What is left of a stripped route may still parse as one.
    if (SourceRoutesTrusted(c) && ParseSourceRoute(entry, hop)) {
      // The hop of a route overrides the forced host, for this file only: host is set afresh in
      // the next pass.
      host = hop;
      hostGiven = true;
      prefix = kGivenHostPrefix;
      ownHop = IsOwnRouteHop(hop);
    }
    // From here on the name is claimed, so a way out that writes no file must also delete it.
    const std::string spoolName = SMTPMailFlow().ConstructMailFilename(c, deferred, prefix);
    if (spoolName.empty()) {
      result = false;
      break;
    }
    // Counts spool files, not recipients: a file carrying 50 recipients adds 1. Routes through
    // this server itself add nothing.
    if (!ownHop) ++copies;
    if (!writer.Middle(hostGiven, host)) {
      // The claimed name is no use without an envelope.
      DeleteFileUtf8(spoolName, true);
      result = false;
      break;
    }
    writer.FirstRecipient(entry);
    // The first recipient already holds one place, so a limit of 100 leaves room for 99 more.
    SelectRecipientsForHost(c, remaining, domain, host, hostGiven, writer.Lines(), limit - 1);
    // Signing comes before the first file is written, and the flag keeps later files of the same
    // message from signing it again.
    if (settings.DKIMSign && !signedOnce) {
      SMTPContentSecurity().DKIMSignMessageFile(c);
      signedOnce = true;
    }
    if (!WriteSpoolFile(c, spoolName, writer.Text(), lastName)) {
      result = false;
      break;
    }
  }
  // These steps run once, after the last file. A failed pass skips them all, though files finished
  // by earlier passes stay in the spool.
  if (result) {
    if (!statisticsFree) CountForwarded(c, StatisticsAddress, copies, settings);
    if (IServiceRequests* services = ServiceRequests())
      services->NotifyService(kSMTPServiceType, kSpoolReadyMessage, 0, 0);
    if (settings.DialAfterQueue || settings.DialOnHeader) TriggerDialUp(lastName, false);
  }
  return result;
}

// Key and value of an envelope line (both trimmed; empty without ":").
void SplitEnvelopeLine(const std::string& line, std::string& key, std::string& value) {
  // Only the first colon splits, so a value may hold more of them: "X: a:25" gives "X" and "a:25".
  const size_t colon = line.find(':');
  if (colon == std::string::npos) {
    key.clear();
    value.clear();
    return;
  }
  key = Trim(std::string_view(line).substr(0, colon));
  value = Trim(std::string_view(line).substr(colon + 1));
}

std::string Capped(const std::string& value, size_t capacity) { return value.substr(0, capacity); }

// One option line into the record; False for a key that ends the options.
bool ReadOption(TSMTPConnection& c, const std::string& key, const std::string& value) {
  // Options may come in any order, and a repeated one overwrites the earlier value. On False, key
  // and value still hold the line, which the caller needs.
  if (key == kEnvelopeListFile) {
    c.IsRemoveList = true;
    c.RemoveAddressFile = Capped(value, 127);
  } else if (key == kEnvelopeEnvID) {
    c.ENVID = Capped(value, 127);
  } else if (key == kEnvelopeRet) {
    c.RET = Capped(value, 31);
  } else if (key == kEnvelopeMsgID) {
    c.MsgID = Capped(value, 31);
  } else if (key == kEnvelopeOrigMsgID) {
    c.OriginalMsgID = Capped(value, 31);
  } else if (key == kEnvelopeFlags) {
    c.Flags = AnsiToInt(value);
  } else if (key == kEnvelopeHost) {
    c.ForwardToHost = true;
    c.DynamicHost = value;
  } else if (key == kEnvelopeDontBounce) {
    c.DontBounce = value == kDontBounceValue;
  } else if (key == kEnvelopeLocalSender) {
    c.IsLocalUser = true;
    c.LocalUserEmail = value;
  } else if (key == kEnvelopeLocalIP) {
    c.LocalAddress = Capped(value, 127);
  } else if (key == kEnvelopeSenderMailbox) {
    c.SenderMailbox = ExtractAddress(value);
  } else if (key == kEnvelopeSenderMailboxForwardTo) {
    c.SenderMailboxForwardTo = ExtractAddress(value);
  } else if (key == kEnvelopeDisableTLS) {
    c.SSLProtocolFailureCount = static_cast<uint32_t>(AnsiToInt(value));
  } else {
    return false;
  }
  return true;
}

void AddQueuedRecipient(TSMTPConnection& c, const std::string& value) {
  // The recipient count is 16 bits wide in the stored record.
  if (c.Recipients == std::numeric_limits<uint16_t>::max()) return;
  std::string part = value, notify;
  const size_t at = value.find(kEnvelopeNotify);
  // The parameter counts only after a space. What follows it, to the end of the line, is the
  // notify value; without it an empty one is stored.
  if (value.find(std::string(" ") + kEnvelopeNotify) != std::string::npos) {
    notify = value.substr(at + std::string(kEnvelopeNotify).size());
    part = value.substr(0, at);
  }
  c.Recipient += ExtractAddress(Trim(part)) + ";";
  // The attribute is stored under the count before it is raised, so the first recipient has index
  // 0 and attributes stay in step with the list.
  SetRecipientAttribute(c, c.Recipients, aiNotify, notify);
  ++c.Recipients;
}

}  // namespace

bool HandleForwards(TSMTPConnection& Connection, const std::string& Recipients, const std::string& StatisticsAddress,
                    bool NoSRS, bool NoStatistics, bool LogForwarding) {
  return RunLogged(Connection, kHandleForwards, [&] {
    return HandleForwardsSteps(Connection, Recipients, StatisticsAddress, NoSRS, NoStatistics, LogForwarding);
  });
}

// Returns True at the end of the file, not on success. The strings are then cleared and Consumed
// stays as it was.
bool ReadEnvelopeLine(std::string& Key, std::string& Value, std::string& Line, int64_t& Consumed,
                      TMessageFileReader& File) {
  int64_t bytes = 0;
  if (!File.ReadLine(Line, bytes)) {
    Key.clear();
    Value.clear();
    Line.clear();
    return true;
  }
  Consumed += bytes;
  SplitEnvelopeLine(Line, Key, Value);
  return false;
}

bool LoadQueuedMessage(TSMTPConnection& Connection, const std::string& FileName) {
  TSMTPConnection& c = Connection;
  // What the record holds is released before the reset below, which would otherwise overwrite the
  // pointer to the dedupe object.
  ClearSMTPConnection(c, true, true);
  if (c.DedupeObject) TDedupeObject::Release(c.DedupeObject);
  c = TSMTPConnection();
  c.FileName = FileName;
  c.UseESMTP = !SMTPEngineSettings().DisableESMTP;
  c.State = c.UseESMTP ? stEhlo : stHelo;
  const int64_t fileSize = std::max<int64_t>(FileSizeByName(FileName, true), 0);
  c.Forwarded = true;

  TMessageFileReader file(kEnvelopeLineMax);
  if (!file.Open(FileName)) {
    // An unreadable file leaves sender and recipients empty and its full length as the size.
    c.Size = static_cast<int32_t>(std::min<int64_t>(fileSize, INT32_MAX));
    return false;
  }
  std::string key, value, line;
  int64_t consumed = 0;
  bool end = ReadEnvelopeLine(key, value, line, consumed, file);
  while (!end && ReadOption(c, key, value)) end = ReadEnvelopeLine(key, value, line, consumed, file);
  // The line that ended the options is taken as the sender, whatever its key. A file that ends
  // before one gets the null sender.
  c.From = end ? std::string(kNullSender) : ExtractAddress(value);

  // The envelope ends before the line that ends the recipients: that line
  // is the message's first.
  int64_t envelope = consumed;
  if (!end) {
    end = ReadEnvelopeLine(key, value, line, consumed, file);
    while (!end && key == kEnvelopeTo) {
      AddQueuedRecipient(c, value);
      // Moves on only past an accepted recipient. With 60 bytes up to the sender, two recipient
      // lines of 20 and a next line of 30, consumed reaches 130 but envelope stays at 100.
      envelope = consumed;
      end = ReadEnvelopeLine(key, value, line, consumed, file);
    }
  }

  // Hop count: the "Received: " lines of the message's header.
  uint32_t hops = 0;
  // Starts with the line already read, the first of the message, and stops at the blank line, so
  // "Received: " in the body is not counted.
  while (!end && !line.empty()) {
    if (PosNoCase(kReceivedHeader, line) == 1) ++hops;
    int64_t ignored = 0;
    end = ReadEnvelopeLine(key, value, line, ignored, file);
  }
  c.Hops = static_cast<uint16_t>(std::min<uint32_t>(hops, std::numeric_limits<uint16_t>::max()));
  // DataLen is the offset at which the message starts, and Size is the rest: 1000 bytes with an
  // envelope of 100 give 900.
  c.DataLen = static_cast<int32_t>(std::min<int64_t>(envelope, INT32_MAX));
  c.Size = static_cast<int32_t>(std::clamp<int64_t>(fileSize - envelope, 0, INT32_MAX));
  return true;
}

bool ForwardArchivedMessage(const std::string& File, const std::string& Recipients, bool Remote) {
  TSMTPConnection c;
  c.FileName = File;
  c.From = kNullSender;
  const int64_t size = FileSizeByName(File, true);
  c.Size = static_cast<int32_t>(std::clamp<int64_t>(size, 0, INT32_MAX));
  bool result = false;
  try {
    if (Remote) {
      // The record needs its own recipient list first, because the queue route is fed from
      // c.Recipient and not from the raw text.
      SetMessageRecipients(c, Recipients, false, std::string(), false, false);
      result = HandleForwards(c, c.Recipient, std::string(), true, false, true);
    } else {
      // The message comes from the archive already; the flag keeps this delivery from archiving it
      // again.
      c.SkipArchive = true;
      result = SendInternalMail(c, Recipients, false, false, false);
    }
  } catch (const std::exception&) {
    // A failure becomes False here, so the cleanup below still runs.
    result = false;
  }
  // The archive's file is not the record's to delete.
  c.State = stInitial;
  ClearSMTPConnection(c, true, true);
  return result;
}

}  // namespace gs
