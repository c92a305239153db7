// Part of unit SMTPUnit; include SMTPUnit.h.
// The record of one message in delivery (TSMTPConnection), its stored public
// block, the end of a message's life in a record, and the connection
// accessors (addresses, ports, header values for the content filter).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/RecordImage.h"
#include "db/StructureUnit.h"
#include "platform/VclBase.h"

namespace gs {

class TCustomWinSocket;
class THashObjectCollection;
class TDedupeObject;
class TRealRecipientCounter;
class TVCardBuffer;

// Session state.
enum TSMTPState : uint8_t {
  stInitial, stMail, stRcpt, stData, stDataDone, stDisconnect, stDataSent, stHelo, stEtrn, stEtrnDone, stEhlo,
  stRcptAll, stAtrn, stAtrnDone,
};

// Queue priority class of a message.
enum TPriorityModifers : uint8_t { pmDefault, pmMailingList, pmBackupDomain, pmDistributedDomain };

// Delivery details and spam verdict of one recipient (attribute ids in the
// comments; see SMTPUnitAttributes.h).
struct TSMTPAttribute {
  uint16_t Action = 0;             // 0: spam action of this recipient
  int32_t Flags = 0;               // 1
  std::string Notify;              // 2: DSN NOTIFY keywords as received
  std::string Folder;              // 3
  std::string Header;              // 4
  uint16_t SpamReason = 0;         // 5
  uint16_t SpamBypass = 0;         // 8
  uint16_t IsSpam = 0;             // 7
  uint16_t SpamAction = 0;         // reserved: no operation uses it (Action holds the action)
  uint16_t Whitelisted = 0;        // 9
  uint16_t Trash = 0;              // 10
  uint16_t Locality = 0;           // 13: 0 unknown, 1 or 2 local, 3 not local
  uint16_t ASSupport = 0;          // 11: 0 unknown, 1 no, 2 yes
  uint16_t QASupport = 0;          // 12: 0 unknown, 1 no, 2 yes
  std::string ChallengeRecipient;  // 14
  std::string MatchingRule;        // 6
  std::string MailboxPath;         // 15: reserved
  uint16_t MailboxPathSet = 0;     // 16: reserved
  uint16_t Distributivity = 0;     // 17: 1 marks a recipient of distributed delivery
};
using TSMTPAttributes = std::vector<TSMTPAttribute>;

// The record of an SMTP session and the message it carries. Texts are held
// as std::string; those stored in the public block are cut to their
// capacity (noted beside them) when the block is packed. A copy duplicates
// the texts and the attribute array and shares the objects referred to.
struct TSMTPConnection {
  // ---- private part: memory only ----
  std::string FileName;            // 255: the message file
  TSMTPState State = stInitial;
  int32_t DataLen = 0;             // where the message starts in the file
  uint16_t Hops = 0;               // "Received: " lines of the message
  uint8_t AVChecked = 0;
  std::string VirusName;           // 63
  uint16_t CurrentRecipient = 0;   // 0-based index into Recipient
  std::string LastRecipient;       // 127
  bool RemoteAccount = false;
  std::string RemoteAddress;       // 63: client IP when no socket is attached
  std::string ENVID;               // 127
  std::string RET;                 // 31
  std::string TRANSID;             // 127: set for a resumable transfer
  uint32_t CHECKPOINT = 0;
  bool SSLProtocolFailure = false;
  uint32_t SSLProtocolFailureCount = 0;
  TCustomWinSocket* ClientSocket = nullptr;  // the session's; none for queued and generated mail
  std::string Temp;
  TDedupeObject* DedupeObject = nullptr;     // counted: each holder retains and releases
  bool SkipArchive = false;
  // Shared by the copies of a record; the last one to let go frees it.
  std::shared_ptr<TRealRecipientCounter> RealRecipientsCounter;
  std::shared_ptr<TVCardBuffer> VCardBuffer;
  std::string Recipient;           // "<a>;<b>;": each entry followed by ";"
  std::string OriginalRecipient;
  TSMTPAttributes Attributes;      // element n belongs to entry n of Recipient
  bool MDAHandled = false;
  std::string DynamicHost;         // ";"-separated hosts when ForwardToHost
  std::string ForwardingSource;
  THashObjectCollection* MilterMap = nullptr;  // neither set nor read here
  std::string MilterResultStr;

  // ---- public block: stored with a queued message ----
  std::string Host;                // 63
  std::string From;                // 255: "<sender>", "<>" for the null sender
  bool Auth = false;
  bool SSL = false;
  bool IsLocalUser = false;
  bool IsLocal = false;
  bool IsLocalIP = false;
  bool IsNonUserRecipient = false;
  TUserSetting LocalUser;          // the sending account when IsLocalUser
  int32_t Size = 0;
  uint32_t ESMTPSize = 0;
  bool UseESMTP = false;
  bool Trash = false;
  bool ForwardToHost = false;
  int32_t Flags = 0;
  std::string TimeStamp;           // 63
  std::string MsgID;               // 31
  bool WhiteListed = false;
  bool IsSpam = false;
  uint32_t BayesianProb = 0;
  int32_t SpamHits = 0;
  int32_t SpamBody = 0;
  uint16_t SpamReason = 0;
  uint16_t SpamBypass = 0;
  uint16_t SpamAction = 0;
  bool IsRemoveList = false;
  std::string RemoveAddressFile;   // 127
  uint16_t Recipients = 0;         // entries in Recipient
  uint16_t RecurseCount = 0;       // nesting of hand-ons; refused at 32
  std::string OriginalMsgID;       // 31
  std::string LocalUserEmail;      // 255
  std::string Dummy;               // 63: reserved
  int32_t SAScore = 0;
  int32_t OtherScore = 0;
  bool NotCommonSpamActionSet = false;
  bool NotCommonSpamReasonSet = false;
  bool NotCommonSpamBypassSet = false;
  bool NotCommonIsSpamSet = false;
  bool NotCommonWHitelistedSet = false;
  bool NotCommonTrashSet = false;
  std::string MIMEFrom;            // 255
  std::string MatchingFilter;      // 63
  bool FileChangesDone = false;
  uint16_t OriginalRecipients = 0;
  int32_t StatisticsFlags = 0;
  bool SkipBypassLocalUntrusted = false;
  int32_t FailedLoginCount = 0;
  bool RoutingProcessed = false;
  std::string LocalAddress;        // 127: local IP when no socket is attached
  TDateTime DateTime = 0;          // time of the message; 0 = not set
  bool SkipArchiveSent = false;
  bool Forwarded = false;          // loaded from the spool
  std::string SenderMailbox;       // 255
  std::string SenderMailboxForwardTo;  // 255
  bool DontBounce = false;
  TPriorityModifers PriorityModifiers = pmDefault;
};

// ---- the stored public block ------------------------------------------------------

// The public block's byte layout (4790 bytes, little-endian, packed). Byte 0
// is a start marker without value.
class TSMTPPublicBlock : public TRecordImage<TSMTPPublicBlock, 4790> {
public:
#define GS_SMTP_PUBLIC_FIELDS(X)                       \
  X(String, Host, 1, 63)                               \
  X(String, From, 65, 255)                             \
  X(Scalar, Auth, 321, bool)                           \
  X(Scalar, SSL, 322, bool)                            \
  X(Scalar, IsLocalUser, 323, bool)                    \
  X(Scalar, IsLocal, 324, bool)                        \
  X(Scalar, IsLocalIP, 325, bool)                      \
  X(Scalar, IsNonUserRecipient, 326, bool)             \
  X(Record, LocalUser, 327, TUserSetting)              \
  X(Scalar, Size, 3175, int32_t)                       \
  X(Scalar, ESMTPSize, 3179, uint32_t)                 \
  X(Scalar, UseESMTP, 3183, bool)                      \
  X(Scalar, Trash, 3184, bool)                         \
  X(Scalar, ForwardToHost, 3185, bool)                 \
  X(Scalar, Flags, 3186, int32_t)                      \
  X(String, TimeStamp, 3190, 63)                       \
  X(String, MsgID, 3254, 31)                           \
  X(Scalar, WhiteListed, 3286, bool)                   \
  X(Scalar, IsSpam, 3287, bool)                        \
  X(Scalar, BayesianProb, 3288, uint32_t)              \
  X(Scalar, SpamHits, 3292, int32_t)                   \
  X(Scalar, SpamBody, 3296, int32_t)                   \
  X(Scalar, SpamReason, 3300, uint16_t)                \
  X(Scalar, SpamBypass, 3302, uint16_t)                \
  X(Scalar, SpamAction, 3304, uint16_t)                \
  X(Scalar, IsRemoveList, 3306, bool)                  \
  X(String, RemoveAddressFile, 3307, 127)              \
  X(Scalar, Recipients, 3435, uint16_t)                \
  X(Scalar, RecurseCount, 3437, uint16_t)              \
  X(String, OriginalMsgID, 3439, 31)                   \
  X(String, LocalUserEmail, 3471, 255)                 \
  X(String, Dummy, 3727, 63)                           \
  X(Scalar, SAScore, 3791, int32_t)                    \
  X(Scalar, OtherScore, 3795, int32_t)                 \
  X(Scalar, NotCommonSpamActionSet, 3799, bool)        \
  X(Scalar, NotCommonSpamReasonSet, 3800, bool)        \
  X(Scalar, NotCommonSpamBypassSet, 3801, bool)        \
  X(Scalar, NotCommonIsSpamSet, 3802, bool)            \
  X(Scalar, NotCommonWHitelistedSet, 3803, bool)       \
  X(Scalar, NotCommonTrashSet, 3804, bool)             \
  X(String, MIMEFrom, 3805, 255)                       \
  X(String, MatchingFilter, 4061, 63)                  \
  X(Scalar, FileChangesDone, 4125, bool)               \
  X(Scalar, OriginalRecipients, 4126, uint16_t)        \
  X(Scalar, StatisticsFlags, 4128, int32_t)            \
  X(Scalar, SkipBypassLocalUntrusted, 4132, bool)      \
  X(Scalar, FailedLoginCount, 4133, int32_t)           \
  X(Scalar, RoutingProcessed, 4137, bool)              \
  X(String, LocalAddress, 4138, 127)                   \
  X(Scalar, DateTime, 4266, double)                    \
  X(Scalar, SkipArchiveSent, 4274, bool)               \
  X(Scalar, Forwarded, 4275, bool)                     \
  X(String, SenderMailbox, 4276, 255)                  \
  X(String, SenderMailboxForwardTo, 4532, 255)         \
  X(Scalar, DontBounce, 4788, bool)                    \
  X(Scalar, PriorityModifiers, 4789, TPriorityModifers)
  GS_RECORD_LAYOUT(TSMTPPublicBlock, GS_SMTP_PUBLIC_FIELDS)
};
GS_RECORD_LAYOUT_CHECK(TSMTPPublicBlock);

// The public block of the record as stored: every public field at its
// offset, with the secret fields of LocalUser (its password) zeroed.
TSMTPPublicBlock PackPublicBlock(const TSMTPConnection& connection);
// Copies at most the block's length of bytes over the public block of the
// record; a shorter image replaces only the fields it covers (the others
// keep their values, cut to their capacity).
void UnpackPublicBlock(TSMTPConnection& connection, std::string_view bytes);
// The stored text: the packed block deflated at level 2, Base64, one line.
std::string StorePublicBlock(const TSMTPConnection& connection);
// Reads a stored text back into the record: Base64-decoded, inflated (taken
// as decoded when it does not inflate), then unpacked as above.
void LoadPublicBlock(TSMTPConnection& connection, const std::string& text);

// ---- life of a message in a record ------------------------------------------------

// Ends the per-message life of a record. KeepMessage keeps the message file
// and the message fields (a reused record or a copy); ClearDynamicHost
// forgets the forced destination too. A cut-off transfer (stData) loses its
// file, or keeps it with a recipient checkpoint when it has a TRANSID.
void ClearSMTPConnection(TSMTPConnection& connection, bool KeepMessage, bool ClearDynamicHost);

inline constexpr const char* kCheckpointFileSuffix = ".dat";
// Writes FileName + ".dat": the recipient count and the recipient list, one
// CR LF line each. A file that cannot be written is left alone.
void SaveCheckpointRecipients(const TSMTPConnection& connection);

// ---- accessors ------------------------------------------------------------------

// The Index-th (0-based) ";"-separated item of List, trimmed; empty past the
// end.
std::string GetListItem(const std::string& List, int32_t Index);

// The socket's addresses and ports when one is attached, else RemoteAddress
// and LocalAddress (ports empty); empty when reading the socket fails.
std::string GetRemoteIP(const TSMTPConnection& connection);
std::string GetLocalIP(const TSMTPConnection& connection);
std::string GetRemotePort(const TSMTPConnection& connection);
std::string GetLocalPort(const TSMTPConnection& connection);

inline constexpr const char* kFilterHeaderFrom = "From: ";
inline constexpr const char* kFilterHeaderTo = "To: ";
// The content filter's value of a header: "From: " gives From, "To: " the
// current recipient (both names exact, case and blank included), any other
// name that header's value in the message file.
std::string GetFilterHeaderValue(const TSMTPConnection& connection, const std::string& HeaderName);

}  // namespace gs
