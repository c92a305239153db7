/*
 * Runs a list of content filters over one message and carries out the actions of those that match.
 * RunContentFilters takes the active filters in list order, has MatchContentFilterConditions test
 * each one, and hands a match to ApplyContentFilterActions, whose return value says whether the
 * next filter gets its turn. Verdict result, response text and the outcome of moves collect in one
 * TContentFilterRunState that lasts for the whole run. The actions do their outside work through a
 * TContentFilterEngine, either the shared real one or one the caller passes in. A moved message is
 * deleted only after the loop, because later actions and filters still need its file.
 */
#include "security/ContentFilterRun.h"

#include <exception>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/RawHeaders.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/XMLUnit.h"
#include "mailflow/MailQueueUnit.h"
#include "mailflow/TarpitUnit.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitDates.h"
#include "mime/MimeUnitHeaderWords.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitLog.h"
#include "security/AntiSpamUnit.h"
#include "security/ContentFilterActions.h"
#include "security/ContentFilterUnitFiles.h"
#include "security/ParcelLinkUnit.h"
#include "security/SystemVariableUnit.h"
#include "smtp/SMTPUnitComposed.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitHeaderFooter.h"
#include "smtp/SMTPUnitLocal.h"
#include "smtp/SMTPUnitMailbox.h"
#include "smtp/SMTPUnitRecipients.h"
#include "smtp/SMTPUnitRepair.h"

namespace gs {

namespace {

constexpr size_t kMatchingFilterWidth = 63;

// The engine object has no state: one constant-initialised instance.
class TRealContentFilterEngine final : public TContentFilterEngine {
public:
  constexpr TRealContentFilterEngine() = default;
};
// constinit refuses to compile if the instance would need code at start-up, which is why the class
// has a constexpr constructor. The engine is therefore usable even by code that runs during static
// initialisation.
constinit TRealContentFilterEngine gRealEngine;

// The name is passed with its colon and space, as in "Subject: ". The lookup goes to the file
// c.FileName names at the moment of the call, so it follows the record when an action switches it
// to another file.
std::string FirstHeaderText(const TSMTPConnection& c, const char* name) {
  return DecodeHeaderText(GetHeaderValue(c.FileName, name, rhFirst, std::string(), std::string()));
}

// Keeps at most the first 63 bytes: a title of 70 loses its last 7, a shorter one is stored whole.
// Each call replaces the earlier title, so the field names the filter that set it last.
void SetMatching(TSMTPConnection& c, const std::string& title) { c.MatchingFilter = title.substr(0, kMatchingFilterWidth); }

// A record for a copy of the message (forward and copy actions): the
// message's file, sender, depth, bounce flag, id, size and verdict.
void MakeCopyRecord(TSMTPConnection& copy, TSMTPConnection& c) {
  // Only the path is assigned, no second file is made here: both records point at the same message
  // file while the copy is sent.
  copy.FileName = c.FileName;
  CopyMessageBasics(copy, c);
  CopyMessageVerdict(copy, c);
}

// The moment of the message's "Date: " header (0: now).
TDateTime MessageDate(const TSMTPConnection& c) {
  const std::string date = GetHeaderValue(c.FileName, "Date: ", rhFirst, std::string(), std::string());
  return date.empty() ? 0 : ParseRFC822Date(date, false, true);
}

}  // namespace

// ---- the real calls ----

void TContentFilterEngine::Verdict(TSMTPConnection& Connection, TSpamActionValue Verdict) {
  // A value other than these five falls through the switch and changes nothing.
  switch (Verdict) {
    case saDelete: SetSpamDelete(Connection, kContentFilterSpamReason, 0); break;
    case saSpam: SetSpamMark(Connection, kContentFilterSpamReason, 0); break;
    case saQuarantine: SetSpamQuarantine(Connection, kContentFilterSpamReason, 0); break;
    case saReject: SetSpamReject(Connection, kContentFilterSpamReason, 0); break;
    case saAccept: SetSpamAccept(Connection, kContentFilterSpamReason, 0, false); break;
  }
}

bool TContentFilterEngine::ExternalFilter(TSMTPConnection& Connection, TExternalFilterType Kind,
                                          const std::string& Target) {
  return RunExternalFilter(Connection, Kind, Target);
}

bool TContentFilterEngine::RepairMessage(TSMTPConnection& Connection) { return RepairMessageFile(Connection.FileName); }

bool TContentFilterEngine::SendCopy(TSMTPConnection& Copy, const std::string& Recipients) {
  return SendInternalMail(Copy, Recipients, false, false, false);
}

bool TContentFilterEngine::AppendText(TSMTPConnection& Connection, const std::string& FileText,
                                      const std::string& Text, bool Rewrite) {
  return AppendToTextFile(Connection, FileText, Text, Rewrite);
}

void TContentFilterEngine::SendComposed(TSMTPConnection& Connection, const std::string& From, const std::string& To,
                                        const std::string& Subject, const std::string& Body, bool BodyIsFile,
                                        TSendSendType Kind, bool TrimCROnly) {
  SendComposedMessage(&Connection, From, To, Subject, Body, BodyIsFile, Kind, false, TrimCROnly);
}

void TContentFilterEngine::EditHeaders(TSMTPConnection& Connection, const std::string& Edits) {
  ApplyEditHeaders(Connection, Edits, true);
}

void TContentFilterEngine::HeaderFooter(TSMTPConnection& Connection, const std::string& Header,
                                        const std::string& Footer, const std::string& Top) {
  // The call can hand back a different file. The record is then switched to it, so that later
  // actions and filters work on the message with its header and footer; an empty result keeps the
  // current file.
  const std::string file =
      ApplyHeaderFooter(Connection.FileName, Header, Footer, Top, &Connection, true, std::string(), false, true);
  if (!file.empty()) Connection.FileName = file;
}

bool TContentFilterEngine::ExtractAttachments(TSMTPConnection& Connection, const std::string& FolderText, bool Unpack,
                                              bool Overwrite) {
  return ExtractMessageAttachments(Connection, FolderText, Unpack, Overwrite);
}

bool TContentFilterEngine::StripAttachments(TSMTPConnection& Connection) {
  return StripOrRenameAttachments(Connection.FileName, std::string(), std::string());
}

bool TContentFilterEngine::ParcelLink(TSMTPConnection& Connection, const TContentFilterParcelLink& Settings) {
  return ParcelLinkMessage(Connection, Settings, nullptr, true);
}

bool TContentFilterEngine::Tarpit(const std::string& IP) {
  TTarpitClass* tarpit = TarpitClass();
  // Without a tarpit object nothing is added and the result is false.
  return tarpit && tarpit->AddTarpit(IP, kContentFilterTarpitReason, 0);
}

void TContentFilterEngine::SetRecipientsFlags(TSMTPConnection& Connection, int32_t Flags) {
  SetAllRecipientsAttribute(Connection, aiFlags, Flags);
}

void TContentFilterEngine::SetRecipientsFolder(TSMTPConnection& Connection, const std::string& Folder) {
  SetAllRecipientsAttribute(Connection, aiFolder, Folder);
}

bool TContentFilterEngine::CopyToFolder(TSMTPConnection& Connection, const std::string& Spec, int32_t MessageFlags) {
  return CopyMessageToFolderSpec(Connection, Spec, MessageFlags);
}

void TContentFilterEngine::SpamThresholds(TSMTPConnection& Connection, bool AcceptOthers) {
  ApplySpamThresholds(Connection, true, AcceptOthers);
}

bool TContentFilterEngine::ActionSQL(TSMTPConnection& Connection, const std::string& ConnectionString,
                                     const std::string& SQL) {
  return RunContentFilterSQL(Connection, ConnectionString, SQL, false);
}

bool TContentFilterEngine::Archive(TSMTPConnection& Connection, TDateTime Time) {
  return ArchiveMessage(&Connection, Connection.FileName, 0, nullptr, ExtractAddress(Connection.From, true), Time,
                        true);
}

bool TContentFilterEngine::DeleteMessageFile(TSMTPConnection& Connection) {
  return DeleteFileCached(Connection.FileName, true, true);
}

TContentFilterEngine& ContentFilterEngine() { return gRealEngine; }

// ---- the actions ----

std::string ContentFilterReplySubject(TSMTPConnection& Connection, const std::string& Subject) {
  // A configured subject is used exactly as given, without a prefix.
  if (!Subject.empty()) return Subject;
  const std::string own = FirstHeaderText(Connection, "Subject: ");
  // The comparison ignores case, so "RE: Offer" is returned unchanged while "Offer" gets the
  // prefix. Taking substr from position 0 is valid even when the subject is shorter than three
  // characters or empty.
  if (LowerCaseAscii(own.substr(0, 3)) == "re:") return own;
  return kReplySubjectPrefix + own;
}

std::string ContentFilterReplyAddress(TSMTPConnection& Connection) {
  // A null sender cannot receive a reply, so the address then comes from the headers, Reply-To
  // before From.
  if (Connection.From != kNullSender) return Connection.From;
  const std::string replyTo = FirstHeaderText(Connection, "Reply-To: ");
  return replyTo.empty() ? FirstHeaderText(Connection, "From: ") : replyTo;
}

void ApplyFolderAndFlagActions(TSMTPConnection& Connection, const TContentFilterActions& Actions,
                               TContentFilterRunState& State, TContentFilterEngine& Engine) {
  TSMTPConnection& c = Connection;
  // A message that is already signed or S/MIME is not flagged for encryption, but its priority and
  // message flags still apply.
  const bool encrypt = Actions.Encrypt && !IsSignedOrSMIMEMessage(c.FileName);
  const int32_t flags = ContentFilterRecipientFlags(encrypt, Actions.Priority, Actions.MessageFlags);
  // Zero means this filter asks for no flags; skipping the call leaves the recipients with the
  // ones they have.
  if (flags != 0) Engine.SetRecipientsFlags(c, flags);
  if (Actions.Folder) Engine.SetRecipientsFolder(c, Actions.FolderText);
  // The copy gets the filter's own message flags joined with those of the run, whereas the move
  // below passes only those of the run.
  if (Actions.CopyToFolder) Engine.CopyToFolder(c, Actions.CopyToFolderText, Actions.MessageFlags | State.ExtraFolderFlags);
  if (Actions.MoveToFolder) {
    // A move is only a copy at this point; RunContentFilters deletes the file at the end if some
    // move succeeded and none failed. If filter 1 moves the message and filter 2 fails to,
    // MoveDone and MoveFailed are both true and the file stays.
    if (Engine.CopyToFolder(c, Actions.MoveToFolderText, State.ExtraFolderFlags))
      State.MoveDone = true;
    else
      State.MoveFailed = true;
  }
}

// The actions run in the fixed order below, whatever the filter contains, and that order matters:
// later verdicts override earlier ones, and later copies see earlier edits. The return value is
// the filter's NextFilter setting, which a failed action does not alter.
bool ApplyContentFilterActions(TSMTPConnection& Connection, const TContentFilterItem& Filter,
                               TContentFilterRunState& State, TContentFilterEngine& Engine) {
  TSMTPConnection& c = Connection;
  const TContentFilterActions& a = Filter.Action;
  const std::string title = Trim(Filter.Title);
  // Each action stands alone: one that fails leaves the next to run.
  const auto step = [](auto&& action) {
    // An exception skips the rest of its own step only, and what the step did before it remains.
    // If the delete verdict throws, for example, neither State.Result nor the matching title is
    // set by that step.
    try {
      action();
    } catch (const std::exception& e) {
      LogException(e);
    }
  };

  if (a.Delete)
    step([&] {
      Engine.Verdict(c, saDelete);
      // Delete only fills an empty result, while reject overwrites. A delete and a reject
      // therefore end as a reject in either order, unless an accept comes in between or after.
      if (State.Result == kContentFilterNone) State.Result = kContentFilterDelete;
      SetMatching(c, title);
    });
  if (a.Spam == kContentSpamMark || a.Spam == kContentSpamQuarantine)
    step([&] {
      Engine.Verdict(c, a.Spam == kContentSpamMark ? saSpam : saQuarantine);
      SetMatching(c, title);
    });
  if (a.Execute) step([&] { Engine.ExternalFilter(c, a.ExternalFilterType, a.ExternalFilterFile); });
  if (a.Reject)
    step([&] {
      Engine.Verdict(c, saReject);
      State.Result = kContentFilterReject;
      SetMatching(c, title);
    });
  // Every matching filter overwrites both response fields, so the last match decides. Without an
  // SMTP response of its own the filter leaves its title as the text and UseResponse false.
  State.ResponseText = a.SMTPResponse ? Trim(a.SMTPMessage) : title;
  State.UseResponse = a.SMTPResponse;
  if (a.Accept)
    step([&] {
      // Placed after delete and reject so that accept wins within one filter. The result is
      // cleared before the verdict call and stays cleared even if that call throws; a later
      // matching filter can still set it again.
      State.Result = kContentFilterNone;
      Engine.Verdict(c, saAccept);
      SetMatching(c, title);
    });
  if (a.FixRFC822) step([&] { Engine.RepairMessage(c); });
  // The forward goes out before this filter's header edits, footer and stripping, so it carries
  // the message without them. Unlike the copy action further down, it also takes over the remote
  // address and the local-IP mark.
  if (!a.ForwardMessageTo.empty())
    step([&] {
      TSMTPConnection copy;
      MakeCopyRecord(copy, c);
      copy.RemoteAddress = GetRemoteIP(c);
      copy.IsLocalIP = c.IsLocalIP;
      Engine.SendCopy(copy, ComposedRecipientList(ExpandVariables(c, a.ForwardMessageTo, true, false)));
      ClearSMTPConnection(copy, true, true);
    });
  if (a.Append) step([&] { Engine.AppendText(c, a.AppendFile, a.AppendText, a.AppendRewrite); });
  if (a.SendMessage)
    step([&] {
      Engine.SendComposed(c, a.SendMessageFrom, a.SendMessageTo, a.SendMessageSubject, a.SendMessageMsg,
                          a.SendMessageType, a.SendSendType, true);
    });
  // The reply address and subject are read from the message here, ahead of the header edits in the
  // next step, so this filter's own edits cannot redirect or retitle the reply.
  if (a.RespondWith)
    step([&] {
      Engine.SendComposed(c, a.RespondFrom, ContentFilterReplyAddress(c), ContentFilterReplySubject(c, a.RespondSubject),
                          a.RespondMsg, a.RespondType, sstEmail, false);
    });
  if (a.EditHeader) step([&] { Engine.EditHeaders(c, a.EditHeaders); });
  // The action needs at least one of the three files; with all of them empty it is skipped.
  if (a.HeaderFooter && (!a.HeaderFile.empty() || !a.FooterFile.empty() || !a.TopTextFile.empty()))
    step([&] {
      if (CheckRecipientSMSForward(c)) Engine.HeaderFooter(c, a.HeaderFile, a.FooterFile, a.TopTextFile);
    });
  if (a.ExtractAttachments)
    step([&] {
      Engine.ExtractAttachments(c, a.ExtractTo, (a.ExtractFlags & kExtractUnpackArchives) != 0,
                                (a.ExtractFlags & kExtractOverwrite) != 0);
    });
  if (a.StripAll) step([&] { Engine.StripAttachments(c); });
  if (a.SkipArchive) c.SkipArchive = true;
  if (a.ParcelLink.Active) step([&] { Engine.ParcelLink(c, a.ParcelLink); });
  if (a.TarpitIP) step([&] { Engine.Tarpit(GetRemoteIP(c)); });
  // This has no condition because the function tests each of its settings itself. All of them
  // share one step, so an exception ends the remaining folder and flag work but not the actions
  // that follow.
  step([&] { ApplyFolderAndFlagActions(c, a, State, Engine); });
  if (a.Score != 0)
    step([&] {
      // The score has to be added before the thresholds are applied, so that they judge the new
      // total. With 4 hits and a score of -2 the total becomes 2, and the negative score passes
      // true for AcceptOthers.
      c.SpamHits += a.Score;
      AddSpamReason(c, kContentFilterSpamReason);
      c.OtherScore += a.Score;
      SetMatching(c, title);
      Engine.SpamThresholds(c, a.Score < 0);
    });
  // By now the filter's edits, footer and stripping are done, and MakeCopyRecord picks up the
  // current file name, so this copy carries the changed message.
  if (a.CopyMessage)
    step([&] {
      std::string list = ComposedRecipientList(ExpandVariables(c, a.CopyMessageTo, true, false));
      DropSameMailboxRecipients(c, list);
      TSMTPConnection copy;
      MakeCopyRecord(copy, c);
      Engine.SendCopy(copy, list);
      ClearSMTPConnection(copy, true, true);
    });
  if (a.DB && !a.DBSQL.empty()) step([&] { Engine.ActionSQL(c, a.DBConn, a.DBSQL); });
  if (a.CopyToArchive) step([&] { Engine.Archive(c, MessageDate(c)); });
  if (a.MoveToArchive)
    step([&] {
      // Archiving as a move reports into the same two flags as a folder move, so a failure in
      // either keeps the message file.
      if (Engine.Archive(c, MessageDate(c)))
        State.MoveDone = true;
      else
        State.MoveFailed = true;
    });
  return a.NextFilter;
}

// ---- the run ----

int32_t RunContentFilters(TSMTPConnection& Connection, std::string& ResponseText, bool& UseResponse,
                          const TContentFilters& Filters, TContentFilterRecord* Record, bool* Matched,
                          TPerformenceAnalyzer* Analyzer, int32_t ExtraFolderFlags, TContentFilterEngine* Engine) {
  TSMTPConnection& c = Connection;
  TContentFilterEngine& engine = Engine ? *Engine : ContentFilterEngine();
  TContentFilterRunState state;
  state.ExtraFolderFlags = ExtraFolderFlags;
  // Set before any work, so the caller has a defined value even if the run ends in an exception.
  if (Matched) *Matched = false;

  std::unique_ptr<TContentFilterRecord> own;
  if (!Record) {
    own = std::make_unique<TContentFilterRecord>();
    own->Global = true;
    // The index covers the set this run holds, which the holder may have
    // replaced by now.
    AddRuleSetIndexEntries(*own, Filters);
    // Bypass stops PrepareContentFilterRecord from clearing this index and rebuilding it from the
    // rules in force. The message is still scanned, once, when the first condition looks into the
    // index; later filters get their body and attachment results from that scan, even if an action
    // has changed the file since.
    own->Bypass = true;
    Record = own.get();
  }
  QueueLog(kContentFiltersBeginText + c.FileName);
  for (size_t i = 0; i < Filters.size(); ++i) {
    const TContentFilterItem& filter = Filters[i];
    if (!filter.Active) continue;
    // An untitled filter is logged by its zero-based place in the list, counting inactive ones:
    // the third is "2".
    const std::string name = filter.Title.empty() ? std::to_string(i) : filter.Title;
    const std::string begin = FormatAnsi(kContentFilterBeginFormat, {name});
    QueueLog(begin);
    if (Analyzer) Analyzer->Start(begin);
    if (MatchContentFilterConditions(c, filter.Conditions, *Record)) {
      QueueLog(kContentFilterMatchText);
      WriteLog(ltSMTP, kLogSystemSource, FormatAnsi(kContentFilterAppliedFormat, {filter.Title}),
               kContentFilterAppliedLevel, 0);
      state.Matched = true;
      if (!ApplyContentFilterActions(c, filter, state, engine)) break;
    } else {
      QueueLog(kContentFilterNoMatchText);
    }
    QueueLog(kContentFilterEndText);
  }
  // Deferred from the moves: every action of every filter has read the file.
  if (state.MoveDone && !state.MoveFailed) engine.DeleteMessageFile(c);

  // The index and the results in it are dropped even from a caller's record. Its other contents
  // stay, since the caller owns them and has to free them.
  Record->Filters.clear();
  if (own) FreeContentFilterRecord(*own);
  // The caller's response variables are overwritten even when no filter matched.
  ResponseText = state.ResponseText;
  UseResponse = state.UseResponse;
  if (Matched) *Matched = state.Matched;
  return state.Result;
}

// When XML is given it is the source of the filters and FileName is not used. A source that yields
// no filter counts as not loaded, and the message is then left alone.
int32_t RunContentFilterFile(TSMTPConnection& Connection, const std::string& FileName, bool* Loaded,
                             const TXMLObject* XML, bool* Matched, TContentFilterEngine* Engine) {
  if (Matched) *Matched = false;
  TContentFilters filters;
  if (XML)
    ParseContentFiltersXML(*XML, filters, false);
  else
    LoadContentFiltersFile(FileName, filters, false);
  if (Loaded) *Loaded = !filters.empty();
  if (filters.empty()) return kContentFilterNone;
  TContentFilterRecord record;
  std::string response;
  // The response text and its flag exist only to satisfy the call; the caller of this function
  // learns the result and whether a filter matched.
  bool useResponse = false;
  const int32_t result =
      RunContentFilters(Connection, response, useResponse, filters, &record, Matched, nullptr, 0, Engine);
  // RunContentFilters frees only a record it made itself, so the word list and attachment names of
  // this one are released here.
  FreeContentFilterRecord(record);
  return result;
}

}  // namespace gs
