/*
 * Holds the process-wide reminder list and answers look-ups about phone codes, group titles,
 * groupware access and default folders. The list exists between InitializeCalendarCoreServices and
 * FinalizeCalendarCoreServices, and changes to its entries here are made under its own lock. The
 * other functions keep no state: the phone and folder look-ups turn fixed keys into codes through
 * the calendar definitions, then compare those codes with the input.
 */
#include "groupware/records/CalendarCoreServices.h"

#include <memory>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/TypesUnit.h"
#include "accounts/AccountUnitAccess.h"
#include "accounts/AccountUnitLookup.h"
#include "db/StructureUnit.h"
#include "groupware/records/CalendarCore.h"

namespace gs {

namespace {

constexpr const char* kOtherPhoneColumn = "LctPhnOther";
// The phone keys that have a column of their own, in the order they are
// tried; every other code, the other phone's included, is the other phone.
constexpr struct {
  // Key is looked up in the calendar definitions; the value found there, not the key itself, is
  // compared with a phone code.
  const char* Key;
  const char* Column;
} kPhoneColumns[] = {
    {"PHONEHOME1", "LctPhnHome1"},       {"PHONEHOME2", "LctPhnHome2"},
    {"PHONEASSISTANT", "LctPhnAssistant"}, {"PHONEWORK1", "LctPhnWork1"},
    {"PHONEWORK2", "LctPhnWork2"},       {"PHONEFAXHOME", "LctPhnFaxHome"},
    {"PHONEFAXWORK", "LctPhnFaxWork"},   {"PHONECALLBACK", "LctPhnCallback"},
    {"PHONECOMPANY", "LctPhnCompany"},   {"PHONECAR", "LctPhnCar"},
    {"PHONEISDN", "LctPhnISDN"},         {"PHONEMOBILE", "LctPhnMobile"},
    {"PHONEOTHERFAX", "LctPhnOtherFax"}, {"PHONEPAGER", "LctPhnPager"},
    {"PHONEPRIMARY", "LctPhnPrimary"},   {"PHONERADIO", "LctPhnRadio"},
    {"PHONETELEX", "LctPhnTelex"},       {"PHONEHEARING", "LctPhnHearing"},
};

constexpr const char* kFolderIdColumn = "fdr_id";
constexpr const char* kFolderTypeColumn = "fdrtype";
constexpr const char* kFolderDefaultColumn = "fdr_default";
constexpr const char* kDefaultMark = "1";

// Each folder kind's class key and the folder name that stands in for a
// missing default.
constexpr struct {
  const char* ClassKey;
  const char* Name;
} kFolderKinds[] = {
    {"EVENTCLASSEVENT", "Events"}, {"CONTACTCLASSCONTACT", "Contacts"}, {"EVENTCLASSTASK", "Tasks"},
    {"EVENTCLASSNOTE", "Notes"},   {"EVENTCLASSJOURNAL", "Journal"},     {"EVENTCLASSFILE", "Files"},
};
// FindDefaultFolders uses one index for this table and for its result, so the rows must stand in
// the order of TDefaultFolderKind. The assertion checks the number of rows, not their order.
static_assert(std::size(kFolderKinds) == dfkFiles + 1);

TLockedObjectCollection* gReminders = nullptr;

// Bytes outside a to z pass unchanged, so multi-byte UTF-8 characters stay whole.
std::string UpperCaseAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

// Dereferences without a null check: call it only between initialization and finalization.
TLockedObjectCollection& ReminderList() { return *gReminders; }

bool UpdateOrRemoveReminders(bool Update, const std::string& ItemID, const std::string& GroupID,
                             const std::string& NewEmail, const std::string& Folder) {
  TLockedObjectCollection& reminders = ReminderList();
  reminders.Lock();
  bool changed = false;
  // Only a removal without filters empties the list in one go. An update without filters takes the
  // loop, where every reminder matches and gets NewEmail.
  if (!Update && ItemID.empty() && GroupID.empty() && Folder.empty()) {
    reminders.ClearAndFree();
    changed = true;
  } else {
    TObjectCollection& list = reminders.List();
    // Runs from the end so that a removal doesn't shift entries still to be visited: with three
    // entries, taking out index 2 leaves 1 and 0 in place.
    for (int32_t i = list.GetCount() - 1; i >= 0; --i) {
      auto* reminder = static_cast<TReminderObject*>(list.GetObject(i));
      if ((!ItemID.empty() && reminder->EVN_ID != ItemID) || (!GroupID.empty() && reminder->GRP_ID != GroupID) ||
          (!Folder.empty() && reminder->EvnFolder != Folder))
        continue;
      if (Update) {
        reminder->Email = NewEmail;
      } else {
        list.DeleteIndex(i);
        delete reminder;
      }
      // Set for each match, even when the reminder already had this address.
      changed = true;
    }
  }
  reminders.Unlock();
  return changed;
}

std::string PhoneFieldName(const std::string& PhoneCode) {
  // Only the caller's code is folded; the definitions' values are compared as they stand.
  const std::string code = UpperCaseAscii(PhoneCode);
  const auto defs = CalendarDefinitions();
  for (const auto& phone : kPhoneColumns)
    if (defs->Value(phone.Key) == code) return phone.Column;
  return kOtherPhoneColumn;
}

std::string PrefixedGroupTitle(const std::string& Name) { return OwnerPrefix() + Name; }

bool IsGroupwareAllowed(const std::string& Address) {
  TUserSetting account;
  std::string domain;
  // A false result from the look-up can mean "no account" or "look-up failed". The error count
  // tells them apart: unchanged means no account, and access is granted.
  const uint32_t errorsBefore = AccountLookupErrors();
  if (!GetAccountSetting(Address, account, true, &domain)) return AccountLookupErrors() == errorsBefore;
  if (account.Get(TUserSetting::Attribute) != aaUser) return true;
  return CheckServiceAccess(&account, domain, catGW, nullptr);
}

std::string FindDefaultFolderID(const std::vector<std::string>& Rows, const THeaderIndexList& Index,
                                const std::string& FolderType) {
  for (const std::string& row : Rows)
    if (GetResultField(row, kFolderTypeColumn, Index) == FolderType &&
        GetResultField(row, kFolderDefaultColumn, Index) == kDefaultMark)
      return GetResultField(row, kFolderIdColumn, Index);
  return std::string();
}

TDefaultFolders FindDefaultFolders(const std::string& FolderList) {
  std::string text = FolderList;
  THeaderIndexList index;
  ParseResultHeader(text, index, false);
  TAnsiStringArray rows;
  SplitToArray(text, '\n', rows, true);
  // Empty lines, such as one after a final line break, would otherwise count as rows.
  std::erase(rows, std::string());

  const auto defs = CalendarDefinitions();
  TDefaultFolders result;
  for (size_t kind = 0; kind < result.size(); ++kind) {
    const std::string& classCode = defs->Value(kFolderKinds[kind].ClassKey);
    // With two marked folders neither is trusted as the default: if "Events" and "Work" are both
    // marked, the answer is "Events" by name, with IsDefault false.
    int marked = 0;
    std::string markedID, namedID, topLevelID;
    bool haveTopLevel = false;
    for (const std::string& row : rows) {
      if (GetResultField(row, kFolderTypeColumn, index) != classCode) continue;
      const std::string id = GetResultField(row, kFolderIdColumn, index);
      if (GetResultField(row, kFolderDefaultColumn, index) == kDefaultMark) {
        ++marked;
        markedID = id;
      }
      if (id == kFolderKinds[kind].Name) namedID = id;
      // A backslash separates folder levels, so an ID without one is top-level; the first in row
      // order is kept.
      if (!haveTopLevel && id.find('\\') == std::string::npos) {
        haveTopLevel = true;
        topLevelID = id;
      }
    }
    // A kind without any folder ends with an empty ID and IsDefault false.
    if (marked == 1) result[kind] = {markedID, true};
    else result[kind] = {!namedID.empty() ? namedID : topLevelID, false};
  }
  return result;
}

void InitializeCalendarCoreServices() { gReminders = new TLockedObjectCollection(); }

void FinalizeCalendarCoreServices() {
  // Lets finalization run without initialization, or twice.
  if (!gReminders) return;
  gReminders->ClearAndFree();
  delete gReminders;
  gReminders = nullptr;
}

}  // namespace gs
