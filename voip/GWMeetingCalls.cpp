/*
 * Presents the meeting items of the VoIP side to the groupware through a table of functions. Items
 * going out are wrapped in TServedMeeting, which owns the real item and forwards to it; items
 * coming back are cast to that wrapper and unwrapped. InitializeGWMeetingCalls has to run before
 * the groupware can reach the table, and FinalizeGWMeetingCalls takes it away again.
 */
#include "voip/GWMeetingCalls.h"

#include <memory>
#include <string>

#include "groupware/sessions/GWSessionEntries.h"
#include "voip/MeetingAPI.h"

namespace gs {

namespace {

// How long another server may take to describe its meeting (ms).
constexpr int32_t kRemoteMeetingTimeout = 10000;

// A meeting item handed to the groupware.
class TServedMeeting final : public TGWMeetingItem {
public:
  // Takes ownership. Item must not be null, because the methods use FItem unchecked; Serve turns a
  // null item away before it gets here.
  explicit TServedMeeting(std::unique_ptr<TMeetingItem> Item) : FItem(std::move(Item)) {}

  const TMeetingItem& Item() const { return *FItem; }

  std::string ID() const override { return FItem->ID; }
  bool CreateMeeting(const std::string& Account, int32_t& ErrorCode) override {
    return FItem->CreateMeeting(Account, ErrorCode);
  }
  bool ModifyMeeting(const std::string& Account, const TGWMeetingItem& NewItem, int32_t& ErrorCode) override {
    // The cast is unchecked: NewItem has to be a TServedMeeting, as another implementation of the
    // interface would be read as the wrong type.
    return FItem->ModifyMeeting(Account, static_cast<const TServedMeeting&>(NewItem).Item(), ErrorCode);
  }
  bool DeleteMeeting(const std::string& Account, int32_t& ErrorCode) override {
    return FItem->DeleteMeeting(Account, ErrorCode);
  }
  bool IsOrganizer(const std::string& Account) const override { return FItem->IsOrganizer(Account); }
  void SetOwnerEmail(const std::string& Email) override { FItem->SetOwnerEmail(Email); }
  void AssureHtmlViewer(bool& SaveRequired) override { FItem->AssureHtmlViewer(SaveRequired); }
  std::string ExportAsParams(const std::string& Account) const override {
    return FItem->ExportAsParams(Account, false);
  }
  int32_t GetMeetingExtendedInfo(const std::string& Argument, std::string& Participants, bool& Recording,
                                 std::string& MuteStatus) override {
    std::string recording;
    const int32_t code = FItem->GetMeetingExtendedInfo(Argument, Participants, recording, MuteStatus);
    // The item reports recording as text: empty and "0" become false, any other text becomes true.
    // The flag is set whatever code is returned.
    Recording = !recording.empty() && recording != "0";
    return code;
  }

private:
  std::unique_ptr<TMeetingItem> FItem;
};

// Null stays null instead of becoming an empty wrapper, so callers can test the result for "no
// meeting".
std::unique_ptr<TGWMeetingItem> Serve(std::unique_ptr<TMeetingItem> Item) {
  if (!Item) return nullptr;
  return std::make_unique<TServedMeeting>(std::move(Item));
}

std::unique_ptr<TGWMeetingItem> ServedImport(const std::string& Params) {
  return Serve(TMeetingItem::ImportFromParams(Params));
}

bool ServedConferenceXML(const std::string& ID, TGWMeetingAction Action, std::unique_ptr<TGWMeetingItem>* Item,
                         const TGWMeetingItem* NewItem) {
  // Only items made here reach the store.
  const TMeetingItem* newItem = NewItem ? &static_cast<const TServedMeeting*>(NewItem)->Item() : nullptr;
  std::unique_ptr<TMeetingItem> read;
  // An action other than add, update or delete is carried out as a read.
  const TXMLAction action = Action == gmaAdd      ? xaAdd
                            : Action == gmaUpdate ? xaUpdate
                            : Action == gmaDelete ? xaDelete
                                                  : xaGet;
  // The store is asked to return an item only when the caller gave a place for it.
  const bool done = TMeetingRequest::ConferenceXML(ID, action, Item ? &read : nullptr, newItem);
  // The caller's pointer is replaced even when the call failed; it becomes null when nothing was
  // read.
  if (Item) *Item = Serve(std::move(read));
  return done;
}

std::string ServedRemoteData(const std::string& Data, const std::string& Host, int32_t& ErrorCode) {
  return TMeetingRequest::SendRemoteData(Data, Host, ErrorCode, kRemoteMeetingTimeout);
}

constexpr TGWMeetingCalls kMeetingCalls{
    .SplitId = &TMeetingItem::SplitId,
    .ImportFromParams = ServedImport,
    .ConferenceXML = ServedConferenceXML,
    .SendRemoteData = ServedRemoteData,
};

}  // namespace

// Only the address is handed over; the table is a constant that lives as long as the program.
void InitializeGWMeetingCalls() { SetGWMeetingCalls(&kMeetingCalls); }
void FinalizeGWMeetingCalls() { SetGWMeetingCalls(nullptr); }

}  // namespace gs
