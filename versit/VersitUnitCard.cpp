// Part of unit VersitUnit: the vCard object, read into fields and rebuilt
// from them.
#include <initializer_list>

#include "Components/Lib/Base64.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "crypto/MD5.h"
#include "versit/VersitUnitCard.h"

namespace gs {

namespace {

constexpr char kCardObject[] = "VCARD";
constexpr char kVersion4[] = "4.0";
constexpr char kVersion3[] = "3.0";
constexpr char kVersion21[] = "2.1";
constexpr char kRelatedNames[] = "RELATED;SOURCE;NAME;DDAY;BIRTH;DEATH;LANG;CALURI;TZ";
constexpr char kKindName[] = "KIND";
constexpr char kXKindName[] = "X-KIND";
constexpr char kMemberName[] = "MEMBER";
constexpr char kXMemberName[] = "X-MEMBER";
constexpr char kAltNoteName[] = "X-ALT-NOTE";
constexpr char kAssistantName[] = "X-MS-ASSISTANT";
constexpr char kManagerName[] = "X-MS-MANAGER";
constexpr char kSpouseName[] = "X-MS-SPOUSE";
constexpr char kSexName[] = "SEX";
constexpr char kGenderName[] = "X-WAB-GENDER";
constexpr char kCardPictureName[] = "X-MS-CARDPICTURE";
constexpr char kPhotoName[] = "PHOTO";
constexpr char kLogoName[] = "LOGO";
constexpr char kDefaultPictureType[] = "image/jpeg";
constexpr char kDataPrefix[] = "data:";
constexpr char kBase64Marker[] = ";base64";

bool AtLeast4(const TvCard& card) { return VersionAtLeast(card.Data.Version, kVersion4, false, false); }

template <size_t N>
constexpr int32_t High(const std::string_view (&)[N]) {
  return static_cast<int32_t>(N) - 1;
}

// Every parameter's value (or its name when it has none, as the bare 2.1
// words), cut at ",", matched against the word list ignoring case.
template <size_t N>
void ReadTypes(const TVersitItem& item, std::array<bool, N>& types, const std::string_view (&words)[N]) {
  TAnsiStringArray tokens;
  for (const TVersitAttribute& a : item.Attributes) {
    SplitToArray(TVersitParser::AttributeTypeText(a), ',', tokens, true);
    for (const std::string& token : tokens) {
      bool found = false;
      const int32_t i = IndexOfText(words, High(words), token, found);
      if (found) types[static_cast<size_t>(i)] = true;
    }
  }
}

// vf8bit: one TYPE parameter listing the words (not quoted); vf7bit: one
// bare parameter per word.
template <size_t N>
void AddTypes(TvCard& card, TVersitItem& item, const std::array<bool, N>& types,
              const std::string_view (&words)[N]) {
  std::string list;
  for (size_t i = 0; i < N; ++i) {
    if (!types[i] || words[i].empty()) continue;
    if (card.Data.Format == vf7bit) {
      card.AddAttribute(item, std::string(words[i]), std::string());
      continue;
    }
    if (!list.empty()) list += ',';
    list += words[i];
  }
  if (!list.empty()) card.AddAttribute(item, kVersitTypeParam, list, vePlain);
}

// The properties of a name in document order, at most MaxEntries of them.
std::vector<PVersitItem> Entries(TvCard& card, const std::string& name) {
  std::vector<PVersitItem> items;
  card.FindItems(name, items);
  if (items.size() > static_cast<size_t>(std::max(card.Limits.MaxEntries, 0)))
    items.resize(static_cast<size_t>(std::max(card.Limits.MaxEntries, 0)));
  return items;
}

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameTextAscii(std::string_view(text).substr(0, prefix.size()), prefix);
}

// The picture rule. A value the parser decoded from Base64 is the picture;
// a data: URI carries its Base64 after the comma (and its type before it); a
// value holding ":" otherwise is a reference (Base64 has no ":"), which the
// picture fields cannot hold: False, and the caller lets it pass through
// unchanged. Anything else is Base64 text. Base64 that would decode to more
// than MaxBinarySize bytes is not decoded.
bool ReadPicture(TvCard& card, const char* name, TvCardPicture& picture) {
  PVersitItem item = nullptr;
  const std::string value = card.GetItemValue(name, false, &item);
  TvCardPicture read;
  if (item && !value.empty()) {
    std::string uriType;
    if (item->Encoding == veBase64) {
      read.Data = value;
    } else {
      std::string_view base64 = value;
      if (StartsWithNoCase(value, kDataPrefix)) {
        const size_t comma = value.find(',');
        const std::string header = value.substr(0, comma == std::string::npos ? value.size() : comma);
        if (comma == std::string::npos || LowerCaseAscii(header).find(kBase64Marker) == std::string::npos)
          return false;
        uriType = header.substr(sizeof(kDataPrefix) - 1, header.find(';') - (sizeof(kDataPrefix) - 1));
        base64.remove_prefix(comma + 1);
      } else if (value.find(':') != std::string::npos) {
        return false;
      }
      if (VersitBase64Size(base64) <= card.Limits.MaxBinarySize) read.Data = Base64DecodeStr(std::string(base64));
    }
    read.Type_ = TVersitParser::GetAttributeValue(*item, kVersitTypeParam);
    if (read.Type_.empty()) read.Type_ = uriType.empty() ? std::string(kDefaultPictureType) : uriType;
  }
  picture = std::move(read);
  return true;
}

// Keeps a picture given by reference as it came: the property goes to the
// pass-through list with its parameters.
void PassThrough(TvCard& card, const char* name) {
  PVersitItem item = nullptr;
  const std::string value = card.GetItemValue(name, false, &item);
  if (!item) return;
  card.X.push_back(TVersitAttribute{name, value, {}, {}, veNone});
  const std::string hash = MD5String(value, true);
  for (const TVersitAttribute& a : item->Attributes) card.AddXAttribute(a.Name, a.Value, name, hash);
}

void ReadPictureOrPass(TvCard& card, const char* name, TvCardPicture& picture) {
  if (!ReadPicture(card, name, picture)) PassThrough(card, name);
}

template <size_t N>
int32_t WordIndex(const std::string_view (&words)[N], const std::string& text) {
  bool found = false;
  return IndexOfText(words, High(words), text, found);
}

}  // namespace

TvCard::TvCard() {
  SplitToArray(kRelatedNames, ';', X_Related, true);
  Data.DefaultFormatVersion = kVersion3;
  TvCard::ClearVersit(false);
}

void TvCard::ClearVersit(bool DataOnly) {
  TXVersitParser::ClearVersit(DataOnly);
  if (DataOnly) return;
  UID.clear();
  ServerUID.clear();
  Class_ = vcPublic;
  Kind = vkIndividual;
  Sex = 0;
  FN.clear();
  Mailer.clear();
  Geo.clear();
  Note.clear();
  AltNote.clear();
  FBURL.clear();
  Key.clear();
  URL.clear();
  AssistantName.clear();
  ManagerName.clear();
  SpouseName.clear();
  NickName.clear();
  OfficeLocation.clear();
  SortString.clear();
  Created = Modified = DTStamp = 0;
  Name = TvCardName();
  BDay = Anniversary = 0;
  Org = TvCardOrg();
  Photo = TvCardPicture();
  Address.clear();
  Phone.clear();
  Email.clear();
  IM.clear();
  Attachments.clear();
}

void TvCard::SetVersionKeys() {
  const bool v4 = AtLeast4(*this);
  _VKind = v4 ? kKindName : kXKindName;
  _VMember = v4 ? kMemberName : kXMemberName;
}

bool TvCard::SetVersit(const std::string& Obj, bool Embedded, bool) {
  const bool result = TXVersitParser::SetVersit(Obj, Embedded, true);
  SetVersionKeys();
  const bool v4 = AtLeast4(*this);

  Categories = GetItemValue("CATEGORIES");
  FN = GetItemValue("FN");
  PVersitItem item = nullptr;
  const std::string rawName = GetItemValue("N", true, &item);
  Name = item ? VersitToName(rawName, *item, *this) : TvCardName();
  Mailer = GetItemValue("MAILER");
  Geo = GetItemValue("GEO");
  SortString = GetItemValue("SORT-STRING");
  Note = GetItemValue("NOTE");
  AltNote = TakeHTMLText(kAltNoteName);
  Key = GetItemValue("KEY");

  URL.clear();
  for (const PVersitItem u : Entries(*this, "URL")) {
    TvCardURL& entry = URL.emplace_back();
    entry.URL = u->Value;
    if (v4) {
      ReadTypes(*u, entry.Types, VersitURLTypes);
    } else if (URL.size() <= 2) {
      entry.Types[URL.size()] = true;  // the first is the home page, the second the work one
    }
  }
  FBURL = GetItemValue("FBURL");
  UID = GetItemValue("UID");

  struct TMapped {
    const char* Name;
    std::string* Field;
  } const mapped[] = {{kVersitServerUIDName, &ServerUID},
                      {kAssistantName, &AssistantName},
                      {kManagerName, &ManagerName},
                      {kSpouseName, &SpouseName}};
  for (const TMapped& m : mapped) *m.Field = TakeMappedValue(m.Name);
  NickName = GetItemValue("NICKNAME");
  OfficeLocation = GetItemValue("OFFICE");

  const std::string sex = GetItemValue(kSexName, false, &item);
  if (item) {
    Sex = static_cast<uint32_t>(AnsiToInt(sex));
  } else {
    const int32_t gender = AnsiToInt(GetItemValue(kGenderName, false, &item));
    Sex = !item || gender == 0 ? 0 : gender == 1 ? 2 : 1;
  }
  DeleteX(kGenderName, true);

  Class_ = static_cast<TVersitClass>(WordIndex(VersitClassTexts, GetItemValue("CLASS")));
  Kind = static_cast<TVersitKind>(WordIndex(VersitKindTexts, GetItemValue(_VKind, false, &item)));
  if (item && _VKind == kXKindName) DeleteX(kXKindName, true);

  ReadPictureOrPass(*this, kPhotoName, Photo);
  if (FindItem(kCardPictureName)) {
    TvCardPicture picture;
    if (ReadPicture(*this, kCardPictureName, picture)) {
      Photo = std::move(picture);
      DeleteX(kCardPictureName, true);
    }
  }

  BDay = VersitToDateTime(GetItemValue("BDAY"), vkDate);
  Anniversary = VersitToDateTime(GetItemValue("ANNIVERSARY"), vkDate);
  DTStamp = VersitToDateTime(GetItemValue("DTSTAMP"), vkDateTime);
  Created = VersitToDateTime(GetItemValue("CREATED"), vkDateTime);
  Modified = VersitToDateTime(GetItemValue("REV"), vkDateTime);
  if (Modified == 0) Modified = VersitToDateTime(GetItemValue("LAST-MODIFIED"), vkDateTime);

  Org.Title = GetItemValue("TITLE");
  Org.Role = GetItemValue("ROLE");
  ReadPictureOrPass(*this, kLogoName, Org.Logo);
  const std::string rawOrg = GetItemValue("ORG", true, &item);
  Org.OrgName = item ? GetStructuredField(rawOrg, 0, *item) : std::string();
  Org.OrgUnit = item ? GetStructuredField(rawOrg, 1, *item) : std::string();
  Org.OrgOtherUnit = item ? GetStructuredField(rawOrg, 2, *item) : std::string();

  Email.clear();
  for (const PVersitItem e : Entries(*this, Kind == vkGroup ? _VMember : std::string("EMAIL"))) {
    TvCardEmail& entry = Email.emplace_back();
    entry.Email = RemoveMailtoPrefix(e->Value);
    entry.Name = GetAttributeValue(*e, kVersitCNParam);
    if (e->Attributes.empty())
      entry.Types[0] = true;  // INTERNET
    else
      ReadTypes(*e, entry.Types, VersitEmailTypes);
  }
  if (_VMember == kXMemberName) DeleteX(kXMemberName, true);

  IM.clear();
  for (const PVersitItem i : Entries(*this, "IMPP")) {
    TvCardIM& entry = IM.emplace_back();
    entry.IM = i->Value;
    ReadTypes(*i, entry.Types, VersitIMTypes);
  }
  Phone.clear();
  for (const PVersitItem t : Entries(*this, "TEL")) {
    TvCardPhone& entry = Phone.emplace_back();
    entry.Phone = t->Value;
    ReadTypes(*t, entry.Types, VersitPhoneTypes);
  }

  // The n-th LABEL belongs to the n-th ADR.
  Address.clear();
  const std::vector<PVersitItem> labels = Entries(*this, "LABEL");
  for (const PVersitItem a : Entries(*this, "ADR")) {
    TvCardAddress& entry = Address.emplace_back();
    std::string* parts[] = {&entry.PostOffice, &entry.Extended,   &entry.Street, &entry.Locality,
                            &entry.Region,     &entry.PostalCode, &entry.Country};
    for (size_t i = 0; i < std::size(parts); ++i)
      *parts[i] = GetStructuredField(a->Plain, static_cast<int32_t>(i), *a);
    ReadTypes(*a, entry.Types, VersitAddressTypes);
    if (Address.size() <= labels.size()) entry.Label_ = labels[Address.size() - 1]->Value;
  }

  Attachments.clear();
  for (const PVersitItem a : Entries(*this, "ATTACH")) Attachments.push_back(VersitToAttachment(*a));
  return result;
}

std::string TvCard::GetVersit(bool Recreate) {
  if (Recreate) ClearVersit(true);
  GetItems();
  return TXVersitParser::GetVersit(Recreate);
}

namespace {

// Parts escaped for the card's format and joined with ";", written as they
// are, with the character-set parameters the parts need.
PVersitItem AddStructured(TvCard& card, const char* name, std::initializer_list<const std::string*> parts) {
  std::string text, plain;
  bool first = true;
  for (const std::string* part : parts) {
    if (!first) text += ';';
    first = false;
    text += EscapeVersitText(*part, card.Data.Format);
    plain += *part;
  }
  const PVersitItem item = card.AddItem(name, text, vePlain);
  if (item) card.CheckFormatAttributes(*item, plain);
  return item;
}

void AddPicture(TvCard& card, const char* name, const TvCardPicture& picture) {
  if (const PVersitItem item = card.AddItem(name, picture.Data, veBase64))
    card.AddAttribute(*item, kVersitTypeParam, picture.Type_);
}

}  // namespace

void TvCard::GetItems() {
  Data.ObjectType = kCardObject;
  if (Data.Version.empty()) Data.Version = Data.Format == vf7bit ? kVersion21 : kVersion4;
  Data.ProdID.clear();
  SetVersionKeys();
  const bool v4 = AtLeast4(*this);

  if (Kind != vkIndividual) AddItem(_VKind, std::string(VersitKindTexts[Kind]), veNone);
  CategoriesToVersit(Categories, *this);
  AddItem("FN", FN, veNone);
  NameToVersit(Name, *this);
  AddItem("MAILER", Mailer, veNone);
  AddItem("GEO", Geo, veNone);
  AddItem("SORT-STRING", SortString, veNone);
  AddItem("KEY", Key, veBase64);
  AddItem("NOTE", Note, veNone);
  AddHTMLText(kAltNoteName, AltNote);
  AddItem("FBURL", FBURL, veNone);
  AddItem("UID", UID, veNone);
  AddItem(kVersitServerUIDName, ServerUID, veNone);
  if (Class_ != vcPublic) AddItem("CLASS", std::string(VersitClassTexts[Class_]), veNone);
  AddItem(kAssistantName, AssistantName, veNone);
  AddItem(kManagerName, ManagerName, veNone);
  AddItem(kSpouseName, SpouseName, veNone);
  AddItem("NICKNAME", NickName, veNone);
  AddItem("OFFICE", OfficeLocation, veNone);
  if (Sex != 0) {
    if (v4) AddItem(kSexName, std::to_string(Sex), veNone);
    AddItem(kGenderName, Sex == 1 ? "2" : "1", veNone);
  }
  AddPicture(*this, kPhotoName, Photo);

  DateTimeToVersit(BDay, vkDate, tfUTC, nullptr, "BDAY", this);
  DateTimeToVersit(Anniversary, vkDate, tfUTC, nullptr, "ANNIVERSARY", this);
  DateTimeToVersit(Created, vkDateTime, tfUTC, nullptr, "CREATED", this);
  DateTimeToVersit(Modified, vkDateTime, tfUTC, nullptr, "REV", this);
  if (DTStamp == 0) DTStamp = Modified;
  DateTimeToVersit(DTStamp, vkDateTime, tfUTC, nullptr, "DTSTAMP", this);

  AddItem("TITLE", Org.Title, veNone);
  AddItem("ROLE", Org.Role, veNone);
  AddPicture(*this, kLogoName, Org.Logo);
  if (!Org.OrgName.empty() || !Org.OrgUnit.empty())
    AddStructured(*this, "ORG", {&Org.OrgName, &Org.OrgUnit, &Org.OrgOtherUnit});

  for (const TvCardAddress& a : Address) {
    if (a.Street.empty() && a.Locality.empty() && a.Region.empty() && a.PostalCode.empty() && a.Country.empty())
      continue;
    const PVersitItem adr = AddStructured(
        *this, "ADR", {&a.PostOffice, &a.Extended, &a.Street, &a.Locality, &a.Region, &a.PostalCode, &a.Country});
    AddTypes(*this, *adr, a.Types, VersitAddressTypes);
    if (const PVersitItem label = AddItem("LABEL", a.Label_, veNone)) AddTypes(*this, *label, a.Types, VersitAddressTypes);
  }
  for (const TvCardURL& u : URL) {
    const PVersitItem item = AddItem("URL", u.URL, veNone);
    if (item && v4) AddTypes(*this, *item, u.Types, VersitURLTypes);
  }
  for (const TvCardPhone& p : Phone)
    if (const PVersitItem item = AddItem("TEL", p.Phone, veNone)) AddTypes(*this, *item, p.Types, VersitPhoneTypes);
  for (const TvCardEmail& e : Email) {
    if (Kind == vkGroup) {
      const PVersitItem item = AddItem(_VMember, kVersitMailtoPrefix + e.Email, veNone);
      if (!e.Name.empty()) AddAttribute(*item, kVersitCNParam, e.Name);
    } else if (const PVersitItem item = AddItem("EMAIL", e.Email, veNone)) {
      AddTypes(*this, *item, e.Types, VersitEmailTypes);
    }
  }
  for (const TvCardIM& i : IM)
    if (const PVersitItem item = AddItem("IMPP", i.IM, veNone)) AddTypes(*this, *item, i.Types, VersitIMTypes);
  for (const TvAttachment& a : Attachments) AttachmentToVersit(*this, a);
}

}  // namespace gs
