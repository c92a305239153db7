/*
 * Keeps a registry of conferences by id, each with its calls by call id, fed by relayed datagrams
 * and by conference actions on a call. A datagram comes in through an entry installed at the
 * bottom, finds or makes its conference and call, and ends at the mixer entry or, without one, at
 * the plain relay. Conferences and calls are counted: their table holds one reference, and code
 * that works on one outside the lock it was found under takes another. Locks go in the order call
 * table, RTPLock, registry, conference, call; the datagram path, already past the first, merely
 * tries the call table.
 */
#include "voip/RTPConference.h"

#include <cinttypes>
#include <cstdio>

#include "Components/Lib/StringUnitCore.h"
#include "mime/MimeUnitText.h"
#include "runtime/CommandUnitLog.h"
#include "voip/RTPRelay.h"
#include "voip/SIPCalls.h"
#include "voip/SIPService.h"
#include "voip/SIPUnitEntries.h"
#include "voip/VoIPSettings.h"

namespace gs {

namespace {

constexpr const char* kConferenceLogSource = "RTPConference";
constexpr const char* kVideoMedia = "video";
// Nine arguments: the last %s takes one of the two iscaller suffixes below or an empty string, so
// it has no separator of its own.
constexpr const char* kCallListLine =
    "name=%s&email=%s&participantid=%s&cancontrol=%u&ismuted=%u&haspermissions=%u&role=%u&participantdata=%s%s";
constexpr const char* kCallListLineBreak = "\r\n";
constexpr const char* kIsCaller = "&iscaller=1";
constexpr const char* kIsNotCaller = "&iscaller=0";

// The registry's lines go to the meeting log, at level 1, when the
// conferencing log is on.
void ConferenceLog(const std::string& Source, const std::string& Format, std::initializer_list<TVarRec> Args) {
  // Tested before formatting, so a disabled log costs no more than building the arguments.
  if (VoIPSettings().ConferencingLogLevel < 1) return;
  WriteLog(ltMeeting, Source, FormatAnsi(Format, Args), 1, 0);
}

// A party's identity in the log: its address in hexadecimal, of even length.
std::string PartyIdentity(const void* Party) {
  // Two digits a byte, the closing zero and one spare: 18 characters for an 8-byte pointer.
  char text[2 * sizeof(uintptr_t) + 2];
  std::snprintf(text, sizeof text, "%" PRIXPTR, reinterpret_cast<uintptr_t>(Party));
  std::string identity = text;
  // The number is printed without leading zeros, so an address ABC gives three digits and becomes
  // 0ABC.
  if (identity.size() % 2 != 0) identity.insert(0, "0");
  return identity;
}

// Null without a service as well, so callers need just one test. The pointer leads into the
// service's slots; it is no copy.
const TRTPData* Slot(intptr_t Index) {
  const TSIPService* service = SIPService();
  return service ? RTPSlotAt(*service, Index) : nullptr;
}

// Unchecked casts: they hold because the registry's table is given conferences and a conference's
// table is given calls. Adding another type to either would break each walk.
TRTPConference* AsConference(TObject* Object) { return static_cast<TRTPConference*>(Object); }
TRTPCall* AsCall(TObject* Object) { return static_cast<TRTPCall*>(Object); }

}  // namespace

// False means one thing: Wait was false and the table was busy, and Info is then untouched. A call
// that is not in the table, or a missing table, still gives true, with the call id standing in as
// From and the other fields at their defaults.
bool GetCallParticipantInfo(const std::string& CallID, TCallParticipantInfo& Info, bool Wait) {
  TSIPService* service = SIPService();
  TSIPCallTable* table = service ? service->CallTable.get() : nullptr;
  TCallParticipantInfo info;
  info.From = CallID;
  if (table) {
    // Deferred so that one lock object serves both ways; whichever way it was taken, it is let go
    // when the block ends, before Info is written.
    std::unique_lock lock(table->Lock, std::defer_lock);
    if (Wait)
      lock.lock();
    else if (!lock.try_lock())
      return false;
    if (const TSIPCall* call = table->FindCall(CallID)) {
      info.From = call->From;
      info.FromName = call->FromName;
      info.CanControl = call->CanControl;
      info.ParticipantId = call->ParticipantId;
      info.ParticipantData = call->ParticipantData;
    }
  }
  Info = std::move(info);
  return true;
}

// ---- a participant ----

TRTPCall::TRTPCall(const std::string& CallID)
    : CallId(CallID), Party(std::make_unique<TRTPCallParty>()), VideoParty(std::make_unique<TRTPCallParty>()) {}

TRTPCall::~TRTPCall() = default;

// Stores the pair of the call's video slot, not the slot found, or -1 where there is none. Both
// users call it with RTPLock held, as it reads the slots; the party's own lock covers the index.
void TRTPCall::FindVideoSlot() {
  const TRTPData* slot = Slot(FindRTPSlot(CallId, kVideoMedia, false));
  std::lock_guard guard(VideoParty->CS);
  VideoParty->RTPIndex = slot ? slot->Pair : -1;
}

// The caller must already be sure the call exists, by holding the conference's lock or another
// reference: the count cannot protect a call that is being deleted.
void TRTPCall::Retain() {
  std::lock_guard guard(CS);
  ++RefCount;
}

// The new count is returned from under the lock, so of several threads letting go at once exactly
// one sees zero.
int32_t TRTPCall::DecreaseRefcount() {
  std::lock_guard guard(CS);
  return --RefCount;
}

// Clears the caller's pointer first and accepts null. The delete comes after DecreaseRefcount has
// let go of CS, which is a member of the object being deleted.
void TRTPCall::ReleaseCall(TRTPCall*& Call) {
  TRTPCall* call = Call;
  Call = nullptr;
  if (call && call->DecreaseRefcount() == 0) delete call;
}

// Applied to every call that is not in the background, matching or not, with the conference's lock
// held. The result tells whether Property is known, not whether Id was found.
bool TRTPCall::ManageMeetingParticipant(TRTPConference& Conference, const std::string& Id, uint8_t Property,
                                        bool Value, std::vector<std::string>& KillList) {
  const bool match = ParticipantId == Id;
  switch (Property) {
    case mppMute:
      if (match) Muted = Value;
      return true;
    case mppSpecialPermissions:
      if (match) SpecialPermissions = Value;
      return true;
    // With Value true, the matching participant is unmuted, all others are muted and later
    // arrivals start muted. With Value false everyone is unmuted, including those muted one by one
    // before.
    case mppOnlySpeaker:
      Conference.MuteNewcommers = Value;
      Muted = Value && !match;
      return true;
    // The call id is merely collected; ending the call is left to whoever passed the list, after
    // the locks are gone.
    case mppKill:
      if (match) KillList.push_back(CallId);
      return true;
    default:
      return false;
  }
}

// ---- a conference ----

TRTPConference::TRTPConference(const std::string& AConfID, bool ATemporary)
    : ConfID(AConfID), Temporary(ATemporary), ConfCalls(std::make_unique<THashObjectCollection>()) {}

// Runs when the last reference goes. The thread objects are let go before the queue and the calls
// are.
TRTPConference::~TRTPConference() {
  RTPThread.reset();
  if (RTPVideoThread && VideoQueue) {
    RTPVideoThread->Terminate();
    // Set after Terminate, so that a wait on the event ends with the terminate flag already up.
    VideoQueue->Event.SetEvent();
  }
  RTPVideoThread.reset();
  VideoQueue.reset();
  // Gives back the table's reference on each call; a call still retained elsewhere lives on until
  // that reference goes too.
  for (TObject* object = ConfCalls->FindFirst(); object; object = ConfCalls->FindNext()) {
    TRTPCall* call = AsCall(object);
    TRTPCall::ReleaseCall(call);
  }
  ConfCalls->Clear();
}

void TRTPConference::IncreaseRefcount() {
  std::lock_guard guard(CS);
  ++RefCount;
}

int32_t TRTPConference::DecreaseRefcount() {
  std::lock_guard guard(CS);
  return --RefCount;
}

void TRTPConference::FreeConf(TRTPConference*& Conference) {
  TRTPConference* conference = Conference;
  Conference = nullptr;
  if (conference && conference->DecreaseRefcount() == 0) delete conference;
}

// The conference's CS must be held. The result carries no reference for the caller, who must
// Retain it before letting go of the lock.
TRTPCall* TRTPConference::FindOrAddCall(const std::string& CallID, bool& New) {
  New = false;
  if (TObject* found = ConfCalls->Get(CallID)) return AsCall(found);
  auto call = std::make_unique<TRTPCall>(CallID);
  // Carries an "only speaker" setting over to those who join after it was made.
  call->Muted = MuteNewcommers;
  // The unique_ptr keeps the call until Add has succeeded, so a throw there frees it; after that
  // the table's reference owns it.
  ConfCalls->Add(CallID, call.get());
  New = true;
  return call.release();
}

void TRTPConference::Queue(intptr_t RTPIndex, const uint8_t* Buffer, int32_t Len) {
  TSIPService* service = SIPService();
  const TRTPData* slot = Slot(RTPIndex);
  if (!service || !slot) return;
  TRTPCall* call = nullptr;
  bool isNew = false, needInfo = false;
  {
    std::lock_guard guard(CS);
    try {
      call = FindOrAddCall(slot->CallID, isNew);
      // Media has arrived: from now on a call added by ProcessAction counts in GetCallCount and
      // GetCallList.
      call->Initial = false;
      call->Retain();
      needInfo = !call->ParticipantKnown;
    } catch (const std::exception& e) {
      LogExceptionTrace(kConferenceCallQueueException, e, kConferenceLogSource);
    }
  }
  if (!call) return;
  // Needed once per call, and done outside the conference's lock since it searches the slots and
  // takes the video party's lock.
  if (isNew) call->FindVideoSlot();
  // RTPLock is held here, so the call table is only tried: while it is busy
  // the participant stays unnamed and the next datagram asks again.
  TCallParticipantInfo info;
  if (needInfo && GetCallParticipantInfo(slot->CallID, info, false)) {
    bool joined = false;
    {
      std::lock_guard guard(CS);
      // Tested again because the lock was released while the call table was asked: another thread
      // may have named the participant, and the join must be logged once.
      if (!call->ParticipantKnown) {
        call->Participant = info;
        call->ParticipantId = info.ParticipantId;
        call->ParticipantKnown = joined = true;
      }
    }
    if (joined)
      ConferenceLog(slot->SourceIP, kConferenceJoined,
                    {ConfID, info.From, info.FromName, PartyIdentity(call->Party.get()), slot->SourcePort,
                     info.ParticipantData});
  }
  // The mixer entry, when set, takes over the datagram entirely; nothing is relayed here then.
  if (const auto media = SIPEntries().RTPConferenceMedia) {
    media(*this, *call, RTPIndex, Buffer, Len);
  } else {
    // Without the mixer a leg's marks still count for the lists; its audio
    // goes on as the relay would send it.
    bool background = false, referenced = false;
    // The marks change only on a merge leg that is not the caller's; any other datagram leaves
    // them as they were.
    if (IsMergeConf(RTPIndex, background, referenced) && !slot->Caller) {
      std::lock_guard guard(CS);
      call->Merged = true;
      call->Background = background;
      call->Referenced = referenced;
    }
    RelayRTPDatagram(*service, RTPIndex, Buffer, Len);
  }
  // This may be the call's last reference, if it was released from the conference while the
  // datagram was handled.
  std::lock_guard guard(CS);
  TRTPCall::ReleaseCall(call);
}

// Background and referenced legs do not count as participants, nor does a call that ProcessAction
// added and that has sent no datagram yet.
int32_t TRTPConference::GetCallCount() {
  std::lock_guard guard(CS);
  int32_t count = 0;
  for (TObject* object = ConfCalls->FindFirst(); object; object = ConfCalls->FindNext()) {
    const TRTPCall* call = AsCall(object);
    if (!call->Background && !call->Referenced && !call->Initial) ++count;
  }
  return count;
}

// Works in three steps: copy the flags and retain the calls under the lock, build the text without
// it, then lock again to give the references back. The flags in the list are those of the first
// step, even if they change meanwhile.
std::string TRTPConference::GetCallList(const std::string& CallId, const std::string& Organizer) {
  struct TListed {
    TRTPCall* Call;
    bool Muted, SpecialPermissions;
  };
  std::vector<TListed> listed;
  {
    std::lock_guard guard(CS);
    for (TObject* object = ConfCalls->FindFirst(); object; object = ConfCalls->FindNext()) {
      TRTPCall* call = AsCall(object);
      if (call->Background || call->Referenced || call->Initial) continue;
      call->Retain();
      listed.push_back({call, call->Muted, call->SpecialPermissions});
    }
  }
  // The call table is asked with none of the registry's locks held.
  std::string list;
  for (const TListed& entry : listed) {
    TCallParticipantInfo info;
    // Waiting cannot fail, so the result is not tested. For a call that has left the table, its id
    // appears as the email and the name is empty.
    GetCallParticipantInfo(entry.Call->CallId, info, true);
    // 2 for the organizer who may also control, 1 for special permissions, otherwise 0. An
    // organizer without CanControl but with special permissions thus gets 1.
    const uint32_t role = info.CanControl && info.From == Organizer ? 2 : entry.SpecialPermissions ? 1 : 0;
    // An empty CallId means that nobody in particular is asking, and the iscaller field is left
    // out.
    const char* suffix = CallId.empty() ? "" : entry.Call->CallId == CallId ? kIsCaller : kIsNotCaller;
    list += FormatAnsi(kCallListLine, {URLEncode(info.FromName), URLEncode(info.From), URLEncode(info.ParticipantId),
                                       static_cast<uint32_t>(info.CanControl), static_cast<uint32_t>(entry.Muted),
                                       static_cast<uint32_t>(entry.SpecialPermissions), role,
                                       URLEncode(info.ParticipantData), suffix});
    list += kCallListLineBreak;
  }
  std::lock_guard guard(CS);
  for (TListed& entry : listed) TRTPCall::ReleaseCall(entry.Call);
  return list;
}

bool TRTPConference::ManageMeetingParticipant(const std::string& ParticipantId, uint8_t Property, bool Value,
                                              std::vector<std::string>& KillList) {
  std::lock_guard guard(CS);
  bool result = false;
  for (TObject* object = ConfCalls->FindFirst(); object; object = ConfCalls->FindNext()) {
    TRTPCall* call = AsCall(object);
    // Each call gives the same answer for the same Property, so keeping the last one loses
    // nothing. The result is false for an unknown Property or when there are no calls but
    // background ones.
    if (!call->Background) result = call->ManageMeetingParticipant(*this, ParticipantId, Property, Value, KillList);
  }
  return result;
}

bool TRTPConference::HasSpecialPermissions(const std::string& CallId) {
  std::lock_guard guard(CS);
  const TObject* call = ConfCalls->Get(CallId);
  return call && static_cast<const TRTPCall*>(call)->SpecialPermissions;
}

bool TRTPConference::IsEmpty() {
  std::lock_guard guard(CS);
  return ConfCalls->GetCount() == 0;
}

// Takes one call out of the conference; a call id that is not in it changes nothing and logs
// nothing.
void TRTPConference::Release(const std::string& CallID) {
  bool removed = false, broadcasting = false;
  TCallParticipantInfo who;
  {
    std::lock_guard guard(CS);
    if (TObject* object = ConfCalls->Get(CallID)) {
      TRTPCall* call = AsCall(object);
      // The conference must not go on naming a broadcaster that has left.
      if (call->Broadcasting) {
        Tag = 0;
        VideoBroadcaster = nullptr;
      }
      broadcasting = call->Broadcasting;
      // Copied before ReleaseCall, which may free the call; the log line is written from the copy
      // once the lock is gone.
      if (call->ParticipantKnown)
        who = call->Participant;
      else
        who.From = CallID;
      // Out of the table first, so that nobody can find the call once its table reference is given
      // back.
      ConfCalls->Delete(CallID);
      TRTPCall::ReleaseCall(call);
      removed = true;
    }
  }
  if (removed)
    ConferenceLog(kLogSystemSource, kConferenceLeft, {ConfID, who.From, who.FromName, broadcasting ? "1" : "0"});
}

// A slot with ConfId room7 gives room7. One without, with CallID a1, gives a1 and sets Temporary:
// a leg not yet in a named conference gets one named after its call, which Release counts on.
// Empty without a slot.
std::string TRTPConference::GetConfID(intptr_t RTPIndex, bool& Temporary) {
  Temporary = false;
  const TRTPData* slot = Slot(RTPIndex);
  if (!slot) return std::string();
  if (!slot->ConfId.empty()) return slot->ConfId;
  Temporary = true;
  return slot->CallID;
}

// Both marks are filled in even when the result is false, so callers must test the result before
// using them.
bool TRTPConference::IsMergeConf(intptr_t RTPIndex, bool& Background, bool& Referenced) {
  const TRTPData* slot = Slot(RTPIndex);
  Background = slot && slot->IsBackground;
  Referenced = slot && slot->IsReferenced;
  return slot && slot->IsMergeCall;
}

// Adds the merged calls to Calls, or every call when All is set, each with a reference. The list
// must go back through ReleaseCallsInfo, or those calls are never freed.
void PrepareCallsInfo(TRTPConference& Conference, std::vector<TRTPCall*>& Calls, bool All) {
  std::lock_guard guard(Conference.CS);
  try {
    for (TObject* object = Conference.ConfCalls->FindFirst(); object; object = Conference.ConfCalls->FindNext()) {
      auto* call = static_cast<TRTPCall*>(object);
      if (!All && !call->Merged) continue;
      call->Retain();
      Calls.push_back(call);
    }
  } catch (const std::exception& e) {
    LogExceptionTrace(kPrepareCallsException, e, kConferenceLogSource);
  }
}

// The lock is taken anew for each call, so other threads get their turn in a long list. The caller
// must keep the conference alive throughout.
void ReleaseCallsInfo(TRTPConference& Conference, std::vector<TRTPCall*>& Calls) {
  for (TRTPCall*& call : Calls) {
    std::lock_guard guard(Conference.CS);
    TRTPCall::ReleaseCall(call);
  }
  Calls.clear();
}

// ---- the registry ----

TRTPConferences::TRTPConferences() : Conferences(std::make_unique<THashObjectCollection>()) {}

// Gives back the table's reference on each conference; one that is still acquired is not freed
// here.
TRTPConferences::~TRTPConferences() {
  std::lock_guard guard(CS);
  for (TObject* object = Conferences->FindFirst(); object; object = Conferences->FindNext()) {
    TRTPConference* conference = AsConference(object);
    TRTPConference::FreeConf(conference);
  }
  Conferences->Clear();
}

bool TRTPConferences::IsConference(intptr_t RTPIndex) {
  const TRTPData* slot = Slot(RTPIndex);
  return slot && slot->IsConference;
}

// The registry's lock covers finding or making the conference and taking a reference. The datagram
// itself is handled without it, so that one conference's mixing does not hold up the others.
void TRTPConferences::Queue(intptr_t RTPIndex, const uint8_t* Buffer, int32_t Len) {
  const TRTPData* slot = Slot(RTPIndex);
  if (!slot) return;
  TRTPConference* conference = nullptr;
  {
    std::lock_guard guard(CS);
    try {
      bool temporary = false;
      const std::string id = TRTPConference::GetConfID(RTPIndex, temporary);
      conference = AsConference(Conferences->Get(id));
      if (!conference) {
        auto created = std::make_unique<TRTPConference>(id, temporary);
        Conferences->Add(id, created.get());
        conference = created.release();
        ConferenceLog(slot->SourceIP, kConferenceCreated, {id});
      }
      conference->IncreaseRefcount();
    } catch (const std::exception& e) {
      LogExceptionTrace(kConferenceQueueException, e, kConferenceLogSource);
      // A throw after the conference was made leaves the pointer set with no reference taken.
      // Clearing it keeps Drop from giving back the table's own.
      conference = nullptr;
    }
  }
  if (!conference) return;
  conference->Queue(RTPIndex, Buffer, Len);
  Drop(conference);
}

// The registry's CS must be held. Takes the call out of the conference called Name and, if that
// leaves it empty, removes the conference too; an unknown Name is ignored.
void TRTPConferences::ReleaseFrom(const std::string& Name, const std::string& CallID, const std::string& Source) {
  TRTPConference* conference = AsConference(Conferences->Get(Name));
  if (!conference) return;
  conference->Release(CallID);
  if (!conference->IsEmpty()) return;
  Conferences->Delete(Name);
  // Logged before FreeConf, which may free the conference and its ConfID with it.
  ConferenceLog(Source, kConferenceReleased, {conference->ConfID});
  TRTPConference::FreeConf(conference);
}

void TRTPConferences::Release(intptr_t RTPIndex) {
  const TRTPData* slot = Slot(RTPIndex);
  if (!slot) return;
  std::lock_guard guard(CS);
  try {
    bool temporary = false;
    const std::string id = TRTPConference::GetConfID(RTPIndex, temporary);
    const TRTPConference* conference = AsConference(Conferences->Get(id));
    if (!conference) return;
    // A leg that moved on from its temporary conference leaves that too.
    if (!conference->Temporary && conference->ConfID != slot->CallID)
      ReleaseFrom(slot->CallID, slot->CallID, slot->SourceIP);
    // For call a1 that moved to room7, the line above takes a1 out of conference a1 and this one
    // takes it out of room7. While the conference is temporary, id is a1 itself and this is the
    // one release. The conference pointer must not be used from here on.
    ReleaseFrom(id, slot->CallID, slot->SourceIP);
  } catch (...) {
  }
}

// Null when there is no such conference. Otherwise the reference taken here keeps it alive without
// the registry's lock, and must be given back with Drop.
TRTPConference* TRTPConferences::Acquire(const std::string& ConfId) {
  std::lock_guard guard(CS);
  TRTPConference* conference = AsConference(Conferences->Get(ConfId));
  if (conference) conference->IncreaseRefcount();
  return conference;
}

// Clears just its own copy of the pointer; the caller's still points at the conference, which may
// be gone, and must not be used again.
void TRTPConferences::Drop(TRTPConference* Conference) {
  std::lock_guard guard(CS);
  TRTPConference::FreeConf(Conference);
}

int32_t TRTPConferences::GetCallCount(const std::string& ConfId) {
  TRTPConference* conference = Acquire(ConfId);
  if (!conference) return 0;
  const int32_t count = conference->GetCallCount();
  Drop(conference);
  return count;
}

// Adds to ConfList without clearing it. References are taken for all conferences first, so that
// counting, which takes each conference's lock, does not hold up the registry.
void TRTPConferences::GetAllCallCounts(std::vector<std::pair<std::string, int32_t>>& ConfList) {
  std::vector<TRTPConference*> all;
  {
    std::lock_guard guard(CS);
    for (TObject* object = Conferences->FindFirst(); object; object = Conferences->FindNext()) {
      TRTPConference* conference = AsConference(object);
      conference->IncreaseRefcount();
      all.push_back(conference);
    }
  }
  for (TRTPConference* conference : all) ConfList.emplace_back(conference->ConfID, conference->GetCallCount());
  std::lock_guard guard(CS);
  for (TRTPConference*& conference : all) TRTPConference::FreeConf(conference);
}

std::string TRTPConferences::GetExtendedInfo(const std::string& ConfId, const std::string& CallId,
                                             const std::string& Organizer) {
  TRTPConference* conference = nullptr;
  std::string recording;
  {
    std::lock_guard guard(CS);
    conference = AsConference(Conferences->Get(ConfId));
    if (!conference) return std::string();
    conference->IncreaseRefcount();
    // RecordingData belongs to the registry's lock, under which it is also written; MuteNewcommers
    // below belongs to the conference's.
    recording = conference->RecordingData;
  }
  const std::string participants = conference->GetCallList(CallId, Organizer);
  bool muted = false;
  {
    std::lock_guard guard(conference->CS);
    muted = conference->MuteNewcommers;
  }
  Drop(conference);
  // The list's values were already encoded one by one; encoding the whole again keeps its
  // separators and line breaks from splitting the outer fields. A name A&B stands in the list as
  // A%26B and here as A%2526B, so a reader must decode twice.
  return "recordingdata=" + URLEncode(recording) + "&participants=" + URLEncode(participants) +
         "&mutestatus=" + (muted ? "1" : "0");
}

bool TRTPConferences::ManageMeetingParticipant(const std::string& ConfId, const std::string& ParticipantId,
                                               uint8_t Property, bool Value, std::vector<std::string>& KillList) {
  TRTPConference* conference = Acquire(ConfId);
  if (!conference) return false;
  const bool result = conference->ManageMeetingParticipant(ParticipantId, Property, Value, KillList);
  Drop(conference);
  return result;
}

bool TRTPConferences::HasSpecialPermissions(const std::string& ConfId, const std::string& CallId) {
  TRTPConference* conference = Acquire(ConfId);
  if (!conference) return false;
  const bool result = conference->HasSpecialPermissions(CallId);
  Drop(conference);
  return result;
}

// Replaces what was stored before. Without a conference of that id the data is dropped, not kept
// for a later one.
void TRTPConferences::ManageMeetingRecordingInfo(const std::string& ConfId, const std::string& Data) {
  std::lock_guard guard(CS);
  if (TRTPConference* conference = AsConference(Conferences->Get(ConfId))) conference->RecordingData = Data;
}

// Puts a call into a named conference before its media arrives, then points its slots there. Does
// nothing without a registry or with an empty ConfID.
void TRTPConferences::ProcessAction(const std::string& CallID, const std::string& OrigCallID,
                                    const std::string& ConfHeader, const std::string& ConfID,
                                    const std::string& ReferenceId) {
  TSIPService* service = SIPService();
  TRTPConferences* registry = RTPConferences();
  if (!registry || ConfID.empty()) return;
  // The call table's lock comes before RTPLock and the registry's: asked
  // first, with none of them held.
  TCallParticipantInfo info;
  GetCallParticipantInfo(CallID, info, true);

  // 1. The conference and the call, each with a reference. The registry's
  // lock is taken before the conference's, so a conference that a release
  // is taking away is either still whole in the table or already gone (and
  // a new one of that name is made).
  TRTPConference* conference = nullptr;
  TRTPCall* call = nullptr;
  {
    std::lock_guard guard(registry->CS);
    try {
      conference = AsConference(registry->Conferences->Get(ConfID));
      if (!conference) {
        auto created = std::make_unique<TRTPConference>(ConfID, false);
        registry->Conferences->Add(ConfID, created.get());
        conference = created.release();
        ConferenceLog(kLogSystemSource, kConferenceCreated, {ConfID});
      }
      bool isNew = false;
      {
        std::lock_guard conferenceGuard(conference->CS);
        call = conference->FindOrAddCall(CallID, isNew);
        // A call already in the conference keeps its flags and participant. A new one starts as
        // Initial, so it stays out of counts and lists until Queue sees its first datagram, and as
        // known, so Queue does not log the join again.
        if (isNew) {
          call->Initial = true;
          call->Participant = info;
          call->ParticipantId = info.ParticipantId;
          call->ParticipantKnown = true;
        }
        // Raised directly because the conference's CS, which IncreaseRefcount would take, is
        // already held.
        ++conference->RefCount;
        call->Retain();
      }
      if (isNew)
        ConferenceLog(kLogSystemSource, kConferenceJoined,
                      {ConfID, info.From, info.FromName, PartyIdentity(call->Party.get()), 0u, info.ParticipantData});
    } catch (...) {
      // The conference's reference is taken last: nothing to give back.
      conference = nullptr;
      call = nullptr;
    }
  }
  if (!call) return;

  // 2. The call's slots (not those towards the caller, not RTCP) take the
  // new header, so that their datagrams go to the conference.
  {
    std::lock_guard guard(service->RTPLock);
    for (size_t i = 0; i < service->RTPSlots.size(); ++i) {
      // Slots whose TimeStamp is zero are passed over, whatever call id they still carry.
      const TRTPData& slot = service->RTPSlots[i];
      if (slot.TimeStamp != 0 && slot.CallID == CallID && !slot.Caller && !slot.RTCP)
        SetSlotConference(ConfHeader, ReferenceId, OrigCallID, static_cast<intptr_t>(i));
    }
    // Still under RTPLock, since it reads the slots, and done for a call that was already there
    // too, as its video slot may have appeared since.
    call->FindVideoSlot();
  }

  // 3. The references go; a conference or call released meanwhile is freed
  // with its last one.
  std::lock_guard guard(registry->CS);
  {
    std::lock_guard conferenceGuard(conference->CS);
    TRTPCall::ReleaseCall(call);
  }
  // Outside the inner block on purpose: the last reference deletes the conference, whose CS must
  // no longer be held by then.
  TRTPConference::FreeConf(conference);
}

TRTPConferences* RTPConferences() {
  TSIPService* service = SIPService();
  return service ? service->Conferences.get() : nullptr;
}

void SetConferenceRecordingInfo(const std::string& MeetingId, const std::string& Data) {
  if (TRTPConferences* registry = RTPConferences()) registry->ManageMeetingRecordingInfo(MeetingId, Data);
}

// What is made here is freed by the deleter below, with a matching delete.
TRTPConferences* NewRTPConferences() { return new TRTPConferences(); }

void TRTPConferencesDeleter::operator()(TRTPConferences* Registry) const { delete Registry; }

// ---- unit ----

void InitializeRTPConference() {
  // A copy is changed and set back whole, so the entries that others have set stay as they are.
  TSIPEntries entries = SIPEntries();
  // The registry is looked up for each datagram rather than captured, so the entry follows the
  // current service and does nothing when there is none.
  entries.RTPConferenceQueue = [](intptr_t RTPIndex, const uint8_t* Buffer, int32_t Len) {
    if (TRTPConferences* registry = RTPConferences()) registry->Queue(RTPIndex, Buffer, Len);
  };
  entries.RTPConferenceRelease = [](intptr_t RTPIndex) {
    if (TRTPConferences* registry = RTPConferences()) registry->Release(RTPIndex);
  };
  SetSIPEntries(entries);
}

void FinalizeRTPConference() {
  TSIPEntries entries = SIPEntries();
  // Clears just the two entries set above; a mixer entry, if set, is left alone.
  entries.RTPConferenceQueue = nullptr;
  entries.RTPConferenceRelease = nullptr;
  SetSIPEntries(entries);
}

}  // namespace gs
