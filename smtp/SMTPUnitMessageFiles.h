// Part of unit SMTPUnit; include SMTPUnit.h.
// Small routines on message files and envelope addresses: received files
// made into message-store files, returned messages quoted in reports, the
// dial-up trigger, the per-domain recipient limit, source routes, the steps
// of the spool writer (sender rewriting, recipient grouping, the
// deferred-delivery date) and the forwarding of archive copies.
//
// Received message files hold the message as the DATA phase gave it, with
// SMTP dot-stuffing (a line beginning with "." carries one "." more).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/VclBase.h"

namespace gs {

struct TSMTPConnection;

inline constexpr const char* kDialHeaderFile = "dialheader.dat";
inline constexpr const char* kSMTPLimitsExceptionsFile = "smtplimitsexceptions.dat";
inline constexpr const char* kDeferredDeliveryHeader = "Deferred-Delivery: ";
inline constexpr const char* kStoreCopySuffix = ".cpy";
inline constexpr const char* kStoreLogSource = "smtp.exe";
inline constexpr const char* kConvertTempFailedFormat =
    "ConvertPOPToIMAP: Could not open temporary file %s for writing, exists=%d";
inline constexpr const char* kConvertSourceFailedFormat =
    "ConvertPOPToIMAP: Could not open source file %s for reading, exists=%d";
// Message-store files are copied in blocks of this size.
inline constexpr size_t kStoreCopyBlock = 65536;
// Received files up to this size are kept unstuffed in memory while a
// TStoreCopyScope lives, for the next mailbox that stores them.
inline constexpr int64_t kStoreCopyKeepMax = 32 << 20;
// A TStoreCopyScope holds at most this many replaced claim files open.
inline constexpr size_t kStoreClaimsHeldMax = 16;
// A returned message is quoted up to the line that reaches this many
// characters, unless it is asked for whole.
inline constexpr size_t kReturnedMessageLimit = 4096;
// Lines of returned messages are kept up to this length (the rest of a
// longer line is left out).
inline constexpr size_t kReturnedLineMax = 1 << 20;
// Sent to the control service to dial out.
inline constexpr uint32_t kDialUpMessage = 1290;

// Reads a message file line by line: a line ends at LF, a CR before it is
// dropped; at most MaxLine bytes of a line are kept, the rest is read past.
// Every line reports how many bytes of the file it took, its end included.
class TMessageFileReader {
public:
  explicit TMessageFileReader(size_t MaxLine);
  ~TMessageFileReader();
  TMessageFileReader(const TMessageFileReader&) = delete;
  TMessageFileReader& operator=(const TMessageFileReader&) = delete;

  bool Open(const std::string& FileName);
  // False at the end of the file (or after a read error, see Failed).
  bool ReadLine(std::string& Line, int64_t& Bytes);
  bool Failed() const { return FFailed; }

private:
  bool Fill();
  int FFd = -1;
  std::vector<char> FBuffer;
  size_t FPos = 0, FLen = 0;
  size_t FMaxLine;
  bool FFailed = false;
};

// Writes Target (a message-store file) from the record's FileName without
// its dot-stuffing: through Target + ".cpy", whose write-out is started
// before it is moved over Target at the end.
// KeepDate gives Target the source's date unless Date (above 0) names one.
// The directory cache and the store's update queue are told. True when
// Target was written; failures are logged and leave no ".cpy" behind.
bool ConvertPOPToIMAP(const std::string& Target, TSMTPConnection& Connection, bool KeepDate, TDateTime Date);
// While the outermost one lives, ConvertPOPToIMAP on this thread keeps the
// unstuffed text of the last received file it stored (up to
// kStoreCopyKeepMax bytes) and writes the next copy of the same file from
// it: a message for many mailboxes is read and unstuffed once. The file is
// taken for the same while its path, inode, size and modification and
// change times are. Nested scopes share the outer one's copy. The empty
// claim files that copies replace stay open (a few at a time, until the
// scope ends) so that they are freed together, not between the copies.
class TStoreCopyScope {
public:
  TStoreCopyScope();
  ~TStoreCopyScope();
  TStoreCopyScope(const TStoreCopyScope&) = delete;
  TStoreCopyScope& operator=(const TStoreCopyScope&) = delete;

private:
  bool FOuter;
};
// Moves a file, replacing the target.
bool MoveShortFile(const std::string& Source, const std::string& Target);

// Appends the record's message to the open report: line by line with CR LF,
// up to a line that is only "." (SkipEnvelope: after the envelope's "To: "
// lines), limited to kReturnedMessageLimit characters unless Whole is asked
// and allowed; then Boundary + "--". False when the report cannot be opened
// (nothing written) or the message cannot be read (the boundary is still
// written).
bool AppendReturnedMessage(const std::string& ReportFile, TSMTPConnection& Connection, const std::string& Boundary,
                           bool Whole, bool SkipEnvelope);
// As AppendReturnedMessage, the size chosen by the caller: the lines up to
// the one that reaches Limit characters (0: no limit), or with HeadersOnly
// the header block alone. A cut part ends with an empty line before the
// closing delimiter.
bool AppendReturnedPart(const std::string& ReportFile, TSMTPConnection& Connection, const std::string& Boundary,
                        size_t Limit, bool HeadersOnly, bool SkipEnvelope);

// Asks the control service to dial out when forced, when the queue is long
// enough, or when File carries a header of "dialheader.dat". True when
// asked.
bool TriggerDialUp(const std::string& File, bool Force);
// Whether a header line of File is listed (whole, any letter case) in
// "dialheader.dat".
bool HasDialHeader(const std::string& File);

// The recipients one spool file may carry for Domain: the setting, or the
// number given for the domain (exact, lower case) in
// "smtplimitsexceptions.dat" when it is not 0.
int32_t GetDomainSMTPLimit(const std::string& Domain);

// When Address carries a source route ("<@hop,@hop2:mailbox>" or
// "<@hop:mailbox>"), removes its first hop and gives it (brackets of an
// address literal removed, "#" read as ":"); True then. Otherwise False with
// both arguments unchanged.
bool ParseSourceRoute(std::string& Address, std::string& FirstHop);
// Address without any source route (every hop removed); unchanged without.
std::string StripSourceRoute(const std::string& Address);
// Whether the session may route mail through hosts of its choosing (it
// logged in or comes from a local address); other sessions' routes are
// never read.
bool SourceRoutesTrusted(const TSMTPConnection& Connection);
// Whether a route's hop (its ":port" ignored) is one of this server's own
// addresses (the GivenIPList setting).
bool IsOwnRouteHop(const std::string& Hop);

// The sender-rewriting form of Address for the spool, in the primary domain
// (or the sender's own served domain when the setting allows it).
void RewriteSenderSRS(std::string& Result, const std::string& Address);

// Moves from Remaining (";" list) into Lines, as "To: " lines, up to Limit
// entries that go where the spool file being written goes: to Host (ByHost,
// or when grouping by domain is off; an entry's host is the record's forced
// host or its own source route's first hop, which it then loses), else to
// Domain. The other entries stay in Remaining in their order.
void SelectRecipientsForHost(TSMTPConnection& Connection, std::string& Remaining, const std::string& Domain,
                             const std::string& Host, bool ByHost, std::vector<std::string>& Lines, int32_t Limit);

// The date of the file's "Deferred-Delivery: " header ("[Wdy, ]d Mon y
// h:m:s", the zone ignored, a year below 1000 taken as 2000 + year); 0 when
// there is none or it cannot be read.
TDateTime ParseDeferredDelivery(const std::string& FileName);

}  // namespace gs
