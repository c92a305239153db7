// The conference list, the requests to other servers' meeting services, the
// check for meetings to stop and the wait events (unit MeetingAPI).
#include <arpa/inet.h>

#include <atomic>
#include <sstream>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/SystemSyncObjects.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/ThreadTools.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "crypto/IPPatterns.h"
#include "net/DNSQueryUnit.h"
#include "net/HTTPUnit.h"
#include "net/IPHelper.h"
#include "net/ServiceCommand.h"
#include "net/SocketsUnit.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitLog.h"
#include "voip/MeetingAPI.h"
#include "voip/VoIPSettings.h"

namespace gs {

namespace {

// Held over the read, change and write of the list file, so two changes cannot start from the same
// old text and lose one of them.
constexpr int kConferencesThreadLock = 17;
constexpr const char* kConferencesLockTag = "meetingAPI_17";
constexpr int kCheckFlagThreadLock = 0;
constexpr const char* kCheckFlagLockTag = "meetingAPI_803";
constexpr const char* kRoot = "xml";
constexpr const char* kListEvent = "event";
constexpr const char* kListEventId = "id";
constexpr const char* kMeetingLogLine = "[%s] %s";
constexpr const char* kMeetingLogSource = "SYSTEM";
constexpr const char* kRemoteURLStart = "https://";
constexpr const char* kRemoteURLPath = "/wcs/";
constexpr const char* kRemoteMethod = "POST";
constexpr const char* kContentLengthHeader = "Content-Length: ";
constexpr const char* kContentTypeHeader = "Content-Type: ";
constexpr const char* kRemoteContentType = "text/xml";
constexpr const char* kAnswerBody = "body";
constexpr const char* kAnswerIq = "iq";
constexpr const char* kAnswerType = "type";
constexpr const char* kAnswerResult = "result";
constexpr const char* kAnswerValue = "value";
constexpr const char* kAnswerErrorCode = "error_code";
// DNS type of an SRV record, whose data reads priority, weight, port and target.
constexpr uint32_t kSRVRecord = 33;
// Each change moves the list file's time on by this much, so a reader that
// compares times sees every change, even several within one second.
constexpr double kFileTimeStep = 4.0 / 86400;
// File times keep even seconds: half a second more makes the step whole.
constexpr double kFileTimeRounding = 0.5 / 86400;

std::string ConferencesFile() { return ConfigPath() + kConferencesFileName; }

// The answer is dropped: the list is already saved by then, and a reload that fails does not undo
// it.
void SendReload() {
  std::string reply;
  CallIMCommand(reply, kMeetingReloadConfigCommand, std::string(), std::string(), std::string(), std::string(), 0,
                nullptr);
}

// The list file into Document with its root; False when it exists but cannot
// be read as XML (then nothing may be written over it).
bool LoadConferences(TXMLObject& Document, TXMLObject*& Root) {
  Root = nullptr;
  const std::string text = LoadFileToString(ConferencesFile(), false, true, true);
  // Blank text counts as an empty list and gets a new root below. Text that does not parse returns
  // with Root null, and ConferenceXML gives up before any write.
  if (!Trim(text).empty() && !Document.ParseXML(text)) return false;
  Root = Document.Child(kRoot);
  if (!Root) Root = Document.AddChild(kRoot, std::string());
  return true;
}

// The index of the first "event" of Root whose "id" is ID; -1 when none.
int32_t FindEvent(const TXMLObject& Root, const std::string& ID) {
  // The index holds only for this document and only until its children change.
  const TXMLChildren& children = Root.Children();
  for (size_t i = 0; i < children.size(); ++i) {
    const TXMLObject* child = children[i];
    if (child->XMLTagView() == kListEvent && XMLChildValue(child, kListEventId, xetXML, std::string(), false) == ID)
      return static_cast<int32_t>(i);
  }
  return -1;
}

// The item's "event" element, detached from its document.
std::unique_ptr<TXMLObject> EventElement(const TMeetingItem& Item) {
  std::unique_ptr<TXMLObject> document = Item.ExportAsXML(std::string());
  // Once detached, the element outlives the document it was built in and can be handed to the
  // list's root.
  return document->DetachChild(0);
}

// Writes the document over the list (through a temporary name and a rename)
// and moves the file's time on.
bool SaveConferences(const TXMLObject& Document) {
  const std::string file = ConferencesFile();
  // Read before the save replaces the file. With -1, no time to go on from, the stamp starts from
  // now.
  const int32_t age = FileAgeUtf8(file, true);
  TDateTime stamp = NowLocal();
  // The step counts from the file's old time, not from the clock: 10:00:00 becomes 10:00:04, and
  // another change in the same second makes it 10:00:08. The file's time therefore marks changes
  // and does not tell when they were made.
  if (age != -1 && TryFileDateToDateTime(age, stamp)) stamp += kFileTimeStep;
  const int32_t newAge = DateTimeToFileDate(stamp + kFileTimeRounding);
  // A failed save leaves before the time is moved and before the service is told to reload, so no
  // reader is sent after a change that was not stored.
  if (!Document.SaveToFile(file, true, false, true, true)) return false;
  FileSetDateUtf8(file, newAge, true);
  // Sent last, when both the new content and the new time are in place. The caller still holds the
  // list lock here.
  SendReload();
  return true;
}

// Gives 0 for empty text, for a sign or any other character that is no digit, and for more than
// nine digits. Nine digits are at most 999999999, so the int32_t sum cannot overflow.
int32_t CountOrZero(const std::string& Text) {
  const std::string t = Trim(Text);
  if (t.empty() || t.size() > 9) return 0;
  int32_t v = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// ---- the check thread ---------------------------------------------------------------

class TMeetingCheckThread : public TSafeThread {
public:
  TMeetingCheckThread() : TSafeThread(false) {}

protected:
  void Execute() override;
};

// The unit's state: the check flag (under global lock 0) and the last check
// thread, joined before the next one is made and at finalisation.
bool gCheckRunning = false;
// Guards the thread holder below. Where both are needed it is taken before global lock 0; the
// check thread itself takes only lock 0, so it can finish while someone waits to join it under
// this mutex.
std::mutex gCheckThreadLock;
// Null outside the unit's life, which is how CheckStartedMeetingsInBackground knows that it must
// not start a thread.
TThreadPtr<TMeetingCheckThread>* gCheckThread = nullptr;
std::atomic<TStartNotifier*> gStartNotifier{nullptr};

void TMeetingCheckThread::Execute() {
  try {
    TMeetingRequest::CheckStartedMeetings();
  } catch (const std::exception&) {
    // The flag must be cleared whatever the check met.
  }
  // Comes after the check and not before, since a cleared flag allows the next caller to join this
  // thread and make a new one.
  TThreadLockGuard guard(kCheckFlagThreadLock, kCheckFlagLockTag);
  gCheckRunning = false;
}

}  // namespace

// ---- the list -----------------------------------------------------------------------

bool TMeetingRequest::ConferenceXML(const std::string& ID, TXMLAction Action, std::unique_ptr<TMeetingItem>* RItem,
                                    const TMeetingItem* NewItem) {
  // Only nine-digit ids reach the file, as the key of an action or as the id
  // of an item written into it.
  if (Action != xaAdd && !IsValidMeetingId(ID)) return false;
  if (NewItem && !IsValidMeetingId(NewItem->ID)) return false;
  // Taken before the file is read and kept until it is written, reload included. The id checks
  // above need no lock.
  TThreadLockGuard guard(kConferencesThreadLock, kConferencesLockTag);
  try {
    TXMLObject document;
    TXMLObject* root = nullptr;
    if (!LoadConferences(document, root)) return false;
    int32_t index = -1;
    if (Action != xaAdd) {
      index = FindEvent(*root, ID);
      // An unknown id ends here with the file untouched, so updating a meeting that was deleted
      // meanwhile does not bring it back.
      if (index < 0) return false;
    }
    switch (Action) {
      case xaAdd:
        // The new element goes to the end of the list. ID is not looked at for this action; the
        // key is the one inside NewItem.
        if (NewItem) root->AddChild(EventElement(*NewItem));
        break;
      case xaUpdate:
        if (NewItem) {
          // The element is emptied and refilled in place, so the meeting keeps its position in the
          // list. The tag name is set again because FindEvent and ConferenceList pass over
          // children that are not called "event".
          TXMLObject* event = root->Children()[index];
          event->Reset();
          event->SetXMLTagName(kListEvent);
          NewItem->SaveToXML(*event, std::string());
        }
        break;
      case xaDelete:
        root->RemoveChild(static_cast<size_t>(index));
        break;
      case xaGet:
        // Returns before the save: a read moves no file time and causes no reload.
        if (RItem) *RItem = TMeetingItem::ImportFromXML(*root->Children()[index], true);
        return true;
    }
    return SaveConferences(document);
  } catch (const std::exception&) {
    // Errors thrown while reading, changing or saving end as a plain false, and the guard releases
    // the lock on the way out.
    return false;
  }
}

bool TMeetingRequest::ConferenceList(TMeetingList& List, bool StartedOnly, std::map<std::string, int32_t>* CountHash) {
  TXMLObject document;
  TXMLObject* root = nullptr;
  {
    // Held for the read alone. The items are built from the local document afterwards, so the
    // service call below does not keep others from the list.
    TThreadLockGuard guard(kConferencesThreadLock, kConferencesLockTag);
    try {
      // When the list cannot be parsed, root stays null and no items are added; the method still
      // returns true.
      LoadConferences(document, root);
    } catch (const std::exception&) {
      root = nullptr;
    }
  }
  if (root) {
    for (const TXMLObject* child : root->Children()) {
      if (child->XMLTagView() != kListEvent) continue;
      std::unique_ptr<TMeetingItem> item = TMeetingItem::ImportFromXML(*child, true);
      // Items are appended, so whatever List already holds stays in front of them.
      if (!StartedOnly || item->Started) List.push_back(std::move(item));
    }
  }
  std::string reply;
  if (CountHash &&
      CallIMCommand(reply, kAllMeetingsParticipantsCommand, std::string(), std::string(), std::string(),
                    std::string(), 0, nullptr) &&
      !reply.empty()) {
    std::istringstream lines(reply);
    for (std::string line; std::getline(lines, line, '\n');) {
      line = Trim(line);
      if (line.empty()) continue;
      // A line reads id, '&', count: "123456789&3" stores 3. Without '&' the whole line is the id
      // and the count is 0, as it is for a count that is no number.
      const size_t amp = line.find('&');
      const std::string id = line.substr(0, amp);
      if (!id.empty()) (*CountHash)[id] = amp == std::string::npos ? 0 : CountOrZero(line.substr(amp + 1));
    }
  }
  return true;
}

bool TMeetingRequest::StartedConferenceCount(int32_t& Count) {
  TMeetingList list;
  // Counts the loaded items, so an unreadable list gives 0 with True.
  ConferenceList(list, true, nullptr);
  Count = static_cast<int32_t>(list.size());
  return true;
}

bool TMeetingRequest::StopMeeting(const std::string& ID, int32_t& Err) {
  std::unique_ptr<TMeetingItem> item;
  // The id is tested here as well as in ConferenceXML; a malformed id and one that is not listed
  // both end as 104.
  if (!IsValidMeetingId(ID) || !ConferenceXML(ID, xaGet, &item, nullptr) || !item) {
    Err = kMeetingErrInvalidId;
    return false;
  }
  // Works on a copy read from the list, outside the list lock. The stop reaches the file only
  // through the update that follows.
  item->StopMeeting(Err);
  if (!ConferenceXML(item->ID, xaUpdate, nullptr, item.get())) {
    Err = kMeetingErrSave;
    return false;
  }
  return true;
}

void TMeetingRequest::CheckStartedMeetings() {
  TMeetingList list;
  // The list lock is free again after this call, so asking the service about each meeting does not
  // block other users of the list.
  ConferenceList(list, true, nullptr);
  for (const std::unique_ptr<TMeetingItem>& item : list) {
    int32_t err = 0;
    // A meeting is written back only when it was due and was stopped; the others cause no save and
    // no reload. A failed save leaves it started in the file, and a later check finds it again.
    if (item->ShouldBeStopped(err) && item->StopMeeting(err)) ConferenceXML(item->ID, xaUpdate, nullptr, item.get());
  }
}

void TMeetingRequest::CheckStartedMeetingsInBackground() {
  // Kept to the end, so finalisation cannot delete the holder while a new thread is put into it.
  std::lock_guard threadGuard(gCheckThreadLock);
  if (!gCheckThread) return;  // outside the unit's life
  {
    TThreadLockGuard guard(kCheckFlagThreadLock, kCheckFlagLockTag);
    // Testing and setting the flag under one lock lets a single caller through. The others return
    // at once and do not wait for the running check.
    if (gCheckRunning) return;
    gCheckRunning = true;
  }
  // The last thread cleared the flag as its last step: joining it is quick.
  gCheckThread->reset();
  *gCheckThread = MakeThread<TMeetingCheckThread>();
}

// ---- remote meetings ----------------------------------------------------------------

TRemoteHostCheck CheckRemoteMeetingHost(const std::string& Host, const std::string& AllowList) {
  std::string host = Host;
  // An IPv6 literal in a URL stands in brackets; they are taken off for the tests below. Entries
  // of the list are not stripped this way, so such an address must be listed without brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The length 7 is needed because the set starts with a NUL character, at which a plain C string
  // would end. A '/' or '@' in the name would make the URL built from it point to a different host
  // or path.
  if (host.empty() || host.find_first_of(std::string("\0 \t\r\n/@", 7)) != std::string::npos) return rhRefused;
  std::string list = AllowList;
  for (char& c : list)
    if (c == ',') c = ';';
  std::istringstream items(list);
  // A whole entry must match, in any letter case; a listed domain does not cover the names below
  // it. A match skips the address tests that follow, which is how a private host can be used.
  for (std::string item; std::getline(items, item, ';');)
    if (SameTextAscii(Trim(item), host)) return rhAllowed;
  // An address literal is never taken without the list.
  in6_addr v6{};
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1 ||
      IsIPAddressOrMask(host))
    return rhRefused;
  // The addresses as the system gives them and as the connection may find
  // them (the server's resolver first): every one must be public.
  bool resolved = false;
  // Refuses only a name that did resolve, to an address that is not public. One the system cannot
  // resolve goes on to the server's own resolver.
  if (!ResolvesToPublicAddresses(host, &resolved) && resolved) return rhRefused;
  // 0 means that no address was found. The address comes in network byte order, and ntohl turns it
  // round for the test.
  if (const uint32_t server = HostToInAddr(host, false); server != 0) {
    if (!PublicIPv4(ntohl(server))) return rhRefused;
    resolved = true;
  }
  return resolved ? rhAllowed : rhUnresolved;
}

bool RemoteMeetingHostAllowed(const std::string& Host, const std::string& AllowList) {
  return CheckRemoteMeetingHost(Host, AllowList) == rhAllowed;
}

std::string ReadRemoteAnswer(const std::string& Answer, int32_t& Err) {
  TXMLObject document;
  const TXMLObject* iq = nullptr;
  if (document.ParseXML(Answer))
    if (const TXMLObject* body = document.Child(kAnswerBody)) iq = body->Child(kAnswerIq);
  // Covers text that is not XML as well as a document without body or iq.
  if (!iq) {
    Err = kMeetingErrRemote;
    return std::string();
  }
  // Err is not touched on success, so it has to be 0 beforehand, as SendRemoteData sets it. An
  // empty value with Err 0 is a valid answer.
  if (iq->Attribute(kAnswerType) == kAnswerResult) return XMLChildValue(iq, kAnswerValue, xetXML, std::string(), false);
  // An "error_code" of 104 is handed on as 104; a missing, zero or unreadable one becomes 122, so
  // a refusal does not look like success.
  Err = CountOrZero(XMLChildValue(iq, kAnswerErrorCode, xetXML, std::string(), false));
  if (Err == 0) Err = kMeetingErrRemote;
  return std::string();
}

std::string TMeetingRequest::SendRemoteData(const std::string& Data, const std::string& FQDN, int32_t& Err,
                                            int32_t Timeout) {
  Err = 0;
  const TVoIPSettings& settings = VoIPSettings();
  const std::string allowList = settings.MeetingRemoteHosts;
  const std::string caFile = settings.MeetingCAFile;
  // The port is cut off for the check, while the URL below keeps it.
  const TRemoteHostCheck named = CheckRemoteMeetingHost(SplitHostPort(FQDN, nullptr), allowList);
  if (named == rhRefused) {
    Err = kMeetingErrRemoteConnect;
    return std::string();
  }
  const std::string url = kRemoteURLStart + FQDN + kRemoteURLPath;
  const std::string method = std::string(kRemoteMethod) + "\n" + Data;
  const std::string headers = kContentLengthHeader + std::to_string(Data.size()) + "\r\n" + kContentTypeHeader +
                              kRemoteContentType + "\r\n";
  // One try. An empty Host goes to the server named in the URL, otherwise to the given target; the
  // URL is built from FQDN in both cases. The headers are copied so that each try starts from the
  // same text.
  const auto request = [&](const std::string& Host, int32_t& ErrorKind) {
    TDownloadURLInfo info;
    info.CAFile = caFile;
    info.Host = Host;
    std::string requestHeaders = headers;
    ErrorKind = 0;
    std::string answer =
        DownloadURL(url, false, method, requestHeaders, 0, std::string(), &info, true, &ErrorKind, false, Timeout, nullptr);
    CloseDownloadURLInfo(info);
    return answer;
  };
  // A name without addresses is not asked directly: only its service record
  // can lead anywhere.
  int32_t errorKind = kHTTPErrorConnect;
  std::string answer = named == rhAllowed ? request(std::string(), errorKind) : std::string();
  // An empty answer from the direct try also leads to the service record, so a server can be found
  // on another host or port.
  if (answer.empty()) {
    const std::string target = GetMeetingServerHost(FQDN);
    if (!target.empty()) {
      // The discovered server is held to the same rule as the named one.
      if (CheckRemoteMeetingHost(SplitHostPort(target, nullptr), allowList) != rhAllowed) {
        // A target that does not resolve is refused here too, unlike the named host above, because
        // there is no further record to follow.
        Err = kMeetingErrRemoteConnect;
        return std::string();
      }
      answer = request(target, errorKind);
    }
  }
  if (!answer.empty()) return ReadRemoteAnswer(answer, Err);
  // Holds the result of the last try made: a timeout of the direct request stays 119 when no
  // service record is found. An empty answer without a known kind of error gives 122.
  switch (errorKind) {
    case kHTTPErrorTimeout: Err = kMeetingErrRemoteTimeout; break;
    case kHTTPErrorConnect: Err = kMeetingErrRemoteConnect; break;
    case kHTTPErrorClosed: Err = kMeetingErrRemoteDisconnected; break;
    default: Err = kMeetingErrRemote; break;
  }
  return std::string();
}

std::string TMeetingRequest::GetMeetingServerHost(const std::string& FQDN) {
  const std::string host = SplitHostPort(FQDN, nullptr);
  in6_addr v6{};
  in_addr v4{};
  // An address has no name to put behind the service prefix, so it is not looked up.
  if (host.empty() || IsIPAddressOrMask(host) || inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
      inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    return std::string();
  const std::string answer = DNSLookupText(kMeetingServicePrefix + host, kSRVRecord);
  // Takes the first line of the answer and splits it at blanks: "10 5 8443 host" gives
  // "host:8443". Fewer than four fields count as no record.
  std::istringstream firstLine(answer.substr(0, answer.find_first_of("\r\n")));
  std::string priority, weight, port, target;
  if (!(firstLine >> priority >> weight >> port >> target)) return std::string();
  return target + ":" + port;
}

void TMeetingRequest::DoLog(const std::string& MeetingID, const std::string& Msg) {
  WriteLogLine(CurrentLogThreadId(), ltMeeting, kMeetingLogSource, FormatAnsi(kMeetingLogLine, {MeetingID, Msg}), 1, 0);
}

// ---- wait events ----------------------------------------------------------------------

TNotifierEvent::TNotifierEvent() : Event(std::make_unique<TSyncEvent>(false, false)) {}
// Defined here because the header only declares TSyncEvent, and unique_ptr needs the complete type
// to delete it.
TNotifierEvent::~TNotifierEvent() = default;

// Takes the pointer by reference so that the first call can create the event, with RefCount
// already 1. The count is a plain integer; TStartNotifier calls this and Release under its mutex.
void TNotifierEvent::Retain(TNotifierEvent*& Evn) {
  if (Evn)
    ++Evn->RefCount;
  else
    Evn = new TNotifierEvent();
}

void TNotifierEvent::Release(TNotifierEvent*& Evn) {
  if (!Evn) return;
  // With two waiters the count goes from 2 to 1 and the event stays; the second release deletes it
  // and sets the caller's pointer to null, the sign for StopWaiting to drop the map entry.
  if (--Evn->RefCount <= 0) {
    delete Evn;
    Evn = nullptr;
  }
}

TStartNotifier::~TStartNotifier() {
  // Deletes the events whatever their counts are, so nobody may still be waiting when the table
  // goes.
  for (auto& entry : Events) delete entry.second;
}

TSyncEvent* TStartNotifier::StartWaiting(const std::string& MeetingId) {
  std::lock_guard guard(CS);
  try {
    // operator[] makes a null entry for a new meeting, and Retain fills it through the reference.
    // The event returned belongs to the table and is valid until the caller's own StopWaiting,
    // which must follow exactly once.
    TNotifierEvent*& entry = Events[LowerCaseAscii(MeetingId)];
    TNotifierEvent::Retain(entry);
    return entry->Event.get();
  } catch (const std::exception&) {
    return nullptr;
  }
}

void TStartNotifier::StopWaiting(const std::string& MeetingId) {
  std::lock_guard guard(CS);
  const auto found = Events.find(LowerCaseAscii(MeetingId));
  if (found == Events.end()) return;
  TNotifierEvent::Release(found->second);
  if (!found->second) Events.erase(found);
}

void TStartNotifier::SetStatus(const std::string& MeetingId, bool) {
  std::lock_guard guard(CS);
  const auto found = Events.find(LowerCaseAscii(MeetingId));
  // Signals for a stop as well as for a start, since the flag is not looked at; a woken waiter has
  // to read the meeting's state itself. Without a waiter there is no entry and nothing is
  // remembered.
  if (found != Events.end()) found->second->Event->SetEvent();
}

// Null before InitializeMeetingAPI and after FinalizeMeetingAPI, so callers have to test it.
TStartNotifier* StartNotifier() { return gStartNotifier.load(); }

// ---- the unit ---------------------------------------------------------------------------

void InitializeMeetingAPI() {
  // A second call keeps the existing table and its waiters.
  if (!gStartNotifier.load()) gStartNotifier.store(new TStartNotifier());
  std::lock_guard guard(gCheckThreadLock);
  if (!gCheckThread) gCheckThread = new TThreadPtr<TMeetingCheckThread>();
}

void FinalizeMeetingAPI() {
  {
    // Held during the join, so no new check can start. The check thread does not take this mutex
    // and can run to its end.
    std::lock_guard guard(gCheckThreadLock);
    // Joins a check still running.
    delete gCheckThread;
    gCheckThread = nullptr;
  }
  {
    // Reset after the join, so a later initialisation starts with a free flag.
    TThreadLockGuard guard(kCheckFlagThreadLock, kCheckFlagLockTag);
    gCheckRunning = false;
  }
  // The pointer is made null before the table is deleted, so a later StartNotifier call does not
  // return a freed one.
  delete gStartNotifier.exchange(nullptr);
}

}  // namespace gs
