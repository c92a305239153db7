// A small meeting service for the meeting tests: a conference store in
// memory, meeting items made from "type", "organizer", "summary" and
// "eventid", ids ending in "@here" for this server, and a recorder of every
// store action and remote request. Served while the object lives.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "groupware/sessions/GWSessionEntries.h"
#include "mime/MimeUnitText.h"

namespace gs::test {

// The fields of a meeting, both as kept in the store and as carried by an item. Viewer stays empty
// until an item is asked to assure one.
struct TStoredMeeting {
  std::string Organizer, Owner, Summary, EventID, Viewer;
};

// The service calls are static functions without a context argument, so they find their recorder
// through Current(). That allows one living recorder at a time: a second would take over the
// pointer and leave it null when it goes.
class TMeetingStoreRecorder {
public:
  // The server part of a local meeting's id.
  static constexpr const char* kHere = "here";

  // Current() is set before the calls are installed, and the destructor goes the other way round,
  // so an installed call finds a recorder.
  TMeetingStoreRecorder() {
    Current() = this;
    FPrevious = SetGWMeetingCalls(&kCalls);
  }
  ~TMeetingStoreRecorder() {
    SetGWMeetingCalls(FPrevious);
    Current() = nullptr;
  }
  // A copy's destructor would take the calls down while the first object still serves.
  TMeetingStoreRecorder(const TMeetingStoreRecorder&) = delete;
  TMeetingStoreRecorder& operator=(const TMeetingStoreRecorder&) = delete;

  // Keyed by the id without its server part. Tests may fill or inspect it directly.
  std::map<std::string, TStoredMeeting> Store;
  // Store actions and remote requests, as "add:id", "get:id", "remote:host|data".
  std::vector<std::string> Calls;
  // The store refuses every write.
  bool FailWrites = false;
  std::string RemoteAnswer = "id=5&remote=1";

private:
  // An item works on its own copy of the meeting. Changes to it reach Store when the item is
  // passed to Conference with an add or update.
  class TItem final : public TGWMeetingItem {
  public:
    std::string FID;
    TStoredMeeting M;

    std::string ID() const override { return FID; }
    // Gives out an id but stores nothing. One organizer address is refused with 135 so that tests
    // can reach the failure path.
    bool CreateMeeting(const std::string&, int32_t& ErrorCode) override {
      if (M.Organizer == "refused@example.com") {
        ErrorCode = 135;
        return false;
      }
      // The counter starts at zero in each recorder, so the ids are predictable: 100000001, then
      // 100000002.
      FID = std::to_string(100000001 + Current()->FNext++);
      return true;
    }
    // Takes over nothing but the summary. The cast relies on NewItem being a TItem, as the items
    // made by Import and Conference are.
    bool ModifyMeeting(const std::string& Account, const TGWMeetingItem& NewItem, int32_t& ErrorCode) override {
      if (!IsOrganizer(Account)) {
        ErrorCode = 113;
        return false;
      }
      M.Summary = static_cast<const TItem&>(NewItem).M.Summary;
      return true;
    }
    bool DeleteMeeting(const std::string&, int32_t&) override { return true; }
    bool IsOrganizer(const std::string& Account) const override { return Account == M.Organizer; }
    void SetOwnerEmail(const std::string& Email) override { M.Owner = Email; }
    // Asks for a save the first time. A second call on the same item, or on one loaded after that
    // save, finds the viewer and reports false.
    void AssureHtmlViewer(bool& SaveRequired) override {
      SaveRequired = M.Viewer.empty();
      M.Viewer = "v";
    }
    std::string ExportAsParams(const std::string& Account) const override {
      return "id=" + FID + "@" + kHere + "&account=" + URLEncode(Account) + "&organizer=" + URLEncode(M.Organizer) +
             "&information_body=" + URLEncode("Join " + FID);
    }
    // The argument "down" yields error 130 and leaves the outputs untouched. The "&" in
    // Participants would split a parameter list if a caller passed it on without encoding.
    int32_t GetMeetingExtendedInfo(const std::string& Argument, std::string& Participants, bool& Recording,
                                   std::string& MuteStatus) override {
      if (Argument == "down") return 130;
      Participants = "a&b";
      Recording = true;
      MuteStatus = "m";
      return 0;
    }
  };

  static TMeetingStoreRecorder*& Current() {
    static TMeetingStoreRecorder* current = nullptr;
    return current;
  }
  // "5@here" gives id "5" and no remote host, "5@other" gives "5" and "other", and a plain "5"
  // stays as it is. The host is copied out before the id is cut.
  static void SplitId(std::string& ID, std::string& Remote) {
    const size_t at = ID.find('@');
    Remote = at == std::string::npos ? std::string() : ID.substr(at + 1);
    if (Remote == kHere) Remote.clear();
    if (at != std::string::npos) ID.resize(at);
  }
  // Without a type there is no meeting, hence null. The type itself is not kept, and the id stays
  // empty until CreateMeeting.
  static std::unique_ptr<TGWMeetingItem> Import(const std::string& Params) {
    if (URLParamValue("type", Params, '&', false, std::string(), false).empty()) return nullptr;
    auto item = std::make_unique<TItem>();
    item->M.Organizer = URLParamValue("organizer", Params, '&', false, std::string(), false);
    item->M.Summary = URLParamValue("summary", Params, '&', false, std::string(), false);
    item->M.EventID = URLParamValue("eventid", Params, '&', false, std::string(), false);
    return item;
  }
  // The call is recorded before anything is checked, so refused and failed actions show up in
  // Calls too. The names are indexed by Action and must keep the order of that enum. Item may be
  // null for a get that just asks whether the meeting exists.
  static bool Conference(const std::string& ID, TGWMeetingAction Action, std::unique_ptr<TGWMeetingItem>* Item,
                         const TGWMeetingItem* NewItem) {
    TMeetingStoreRecorder& self = *Current();
    static const char* const kNames[] = {"add", "update", "delete", "get"};
    self.Calls.push_back(std::string(kNames[Action]) + ":" + ID);
    const auto it = self.Store.find(ID);
    if (Action == gmaGet) {
      if (it == self.Store.end()) return false;
      auto item = std::make_unique<TItem>();
      item->FID = ID;
      item->M = it->second;
      if (Item) *Item = std::move(item);
      return true;
    }
    // FailWrites does not affect a get, which has returned by now. Update and delete need a stored
    // id, while an add under an existing id replaces that meeting.
    if (self.FailWrites || (Action != gmaAdd && it == self.Store.end())) return false;
    if (Action == gmaDelete)
      self.Store.erase(it);
    else
      self.Store[ID] = static_cast<const TItem*>(NewItem)->M;
    return true;
  }
  // Reports success whatever the host or data; a test steers the outcome through RemoteAnswer.
  static std::string Remote(const std::string& Data, const std::string& Host, int32_t& ErrorCode) {
    Current()->Calls.push_back("remote:" + Host + "|" + Data);
    ErrorCode = 0;
    return Current()->RemoteAnswer;
  }

  static constexpr TGWMeetingCalls kCalls{
      .SplitId = SplitId, .ImportFromParams = Import, .ConferenceXML = Conference, .SendRemoteData = Remote};

  const TGWMeetingCalls* FPrevious = nullptr;
  int32_t FNext = 0;
};

}  // namespace gs::test
