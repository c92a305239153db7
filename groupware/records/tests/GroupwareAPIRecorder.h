// A recording stand-in for the groupware API that the records' folder, item
// and attachment code calls: each call is noted as its name and its
// parameters joined by "|", and answered from canned result texts (a
// call without one answers as the API's failure does). Statements handed
// to ExecSessionSQL run on the groupware database when RunSQL is set, as
// the session would run them.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "groupware/records/CalendarDB.h"
#include "groupware/records/GroupwareAPI.h"

namespace gs::test {

// Each override turns its arguments into strings and passes them to Text, directly or through Flag
// or Number. Text records the call, then takes the result from a handler set by Serve, else from a
// canned text set by Answer, else gives an empty string. A few overrides then put their own result
// in place of an empty one or read it from maps the test fills. FLock guards the record, the
// answers, the handlers and the lock table, so code under test may call from several threads.
class TGroupwareAPIRecorder final : public IGroupwareAPI {
public:
  // Constructing the object is enough to install it: the API in place before is kept in FPrevious
  // and put back by the destructor. Nested recorders must therefore be destroyed in reverse order
  // of construction, or an older one puts itself out of turn.
  TGroupwareAPIRecorder() { FPrevious = SetGroupwareAPI(this); }
  ~TGroupwareAPIRecorder() override { SetGroupwareAPI(FPrevious); }
  // A copy would carry the same FPrevious and restore it a second time, while the installed
  // pointer would still name the first object.
  TGroupwareAPIRecorder(const TGroupwareAPIRecorder&) = delete;
  TGroupwareAPIRecorder& operator=(const TGroupwareAPIRecorder&) = delete;

  // Canned answers by call name: the text a text call returns, "1" for a
  // True of a Boolean call.
  void Answer(const std::string& Call, const std::string& Result) {
    std::lock_guard<std::mutex> lock(FLock);
    // The key is the call name alone, so one text answers that call whatever its parameters; a
    // second Answer for the name replaces the first. An empty Result has the same effect as no
    // answer, because Text gives an empty string in both cases.
    FAnswers[Call] = Result;
  }
  // Answers made from the parameters, by call name, in place of canned
  // ones (a stand-in that runs the call on a database, for one).
  using THandler = std::function<std::string(const std::vector<std::string>& Params)>;
  // A handler wins over a canned answer of the same name, whichever was set first. It gets the
  // parameters in the order they are recorded, and Flag and Number read its text just as they read
  // a canned one, so a handler for a Boolean call must return "1" for True.
  void Serve(const std::string& Call, THandler Handler) {
    std::lock_guard<std::mutex> lock(FLock);
    FHandlers[Call] = std::move(Handler);
  }
  // The list is copied under the lock, so a test can walk it while other threads still add calls.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FCalls;
  }
  // The recorded calls of one name, as their parameter strings.
  std::vector<std::string> CallsOf(const std::string& Call) const {
    std::vector<std::string> out;
    // The "(" belongs to the search text so that a name which begins another does not match it:
    // "GetOwnerEmail(" skips "GetOwnerEmails(s1|u1)". Cutting the head and the closing ")" from
    // "GetOwnerEmail(s1|u1)" leaves "s1|u1".
    const std::string head = Call + "(";
    // Calls() takes FLock and releases it before the loop. Taking the lock here as well would
    // deadlock, as std::mutex is not recursive.
    for (const std::string& line : Calls())
      if (line.rfind(head, 0) == 0) out.push_back(line.substr(head.size(), line.size() - head.size() - 1));
    return out;
  }
  // Only the record is emptied. Answers, handlers, group sessions and held file locks stay, so a
  // test can clear after its setup and then count just the calls that follow.
  void Clear() {
    std::lock_guard<std::mutex> lock(FLock);
    FCalls.clear();
  }

  // When set, the result of ExecSessionSQL is that of the real statement and a canned answer for
  // it has no effect.
  bool RunSQL = false;

  std::string GetPrimaryGroupID(const std::string& OwnerEmail, const std::string& OwnerID) override {
    return Text("GetPrimaryGroupID", {OwnerEmail, OwnerID});
  }
  bool ExecSessionSQL(TGWSessionObject* Session, const std::string& SQL, bool CommitNow) override {
    // Flag runs first in both modes, so the statement is recorded even when it then fails on the
    // database. CommitNow is only noted as "1" or "0"; it does not change how the statement is
    // run.
    const bool canned = Flag("ExecSessionSQL", {Id(Session), SQL, CommitNow ? "1" : "0"});
    return RunSQL ? ExecGWSQL(SQL, nullptr, "") : canned;
  }
  bool BeginSessionTransaction(TGWSessionObject* Session) override {
    return Flag("BeginSessionTransaction", {Id(Session)});
  }
  bool CommitSessionTransaction(TGWSessionObject* Session) override {
    return Flag("CommitSessionTransaction", {Id(Session)});
  }
  std::string OpenFolder(const std::string& GroupSessionID, const std::string& FolderPath, int32_t Flags) override {
    const std::string answer = Text("OpenFolder", {GroupSessionID, FolderPath, std::to_string(Flags)});
    // Without an answer the folder opens in the group session passed in, so code under test
    // carries on with a usable id. An empty canned text therefore cannot play a failed open.
    return answer.empty() ? GroupSessionID : answer;
  }
  bool CloseGroup(const std::string& GroupSessionID) override { return Flag("CloseGroup", {GroupSessionID}); }
  bool MoveItems(const std::string& FolderSessionID, const std::string& ItemIDs, const std::string& DestFolder,
                 bool Move) override {
    return Flag("MoveItems", {FolderSessionID, ItemIDs, DestFolder, Move ? "1" : "0"});
  }
  bool DeleteFolderItems(const std::string& FolderSessionID, const std::string& ItemIDs, int32_t Flags,
                         const std::string& Options) override {
    return Flag("DeleteFolderItems", {FolderSessionID, ItemIDs, std::to_string(Flags), Options});
  }
  void AddDeferredAction(TGWSessionObject* Session, TDeferredActionType Type, const std::string& Param) override {
    // The call has no result, so whatever Text returns is dropped; the record is what a test can
    // check.
    Text("AddDeferredAction", {Id(Session), std::to_string(Type), Param});
  }

  // ---- folder lists and folder item filters
  // The group sessions GetGroupSession resolves: id -> (session, index).
  void ServeGroupSession(const std::string& GroupSessionID, TGWSessionObject* Session, size_t GroupIndex) {
    std::lock_guard<std::mutex> lock(FLock);
    // The session pointer is stored, not owned: the object must outlive the lookups made through
    // GetGroupSession. Serving the same id again replaces its pair.
    FGroupSessions[GroupSessionID] = {Session, GroupIndex};
  }
  bool GetGroupSession(const std::string& GroupSessionID, TGWSessionObject*& Session, size_t& GroupIndex) override {
    // The call is recorded before FLock is taken here, because Text locks it too and a nested lock
    // would deadlock. The other overrides that read a map keep the same order.
    Text("GetGroupSession", {GroupSessionID});
    std::lock_guard<std::mutex> lock(FLock);
    const auto it = FGroupSessions.find(GroupSessionID);
    // For an unknown id both output parameters keep what the caller had in them.
    if (it == FGroupSessions.end()) return false;
    Session = it->second.first;
    GroupIndex = it->second.second;
    return true;
  }
  int32_t GetGroupChatUnreadCount(TGWSessionObject* Session, const std::string& GroupID, const std::string& FolderID,
                                  const std::string& DisplayPrefix) override {
    const std::string answer = Text("GetGroupChatUnreadCount", {Id(Session), GroupID, FolderID, DisplayPrefix});
    // No answer counts as 0 unread, unlike Number, which gives -1. The answer must begin with a
    // number, since std::stoi throws on other text.
    return answer.empty() ? 0 : std::stoi(answer);
  }
  std::string GetOwnerEmail(TGWSessionObject* Session, const std::string& OwnerID) override {
    return Text("GetOwnerEmail", {Id(Session), OwnerID});
  }
  bool ShouldSync(const std::string& GroupID, const std::string& OwnerEmail) override {
    return Flag("ShouldSync", {GroupID, OwnerEmail});
  }
  std::string GetOwnerFolderList(const std::string& OwnerEmail) override {
    return Text("GetOwnerFolderList", {OwnerEmail});
  }
  // Attachment store and item locks. GetSessionObject answers from
  // Sessions (by session id).
  std::map<std::string, TGWSessionObject*> Sessions;
  std::string GetItemInfo(const std::string& GroupSessionID, const std::string& ItemID) override {
    return Text("GetItemInfo", {GroupSessionID, ItemID});
  }
  std::string AddEventInfo(const std::string& GroupSessionID, const std::string& Params, const std::string& ItemID,
                           int32_t Flags, const std::string& Extra) override {
    return Text("AddEventInfo", {GroupSessionID, Params, ItemID, std::to_string(Flags), Extra});
  }
  std::string AddContactInfo(const std::string& GroupSessionID, const std::string& Params, const std::string& ItemID,
                             const std::string& Extra) override {
    return Text("AddContactInfo", {GroupSessionID, Params, ItemID, Extra});
  }
  std::string GetGroupOwner(const std::string& GroupID, bool ReturnEmail) override {
    return Text("GetGroupOwner", {GroupID, ReturnEmail ? "1" : "0"});
  }
  TGWSessionObject* GetSessionObject(const std::string& SessionID) override {
    Text("GetSessionObject", {SessionID});
    std::lock_guard<std::mutex> lock(FLock);
    const auto it = Sessions.find(SessionID);
    // The pointer is the one the test put into Sessions, and an unknown id gives null. Tests fill
    // this public map without the lock, so it should be complete before other threads start
    // calling.
    return it == Sessions.end() ? nullptr : it->second;
  }

  // ---- files-path folders. LoginUser's password is never recorded, only
  // whether one was given.
  std::string LoginUser(const std::string& User, const std::string& Password) override {
    return Text("LoginUser", {User, Password.empty() ? "" : "*"});
  }
  bool LogoutUser(const std::string& SessionID) override { return Flag("LogoutUser", {SessionID}); }
  bool SubstituteUser(const std::string& SessionID, const std::string& OwnerEmail) override {
    return Flag("SubstituteUser", {SessionID, OwnerEmail});
  }
  std::string OpenGroup(const std::string& SessionID, const std::string& Group) override {
    return Text("OpenGroup", {SessionID, Group});
  }
  bool AddFolder(const std::string& GroupSessionID, const std::string& FolderPath, const std::string& FolderType,
                 const std::string& Params) override {
    return Flag("AddFolder", {GroupSessionID, FolderPath, FolderType, Params});
  }
  bool DeleteFolder(const std::string& GroupSessionID, const std::string& FolderPath, int32_t Flags) override {
    return Flag("DeleteFolder", {GroupSessionID, FolderPath, std::to_string(Flags)});
  }
  std::string GetFolderList(const std::string& GroupSessionID, const std::string& TypeFilter,
                            int32_t Flags) override {
    return Text("GetFolderList", {GroupSessionID, TypeFilter, std::to_string(Flags)});
  }
  // Filter is the second parameter here and in GetContactList, so one handler that reads p[1] can
  // serve both. The records differ in length: this one ends with the flags, as in "f1|filter|||0",
  // where GetContactList's ends as "c1|filter||".
  std::string GetEventList(const std::string& FolderSessionID, const std::string& Filter, const std::string& Fields,
                           const std::string& Extra, int32_t Flags) override {
    return Text("GetEventList", {FolderSessionID, Filter, Fields, Extra, std::to_string(Flags)});
  }

  // ---- contact photos and item revisions. GetOwnerParams answers from
  // OwnerParams (by address); GetOwnerEmails from OwnerEmails (by id).
  std::map<std::string, TOwnerParams> OwnerParams;
  std::map<std::string, std::string> OwnerEmails;
  std::string GetContactDetailList(const std::string& FolderSessionID, const std::string& Filter) override {
    return Text("GetContactDetailList", {FolderSessionID, Filter});
  }
  std::string GetAttachment(const std::string& GroupSessionID, const std::string& ItemID, const std::string& Name,
                            const std::string& Params) override {
    return Text("GetAttachment", {GroupSessionID, ItemID, Name, Params});
  }
  std::string GetContactLocations(const std::string& GroupSessionID, const std::string& ItemID,
                                  const std::string& Filter) override {
    return Text("GetContactLocations", {GroupSessionID, ItemID, Filter});
  }
  std::string GetItemAttachmentList(const std::string& GroupSessionID, const std::string& ItemID) override {
    return Text("GetItemAttachmentList", {GroupSessionID, ItemID});
  }
  bool GetOwnerParams(const std::string& OwnerEmail, TOwnerParams& Params) override {
    Text("GetOwnerParams", {OwnerEmail});
    std::lock_guard<std::mutex> lock(FLock);
    const auto it = OwnerParams.find(OwnerEmail);
    // An unknown address returns false and leaves Params untouched. The map is searched by the
    // exact text, so a different letter case is a different address.
    if (it == OwnerParams.end()) return false;
    Params = it->second;
    return true;
  }
  std::vector<std::string> GetOwnerEmails(TGWSessionObject* Session, const std::vector<std::string>& OwnerIDs) override {
    std::string ids;
    // The ids are joined by commas to make one recorded parameter: "u1" and "u2" become "u1,u2".
    // An empty id at the front adds no comma, so an empty id followed by "u2" is noted as "u2".
    for (const std::string& id : OwnerIDs) ids += (ids.empty() ? "" : ",") + id;
    Text("GetOwnerEmails", {Id(Session), ids});
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<std::string> out;
    for (const std::string& id : OwnerIDs) {
      const auto it = OwnerEmails.find(id);
      // An id without an entry still adds an empty string, which keeps the result as long as
      // OwnerIDs and in the same order, so callers can pair the two by position.
      out.push_back(it == OwnerEmails.end() ? std::string() : it->second);
    }
    return out;
  }

  // ---- document conversion
  std::string CreateTicket(const std::string& GroupSessionID, const std::string& Params) override {
    return Text("CreateTicket", {GroupSessionID, Params});
  }
  std::string GetTicketInfo(const std::string& SessionID, const std::string& Ticket) override {
    return Text("GetTicketInfo", {SessionID, Ticket});
  }
  int32_t SetItemAppLock(const std::string& GroupSessionID, const std::string& ItemID, int32_t Mask) override {
    return Number("SetItemAppLock", {GroupSessionID, ItemID, std::to_string(Mask)});
  }
  int32_t ReleaseItemAppLock(const std::string& GroupSessionID, const std::string& ItemID, int32_t Mask) override {
    return Number("ReleaseItemAppLock", {GroupSessionID, ItemID, std::to_string(Mask)});
  }
  bool DeleteItemAttachment(const std::string& GroupSessionID, const std::string& ItemID,
                            const std::string& Name) override {
    return Flag("DeleteItemAttachment", {GroupSessionID, ItemID, Name});
  }
  // ---- events to and from versit objects. IsItemOfSessionOwner and
  // TicketGrantsItem answer from canned flags; the row's item id is noted.
  std::string GetEventInfo(const std::string& SessionID, const std::string& EventID, const std::string& Fields,
                           bool Unmasked) override {
    return Text("GetEventInfo", {SessionID, EventID, Fields, Unmasked ? "1" : "0"});
  }
  // This overload is recorded under the same name as the one above, so an answer or handler for
  // "AddEventInfo" serves both. They can be told apart by their parameter count, six here and five
  // there; the fifth is RcrID here and Extra there.
  std::string AddEventInfo(const std::string& GroupSessionID, const std::string& Params, const std::string& ItemID,
                           int32_t Flags, const std::string& RcrID, const std::string& Options) override {
    return Text("AddEventInfo", {GroupSessionID, Params, ItemID, std::to_string(Flags), RcrID, Options});
  }
  std::string GetEventContacts(const std::string& SessionID, const std::string& EventID) override {
    return Text("GetEventContacts", {SessionID, EventID});
  }
  std::string GetEventRecurrence(const std::string& SessionID, const std::string& EventID) override {
    return Text("GetEventRecurrence", {SessionID, EventID});
  }
  std::string GetEventReminders(const std::string& SessionID, const std::string& EventID) override {
    return Text("GetEventReminders", {SessionID, EventID});
  }
  std::string GetEventExceptions(const std::string& SessionID, const std::string& RcrID) override {
    return Text("GetEventExceptions", {SessionID, RcrID});
  }
  std::string GetItemAttributes(const std::string& SessionID, const std::string& ItemID) override {
    return Text("GetItemAttributes", {SessionID, ItemID});
  }
  std::string AddEventContact(const std::string& SessionID, const std::string& EventID,
                              const std::string& Params) override {
    return Text("AddEventContact", {SessionID, EventID, Params});
  }
  std::string AddEventReminder(const std::string& SessionID, const std::string& EventID,
                               const std::string& Params) override {
    return Text("AddEventReminder", {SessionID, EventID, Params});
  }
  std::string AddEventRecurrence(const std::string& SessionID, const std::string& EventID,
                                 const std::string& Params) override {
    return Text("AddEventRecurrence", {SessionID, EventID, Params});
  }
  std::string AddEventException(const std::string& SessionID, const std::string& RcrID,
                                const std::string& Params) override {
    return Text("AddEventException", {SessionID, RcrID, Params});
  }
  std::string AddItemAttribute(const std::string& SessionID, const std::string& ItemID, const std::string& Data,
                               const std::string& Params) override {
    return Text("AddItemAttribute", {SessionID, ItemID, Data, Params});
  }
  bool DeleteEventContact(const std::string& SessionID, const std::string& EventID,
                          const std::string& RowID) override {
    return Flag("DeleteEventContact", {SessionID, EventID, RowID});
  }
  bool DeleteEventReminder(const std::string& SessionID, const std::string& EventID,
                           const std::string& RowID) override {
    return Flag("DeleteEventReminder", {SessionID, EventID, RowID});
  }
  bool DeleteEventRecurrence(const std::string& SessionID, const std::string& EventID) override {
    return Flag("DeleteEventRecurrence", {SessionID, EventID});
  }
  bool DeleteItemAttribute(const std::string& SessionID, const std::string& ItemID, const std::string& AtrID,
                           const std::string& AtrType) override {
    return Flag("DeleteItemAttribute", {SessionID, ItemID, AtrID, AtrType});
  }
  bool SetItemTags(const std::string& SessionID, const std::string& ItemID, const std::string& Tags,
                   const std::string& Options) override {
    return Flag("SetItemTags", {SessionID, ItemID, Tags, Options});
  }
  // The trailing underscore keeps the parameter from hiding the member function Text, which the
  // body calls.
  std::string FindNoteID(const std::string& Text_, const std::string& SessionID) override {
    return Text("FindNoteID", {Text_, SessionID});
  }
  // The two unnamed parameters are left out of the record, so calls that differ only in them leave
  // the same line.
  bool IsItemOfSessionOwner(TGWSessionObject* Session, size_t GroupIndex, const std::string&,
                            const THeaderIndexList&) override {
    return Flag("IsItemOfSessionOwner", {Id(Session), std::to_string(GroupIndex)});
  }
  std::string GetFolderInfo(const std::string& SessionID) override { return Text("GetFolderInfo", {SessionID}); }
  bool TicketGrantsItem(TGWSessionObject* Session, size_t GroupIndex, const std::string& ItemID) override {
    return Flag("TicketGrantsItem", {Id(Session), std::to_string(GroupIndex), ItemID});
  }
  TDateTime NextOccurrence(const std::string& GroupSessionID, const std::string& ItemID) override {
    const std::string answer = Text("NextOccurrence", {GroupSessionID, ItemID});
    // The answer is read as a decimal number, so a canned "45000.5" keeps its fraction. Without an
    // answer the result is 0.
    return answer.empty() ? 0 : std::stod(answer);
  }
  bool RollbackSessionTransaction(TGWSessionObject* Session) override {
    return Flag("RollbackSessionTransaction", {Id(Session)});
  }

  // ---- versit parameters and attachment access. GetWebDAVURL builds the
  // web client's form under WebDAVBase; the file lock is one per path for
  // the whole recorder, at most one per session.
  std::string WebDAVBase = "http://127.0.0.1/";
  std::string GetContactList(const std::string& FolderSessionID, const std::string& Filter,
                             const std::string& Fields, const std::string& Extra) override {
    return Text("GetContactList", {FolderSessionID, Filter, Fields, Extra});
  }
  std::string GetWebDAVURL(const std::string& Email, const std::string& FolderPath, const std::string& ItemID,
                           const std::string& Name, bool AttachmentForm) override {
    const std::string canned = Text("GetWebDAVURL", {Email, FolderPath, ItemID, Name, AttachmentForm ? "1" : "0"});
    if (!canned.empty()) return canned;
    std::string folder = FolderPath;
    // Folder paths may come with backslashes, and the URL needs slashes: Cal\Work becomes
    // Cal/Work. Nothing else in the parts is changed or escaped.
    for (char& c : folder)
      if (c == '\\') c = '/';
    // With Email E, folder Cal\Work and item 7, a call with no name and no attachment form gives
    // webdav/E/Cal/Work/7 under the base. A name or AttachmentForm leads to the attachments forms
    // below.
    if (Name.empty() && !AttachmentForm) return WebDAVBase + "webdav/" + Email + "/" + folder + "/" + ItemID;
    // An empty folder path stops at the account's attachment root; ItemID and Name are then left
    // out of the URL, even when given.
    if (FolderPath.empty()) return WebDAVBase + "webdav/attachments/" + Email + "/";
    return WebDAVBase + "webdav/attachments/" + Email + "/" + folder + "/" + ItemID + "/" + Name;
  }
  std::string GetItemsVersit(const std::string& GroupSessionID, const std::string& ItemIDs,
                             const std::string& Options) override {
    return Text("GetItemsVersit", {GroupSessionID, ItemIDs, Options});
  }
  bool FileAccessLock(TGWSessionObject* Session, const std::string& Path, uint32_t TimeoutMs) override {
    const std::string canned = Text("FileAccessLock", {Id(Session), Path, std::to_string(TimeoutMs)});
    // A canned or served answer returns before the lock table is touched, so a "1" from there is
    // not shown by HeldFileLock and does not block other sessions.
    if (!canned.empty()) return canned == "1";  // a test's canned answer decides
    std::lock_guard<std::mutex> lock(FLock);
    // A session that holds a lock is refused another, even on the same path, and gets LastError
    // 19. Say s1 holds /a: s1 asking for /b fails here, while s2 asking for /a fails in the scan
    // below with its LastError unchanged. Once s1 unlocks, s2 can have /a.
    if (FFileLocks.count(Id(Session))) {
      if (Session) Session->LastError = 19;
      return false;
    }
    // The table is keyed by session, so finding a path's holder means looking through the values.
    // Paths are compared as exact text. A refusal comes at once: TimeoutMs is recorded but never
    // waited for.
    for (const auto& held : FFileLocks)
      if (held.second == Path) return false;
    FFileLocks[Id(Session)] = Path;
    return true;
  }
  void FileAccessUnLock(TGWSessionObject* Session) override {
    Text("FileAccessUnLock", {Id(Session)});
    std::lock_guard<std::mutex> lock(FLock);
    // Erasing a missing key does nothing, so unlocking without a held lock is harmless and only
    // leaves its record.
    FFileLocks.erase(Id(Session));
  }
  std::string GetContactInfo(const std::string& GroupSessionID, const std::string& ItemID) override {
    return Text("GetContactInfo", {GroupSessionID, ItemID});
  }
  std::string AddContactLocation(const std::string& GroupSessionID, const std::string& ItemID,
                                 const std::string& Params) override {
    return Text("AddContactLocation", {GroupSessionID, ItemID, Params});
  }
  bool DeleteContactLocation(const std::string& GroupSessionID, const std::string& ItemID,
                             const std::string& LocationID) override {
    return Flag("DeleteContactLocation", {GroupSessionID, ItemID, LocationID});
  }
  std::string GetFreeBusyURL(const std::string& Email) override { return Text("GetFreeBusyURL", {Email}); }
  // The path the session's file lock holds; empty when none.
  std::string HeldFileLock(const TGWSessionObject& Session) const {
    std::lock_guard<std::mutex> lock(FLock);
    const auto it = FFileLocks.find(Session.SessionID);
    return it == FFileLocks.end() ? std::string() : it->second;
  }

private:
  // Session id to locked path. The map key limits a session to one lock; the scan in
  // FileAccessLock limits a path to one session. A null session has the empty id, so null sessions
  // share one entry.
  std::map<std::string, std::string> FFileLocks;
  std::map<std::string, std::pair<TGWSessionObject*, size_t>> FGroupSessions;

  // A number answer; -1 (the API's failure) without one.
  int32_t Number(const std::string& Call, std::initializer_list<std::string> Params) {
    const std::string answer = Text(Call, Params);
    // As with the other numeric answers, the text must start with a number that fits, or std::stoi
    // throws into the code under test.
    return answer.empty() ? -1 : std::stoi(answer);
  }

  // A null session is recorded as an empty parameter, so the later parameters keep their places in
  // the line.
  static std::string Id(const TGWSessionObject* Session) { return Session ? Session->SessionID : std::string(); }
  std::string Text(const std::string& Call, std::initializer_list<std::string> Params) {
    std::string line = Call + "(";
    bool first = true;
    for (const std::string& p : Params) {
      // A flag marks the first parameter, since an empty one adds no text to tell it by. The
      // parameters "g1", "" and "0" of OpenFolder give "OpenFolder(g1||0)". A "|" inside a
      // parameter is not escaped.
      if (!first) line += "|";
      line += p;
      first = false;
    }
    line += ")";
    THandler handler;
    {
      std::lock_guard<std::mutex> lock(FLock);
      // The call is noted before it is answered, so calls a handler makes through the recorder
      // come after the one that triggered them, and a call whose handler throws is still on
      // record.
      FCalls.push_back(line);
      const auto served = FHandlers.find(Call);
      if (served == FHandlers.end()) {
        const auto it = FAnswers.find(Call);
        return it == FAnswers.end() ? std::string() : it->second;
      }
      // The handler is copied out so that it can run after the lock is released. It may then call
      // the recorder again, or even replace itself with Serve, without a deadlock or a dangling
      // function.
      handler = served->second;
    }
    return handler(std::vector<std::string>(Params));
  }
  // Only the exact text "1" is True; "true", "0" and a missing answer are all False.
  bool Flag(const std::string& Call, std::initializer_list<std::string> Params) { return Text(Call, Params) == "1"; }

  // Not owned: it must still exist when the destructor puts it back.
  IGroupwareAPI* FPrevious = nullptr;
  // Mutable because const readers such as Calls and HeldFileLock lock it too.
  mutable std::mutex FLock;
  std::map<std::string, std::string> FAnswers;
  std::map<std::string, THandler> FHandlers;
  std::vector<std::string> FCalls;
};

// Makes Session anna@example.org's session "s1" with one folder group session
// "g1" of GroupID over Folder, its attachments under AttachmentPath; gives the
// group session for the caller's further fields.
inline TGroupSession& OneFolderGroupSession(TGWSessionObject& Session, const std::string& GroupID,
                                            const std::string& Folder, const std::string& AttachmentPath) {
  // The ids are fixed, so two sessions made here are both "s1". A test that needs them apart, for
  // file locks for example, must give one of them another SessionID.
  Session.SessionID = "s1";
  Session.Email = "anna@example.org";
  // Further group sessions are dropped, but an existing first one stays in place and keeps the
  // fields that are not set below.
  Session.GroupSessions.resize(1);
  TGroupSession& g = Session.GroupSessions[0];
  g.GroupSessionID = "g1";
  g.GroupID = GroupID;
  g.GroupType = gtFolder;
  g.GroupFolder = Folder;
  g.GroupAttachmentPath = AttachmentPath;
  // The reference points into the GroupSessions vector, so it is valid only until that vector
  // grows or is replaced.
  return g;
}

}  // namespace gs::test
