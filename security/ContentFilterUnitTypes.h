// The content filter's rule model (unit ContentFilterUnit): a rule set is an
// ordered list of filters; a filter is a list of conditions joined by AND/OR
// with optional brackets and negation, and the actions to run when they
// hold. Records here are plain values: a rule set handed out by the holder
// (security/ContentFilterUnit.h) is shared by many threads and only read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/StructureUnit.h"

namespace gs {

// What a condition tests (element "EXPRESSION").
enum TContentExpression : uint8_t {
  sreHeader,           // a part of the message chosen by HeaderType, compared by ContainType
  sreObsolete,         // never matches
  sreMessageSize,      // the message size against MessageSize
  sreAll,              // always matches
  sreExecutable,       // an external filter (library, program or URL) decides
  sreRBL,              // the client IP on a DNS blocklist
  sreSenderRecipient,  // sender or recipients local, remote, existing or listed
  sreRFC822,           // the message file breaks the message format in a chosen way
  sreSpamProb,         // Bayesian spam probability against MessageSize
  sreSpamScore,        // spam score against MessageSize
  sreTime,             // weekday, time of day and date window
  sreDB,               // an SQL query returns a row
  sreAge,              // the message file is older than a number of days
  sreOwner,            // the sender is a given address or a member of a group
  sreFolder,           // the message lies in a given folder
};

// TContentFilterCondition::StringAttrib bits for text matching (which kinds
// honour which is the evaluation's business).
inline constexpr uint8_t saCaseSensitive = 0x01;
inline constexpr uint8_t saHTMLToText = 0x02;  // HTML texts only
inline constexpr uint8_t saWholeWords = 0x04;
inline constexpr uint8_t saAll = 0x08;  // every item or text tested must match
inline constexpr uint8_t saAny = 0x10;  // one matching item or text is enough

// TContentFilterActions::Spam.
inline constexpr int32_t kContentSpamNone = 0;
inline constexpr int32_t kContentSpamMark = 1;
inline constexpr int32_t kContentSpamQuarantine = 2;

// TContentFilterActions::ExtractFlags bits.
inline constexpr uint8_t kExtractUnpackArchives = 0x01;
inline constexpr uint8_t kExtractOverwrite = 0x02;

// The enumerations read from a file keep their low 8 bits even outside
// their ranges (the evaluation decides what such a value does).
struct TContentFilterCondition {
  bool OperatorAnd = false;  // joins the result so far: True AND, False OR (not on the first)
  bool LogicalNot = false;   // negates this condition's own result
  uint16_t BracketsLeft = 0;   // "(" opened before it
  uint16_t BracketsRight = 0;  // ")" closed after it
  TContentExpression Expression = sreHeader;
  THeaderType HeaderType = htFrom;  // for sreHeader
  TContainType ContainType = ctIs;
  std::string Contain;       // the pattern or main argument
  uint8_t StringAttrib = 0;  // sa* bits; for some kinds a set of test bits
  bool MessageSizeSmaller = false;  // numeric kinds: True "less than", False "greater than"
  int32_t MessageSize = 0;   // the numeric kinds' number; a mode or flag word for some
  std::string Value;         // a second argument (element "DUMMYSTRING")

  bool operator==(const TContentFilterCondition&) const = default;
};
using TContentFilterConditions = std::vector<TContentFilterCondition>;

// The attachment-link action's settings.
struct TContentFilterParcelLink {
  bool Active = false;
  std::string Account;
  std::string Folder;
  int32_t Expiration = 0;  // days; 0: no expiry
  bool Anonymous = false;
  std::string HeaderFile;
  std::string FooterFile;
  std::string GWParams;
  // Set by callers at run time; never read from or written to a file.
  std::string SourceFolders;

  bool operator==(const TContentFilterParcelLink&) const = default;
};

// What a matched filter does. In each block the first Boolean is set by the
// block's presence in the file; the three folder flags are set when their
// texts are not empty.
struct TContentFilterActions {
  bool Accept = false;
  bool Delete = false;
  bool Reject = false;
  int32_t Spam = kContentSpamNone;
  bool NextFilter = false;  // go on with the next filter after a match
  bool Encrypt = false;
  bool Execute = false;
  std::string ExternalFilterFile;
  TExternalFilterType ExternalFilterType = eftStdCall;
  int32_t Priority = 0;
  std::string ForwardMessageTo;
  int32_t Score = 0;
  bool TarpitIP = false;
  bool FixRFC822 = false;
  bool SMTPResponse = false;
  std::string SMTPMessage;
  bool StripAll = false;
  bool SkipArchive = false;
  bool MoveToArchive = false;
  bool CopyToArchive = false;
  bool RespondWith = false;
  std::string RespondFrom;
  std::string RespondSubject;
  bool RespondType = false;
  std::string RespondMsg;
  bool SendMessage = false;
  std::string SendMessageFrom;
  std::string SendMessageTo;
  std::string SendMessageSubject;
  bool SendMessageType = false;
  std::string SendMessageMsg;
  TSendSendType SendSendType = sstEmail;
  bool EditHeader = false;
  std::string EditHeaders;
  bool HeaderFooter = false;
  std::string HeaderFile;
  std::string FooterFile;
  std::string TopTextFile;
  bool CopyMessage = false;
  std::string CopyMessageTo;
  bool Append = false;
  std::string AppendText;
  std::string AppendFile;
  bool AppendRewrite = false;
  bool ExtractAttachments = false;
  std::string ExtractTo;
  uint8_t ExtractFlags = 0;  // kExtract* bits
  bool Folder = false;
  std::string FolderText;
  bool CopyToFolder = false;
  std::string CopyToFolderText;
  bool MoveToFolder = false;
  std::string MoveToFolderText;
  bool DB = false;
  std::string DBConn;
  std::string DBSQL;
  int32_t MessageFlags = 0;
  TContentFilterParcelLink ParcelLink;

  bool operator==(const TContentFilterActions&) const = default;
};

struct TContentFilterItem {
  bool Active = false;  // inactive filters are skipped
  std::string Title;    // in log lines and the message's MatchingFilter
  bool ReadOnly = false;  // kept and saved; nothing refuses changes for it
  uint32_t ContentID = 0;
  TContentFilterConditions Conditions;  // in evaluation order
  TContentFilterActions Action;

  bool operator==(const TContentFilterItem&) const = default;
};

// A rule set, in file order.
using TContentFilters = std::vector<TContentFilterItem>;

}  // namespace gs
