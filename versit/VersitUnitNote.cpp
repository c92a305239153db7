// Part of unit VersitUnit: the vNote object.
#include "Components/Lib/Numbers.h"
#include "versit/VersitUnitNote.h"

namespace gs {

namespace {

constexpr char kNoteObject[] = "VNOTE";
constexpr char kVersion11[] = "1.1";
constexpr char kVersion10[] = "1.0";
constexpr char kAltDescName[] = "X-ALT-DESC";
constexpr char kDocumentName[] = "X-DOCUMENT";
constexpr char kBodyName[] = "BODY";

}  // namespace

TvNote::TvNote() {
  Data.DefaultFormatVersion = kVersion11;
  TvNote::ClearVersit(false);
}

void TvNote::ClearVersit(bool DataOnly) {
  TXVersitParser::ClearVersit(DataOnly);
  // GetVersit(true) depends on this return: it empties the property list while the fields GetItems
  // rebuilds it from stay filled.
  if (DataOnly) return;
  Summary.clear();
  AltDesc.clear();
  Body.clear();
  Categories.clear();
  UID.clear();
  ServerUID.clear();
  Document = false;
  Class_ = vcPublic;
  Created = Modified = DTStamp = 0;
}

bool TvNote::SetVersit(const std::string& Obj, bool Embedded, bool SetPlain) {
  // Parsing has to come first, since the lookups below read the property list it fills. They run
  // even when it returns false.
  const bool result = TXVersitParser::SetVersit(Obj, Embedded, SetPlain);
  Summary = GetItemValue(kVersitSummaryName);
  Body = GetItemValue(kBodyName);
  AltDesc = TakeHTMLText(kAltDescName);
  Categories = GetItemValue(kVersitCategoriesName);
  UID = GetItemValue(kVersitUIDName);
  ServerUID = TakeMappedValue(kVersitServerUIDName);
  bool found = false;
  // The second argument is the table's last index, hence the - 1. A text that matches no word
  // gives index 0, as found is not consulted.
  Class_ = static_cast<TVersitClass>(IndexOfText(
      VersitClassTexts, static_cast<int32_t>(std::size(VersitClassTexts)) - 1, GetItemValue(kVersitClassName), found));
  Document = AnsiToInt(TakeMappedValue(kDocumentName)) == 1;
  // No time zone is passed, so a time with Z is converted to local and one without is kept as
  // written. A bare date such as 20240305 comes back negative, the all-day mark.
  DTStamp = VersitToDateTime(GetItemValue(kVersitDTStampName), vkDateTime);
  Created = VersitToDateTime(GetItemValue(kVersitCreatedName), vkDateTime);
  Modified = VersitToDateTime(GetItemValue(kVersitLastModifiedName), vkDateTime);

  Attachments.clear();
  std::vector<PVersitItem> attachments;
  FindItems(kVersitAttachName, attachments);
  for (const PVersitItem a : attachments) {
    // A negative limit counts as 0 and reads no attachments; cast directly, -1 would become a huge
    // size_t and lift the limit.
    if (Attachments.size() >= static_cast<size_t>(std::max(Limits.MaxEntries, 0))) break;
    Attachments.push_back(VersitToAttachment(*a));
  }
  return result;
}

std::string TvNote::GetVersit(bool Recreate) {
  if (Recreate) ClearVersit(true);
  GetItems();
  return TXVersitParser::GetVersit(Recreate);
}

void TvNote::GetItems() {
  Data.ObjectType = kNoteObject;
  if (Data.Version.empty()) Data.Version = Data.Format == vf7bit ? kVersion10 : kVersion11;
  Data.ProdID.clear();
  AddItem(kVersitSummaryName, Summary, veNone);
  AddItem(kBodyName, Body, veNone);
  AddHTMLText(kAltDescName, AltDesc);
  // A list such as " , " adds no property.
  CategoriesToVersit(Categories, *this);
  AddItem(kVersitUIDName, UID, veNone);
  AddItem(kVersitServerUIDName, ServerUID, veNone);
  // Class_ indexes the table directly, so it must stay within it.
  AddItem(kVersitClassName, std::string(VersitClassTexts[Class_]), veNone);
  if (Document) AddItem(kDocumentName, "1", veNone);
  // For these dates 0 adds no property, and a negative value is written as a bare date with
  // VALUE=DATE.
  DateTimeToVersit(Created, vkDateTime, tfUTC, nullptr, kVersitCreatedName, this);
  DateTimeToVersit(Modified, vkDateTime, tfUTC, nullptr, kVersitLastModifiedName, this);
  // This changes the field itself: after one write, a later change to Modified no longer moves
  // DTStamp.
  if (DTStamp == 0) DTStamp = Modified;
  DateTimeToVersit(DTStamp, vkDateTime, tfUTC, nullptr, kVersitDTStampName, this);
  for (const TvAttachment& a : Attachments) AttachmentToVersit(*this, a);
}

}  // namespace gs
