// Unit ContentFilterRun: a rule set run over one message. Filters are tried
// in file order; a matched filter's actions run in one fixed order (the
// order below is what administrators rely on), and a filter without
// "next filter" ends the run.
#pragma once

#include <cstdint>
#include <string>

#include "platform/DateTimeCore.h"
#include "security/ContentFilterConditions.h"
#include "security/ContentFilterUnitTypes.h"
#include "smtp/SMTPUnitAttributes.h"

namespace gs {

class TPerformenceAnalyzer;
class TXMLObject;

// Queue-log and SMTP-log lines of a run.
inline constexpr const char* kContentFiltersBeginText = "Content filters begin ";
inline constexpr const char* kContentFilterBeginFormat = "Content filter %s begin";
inline constexpr const char* kContentFilterMatchText = "Content filter match";
inline constexpr const char* kContentFilterNoMatchText = "Content filter no match";
inline constexpr const char* kContentFilterEndText = "Content filter end";
inline constexpr const char* kContentFilterAppliedFormat = "Content filter %s applied";
inline constexpr uint8_t kContentFilterAppliedLevel = 4;
// The content filter's spam-reason bit and its tarpit reason.
inline constexpr uint16_t kContentFilterSpamReason = 0x20;
inline constexpr uint8_t kContentFilterTarpitReason = 67;
// Result codes of a run.
inline constexpr int32_t kContentFilterNone = 0;
inline constexpr int32_t kContentFilterDelete = 1;
inline constexpr int32_t kContentFilterReject = 2;
// The reply subject's prefix.
inline constexpr const char* kReplySubjectPrefix = "Re: ";

// The calls the actions make into the SMTP engine and its neighbours, one
// method a call, so that a run can be watched call by call. The plain
// object makes the real calls.
class TContentFilterEngine {
public:
  constexpr TContentFilterEngine() = default;
  virtual void Verdict(TSMTPConnection& Connection, TSpamActionValue Verdict);
  virtual bool ExternalFilter(TSMTPConnection& Connection, TExternalFilterType Kind, const std::string& Target);
  virtual bool RepairMessage(TSMTPConnection& Connection);
  // Hands a copy record (its file the message's own) on to Recipients.
  virtual bool SendCopy(TSMTPConnection& Copy, const std::string& Recipients);
  virtual bool AppendText(TSMTPConnection& Connection, const std::string& FileText, const std::string& Text,
                          bool Rewrite);
  virtual void SendComposed(TSMTPConnection& Connection, const std::string& From, const std::string& To,
                            const std::string& Subject, const std::string& Body, bool BodyIsFile, TSendSendType Kind,
                            bool TrimCROnly);
  virtual void EditHeaders(TSMTPConnection& Connection, const std::string& Edits);
  virtual void HeaderFooter(TSMTPConnection& Connection, const std::string& Header, const std::string& Footer,
                            const std::string& Top);
  virtual bool ExtractAttachments(TSMTPConnection& Connection, const std::string& FolderText, bool Unpack,
                                  bool Overwrite);
  virtual bool StripAttachments(TSMTPConnection& Connection);
  virtual bool ParcelLink(TSMTPConnection& Connection, const TContentFilterParcelLink& Settings);
  virtual bool Tarpit(const std::string& IP);
  virtual void SetRecipientsFlags(TSMTPConnection& Connection, int32_t Flags);
  virtual void SetRecipientsFolder(TSMTPConnection& Connection, const std::string& Folder);
  virtual bool CopyToFolder(TSMTPConnection& Connection, const std::string& Spec, int32_t MessageFlags);
  virtual void SpamThresholds(TSMTPConnection& Connection, bool AcceptOthers);
  virtual bool ActionSQL(TSMTPConnection& Connection, const std::string& ConnectionString, const std::string& SQL);
  virtual bool Archive(TSMTPConnection& Connection, TDateTime Time);
  virtual bool DeleteMessageFile(TSMTPConnection& Connection);

protected:
  ~TContentFilterEngine() = default;
};

// The real calls.
TContentFilterEngine& ContentFilterEngine();

// What a run gathers across its filters.
struct TContentFilterRunState {
  int32_t Result = kContentFilterNone;
  std::string ResponseText;
  bool UseResponse = false;
  bool Matched = false;
  int32_t ExtraFolderFlags = 0;
  int32_t ArchiveDirection = 0;
  // A move (to a folder or the archive) worked: the message file goes when
  // the run ends, so later actions still read it; a failed move keeps it.
  bool MoveDone = false;
  bool MoveFailed = false;
};

// The actions of a matched filter, in their fixed order. True when the run
// goes on with the next filter.
bool ApplyContentFilterActions(TSMTPConnection& Connection, const TContentFilterItem& Filter,
                               TContentFilterRunState& State, TContentFilterEngine& Engine);

// The folder and flag step of the actions.
void ApplyFolderAndFlagActions(TSMTPConnection& Connection, const TContentFilterActions& Actions,
                               TContentFilterRunState& State, TContentFilterEngine& Engine);

// The reply subject of RespondWith: Subject, or the message's own subject
// with "Re: " in front unless it already starts with "Re:".
std::string ContentFilterReplySubject(TSMTPConnection& Connection, const std::string& Subject);
// The reply address: the envelope sender, else Reply-To, else From.
std::string ContentFilterReplyAddress(TSMTPConnection& Connection);

// Runs Filters over the message: the result code (0 none or accepted, 1
// delete, 2 reject), the response of the last matched filter, and whether
// any matched. Record nullptr: one made for the run, indexing Filters
// themselves (the set the caller holds, not whatever the holder has by
// then). Engine nullptr: the real calls.
int32_t RunContentFilters(TSMTPConnection& Connection, std::string& ResponseText, bool& UseResponse,
                          const TContentFilters& Filters, TContentFilterRecord* Record, bool* Matched,
                          TPerformenceAnalyzer* Analyzer, int32_t ExtraFolderFlags,
                          TContentFilterEngine* Engine = nullptr);

// A rule set from XML (when given) or from FileName, run with a record of
// its own; Loaded tells whether it held any filter (0 when not).
int32_t RunContentFilterFile(TSMTPConnection& Connection, const std::string& FileName, bool* Loaded,
                             const TXMLObject* XML, bool* Matched, TContentFilterEngine* Engine = nullptr);

}  // namespace gs
