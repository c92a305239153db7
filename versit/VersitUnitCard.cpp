// Part of unit VersitUnit: the vCard object, read into fields and rebuilt
// from them.
#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string_view>

#include "Components/Lib/Base64.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringItems.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "crypto/MD5.h"
#include "versit/VersitNameIndex.h"
#include "versit/VersitUnitCard.h"

namespace gs {

namespace {

constexpr char kCardObject[] = "VCARD";
constexpr char kVersion4[] = "4.0";
constexpr char kVersion3[] = "3.0";
constexpr char kVersion21[] = "2.1";
constexpr char kRelatedNames[] = "RELATED;SOURCE;NAME;DDAY;BIRTH;DEATH;LANG;CALURI;TZ";
constexpr char kDefaultPictureType[] = "image/jpeg";
constexpr char kDataPrefix[] = "data:";
constexpr char kBase64Marker[] = ";base64";
constexpr char kExtensionPrefix[] = "X-";

// The properties the card maps, by name; kCardNames holds the names in the
// same order, sorted for the lookup.
// clang-format off
enum TCardName : uint8_t {
  cnADR, cnANNIVERSARY, cnATTACH, cnBDAY, cnCATEGORIES, cnCLASS, cnCREATED, cnDTSTAMP, cnEMAIL, cnFBURL, cnFN,
  cnGEO, cnIMPP, cnKEY, cnKIND, cnLABEL, cnLAST_MODIFIED, cnLOGO, cnMAILER, cnMEMBER, cnN, cnNICKNAME, cnNOTE,
  cnOFFICE, cnORG, cnPHOTO, cnREV, cnROLE, cnSEX, cnSORT_STRING, cnTEL, cnTITLE, cnUID, cnURL, cnX_ALT_NOTE,
  cnX_KIND, cnX_MEMBER, cnX_MS_ASSISTANT, cnX_MS_CARDPICTURE, cnX_MS_MANAGER, cnX_MS_SPOUSE, cnX_SERVER_UID,
  cnX_WAB_GENDER, kCardNameCount
};
constexpr std::string_view kCardNames[] = {
    "ADR", "ANNIVERSARY", kVersitAttachName, "BDAY", kVersitCategoriesName, kVersitClassName, kVersitCreatedName,
    kVersitDTStampName, "EMAIL", "FBURL", "FN", "GEO", "IMPP", "KEY", "KIND", "LABEL", kVersitLastModifiedName,
    "LOGO", "MAILER", "MEMBER", "N", "NICKNAME", "NOTE", "OFFICE", "ORG", "PHOTO", "REV", "ROLE", "SEX",
    "SORT-STRING", "TEL", "TITLE", kVersitUIDName, "URL", "X-ALT-NOTE", "X-KIND", "X-MEMBER", "X-MS-ASSISTANT",
    "X-MS-CARDPICTURE", "X-MS-MANAGER", "X-MS-SPOUSE", kVersitServerUIDName, "X-WAB-GENDER"};
// clang-format on
static_assert(std::size(kCardNames) == kCardNameCount);
static_assert(std::is_sorted(std::begin(kCardNames), std::end(kCardNames)));
static_assert(kCardNames[cnN] == "N" && kCardNames[cnTEL] == "TEL" && kCardNames[cnUID] == kVersitUIDName &&
              kCardNames[cnX_SERVER_UID] == kVersitServerUIDName && kCardNames[cnX_WAB_GENDER] == "X-WAB-GENDER");

// The names as strings, made once: a property added or a name looked up
// takes one without a string built for the call.
const std::string& CardName(TCardName n) {
  static const auto names = [] {
    std::array<std::string, kCardNameCount> all;
    for (size_t i = 0; i < kCardNameCount; ++i) all[i] = std::string(kCardNames[i]);
    return all;
  }();
  return names[n];
}

// The names whose every property the card reads, in document order.
constexpr bool IsListName(TCardName n) {
  return n == cnADR || n == cnATTACH || n == cnEMAIL || n == cnIMPP || n == cnLABEL || n == cnMEMBER || n == cnTEL ||
         n == cnURL || n == cnX_MEMBER;
}

// The mapped properties of a parsed card, found in one pass.
using TCardIndex = TVersitNameIndex<kCardNameCount>;

TCardIndex IndexCard(TvCard& card) {
  static const TVersitNameBuckets<kCardNameCount> buckets(kCardNames);
  return IndexVersitNames(card, kCardNames, buckets,
                          [](size_t n) { return IsListName(static_cast<TCardName>(n)); });
}

// The text fields that take their property's value as it is, read in a
// loop over these tables rather than copy by copy, which kept the reading
// code several times larger; the taken ones are also cleared from the
// pass-through list, so that they are written once, from their fields.
struct TCardTextField {
  TCardName Name;
  std::string TvCard::*Field;
};
const TCardTextField kPlainFields[] = {
    {cnCATEGORIES, &TvCard::Categories}, {cnFN, &TvCard::FN},           {cnMAILER, &TvCard::Mailer},
    {cnGEO, &TvCard::Geo},               {cnSORT_STRING, &TvCard::SortString}, {cnNOTE, &TvCard::Note},
    {cnKEY, &TvCard::Key},               {cnFBURL, &TvCard::FBURL},     {cnUID, &TvCard::UID},
    {cnNICKNAME, &TvCard::NickName},     {cnOFFICE, &TvCard::OfficeLocation}};
const TCardTextField kTakenFields[] = {{cnX_SERVER_UID, &TvCard::ServerUID},
                                       {cnX_MS_ASSISTANT, &TvCard::AssistantName},
                                       {cnX_MS_MANAGER, &TvCard::ManagerName},
                                       {cnX_MS_SPOUSE, &TvCard::SpouseName}};

template <size_t N>
constexpr int32_t High(const std::string_view (&)[N]) {
  return static_cast<int32_t>(N) - 1;
}

// Bare 2.1 words that say how the value is written, not what it is.
bool IsEncodingWord(std::string_view word) {
  for (std::string_view w : {"QUOTED-PRINTABLE", "BASE64", "B", "8BIT", "7BIT"})
    if (SameTextAscii(w, word)) return true;
  return false;
}

// Every parameter's value (or its name when it has none, as the bare 2.1
// words), cut at ",", matched against the word list ignoring case. The
// words of a TYPE parameter or a bare word that the list has no place for
// (EMAIL TYPE=work, TEL TYPE=text) are given back, joined by ",", so that
// the card can keep them.
template <size_t N>
std::string ReadTypes(const TVersitItem& item, std::array<bool, N>& types, const std::string_view (&words)[N]) {
  std::string unknown;
  for (const TVersitAttribute& a : item.Attributes) {
    // (A bare extension word is remembered by the layer below already.)
    const bool typeWords = a.Value.empty() ? !IsEncodingWord(a.Name) && !a.Name.starts_with(kExtensionPrefix)
                                           : SameTextAscii(a.Name, kVersitTypeParam);
    ForEachTrimmedItem(a.Value.empty() ? a.Name : a.Value, ',', [&](std::string_view token) {
      // Lengths first: most words are told apart without a call.
      const auto word = std::find_if(std::begin(words), std::end(words), [&](std::string_view w) {
        return w.size() == token.size() && SameTextAscii(w, token);
      });
      if (word != std::end(words)) {
        types[static_cast<size_t>(word - std::begin(words))] = true;
      } else if (typeWords && !token.empty()) {
        if (!unknown.empty()) unknown += ',';
        unknown += token;
      }
    });
  }
  return unknown;
}

// vf8bit: one TYPE parameter listing the words (not quoted); vf7bit: one
// bare parameter per word.
template <size_t N>
void AddTypes(TvCard& card, TVersitItem& item, const std::array<bool, N>& types, const std::string_view (&words)[N]) {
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
  // What AddAttribute does for a new parameter, with the list moved in.
  if (list.empty()) return;
  TVersitAttribute& type = AppendVersitEntry(item.Attributes);
  type.Name = kVersitTypeParam;
  type.Value = std::move(list);
  type.Encoding = vePlain;
}

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameTextAscii(std::string_view(text).substr(0, prefix.size()), prefix);
}

// The picture rule. A value the parser decoded from Base64 is the picture;
// a data: URI carries its Base64 after the comma (and its type before it); a
// value holding ":" otherwise is a reference (Base64 has no ":"), which the
// picture fields cannot hold: False, and the caller lets it pass through
// unchanged. Anything else is Base64 text. No picture is kept beyond
// MaxBinarySize bytes, and Base64 that would decode to more is not decoded.
bool ReadPicture(const TvCard& card, const TVersitItem* item, TvCardPicture& picture) {
  TvCardPicture read;
  if (item && !item->Value.empty()) {
    const std::string& value = item->Value;
    std::string uriType;
    if (item->Encoding == veBase64) {
      // Decoded by the parser within the limit; a nested block that the
      // parser handed to an empty property is not a picture of that size.
      if (value.size() <= card.Limits.MaxBinarySize) read.Data = value;
    } else {
      std::string_view base64 = value;
      if (StartsWithNoCase(value, kDataPrefix)) {
        const size_t comma = value.find(',');
        const std::string header = value.substr(0, comma == std::string::npos ? value.size() : comma);
        if (comma == std::string::npos || LowerCaseAscii(header).find(kBase64Marker) == std::string::npos) return false;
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
void PassThrough(TvCard& card, const TVersitItem& item) {
  card.X.push_back(TVersitAttribute{item.Name, item.Value, {}, {}, veNone});
  const std::string hash = MD5String(item.Value, true);
  for (const TVersitAttribute& a : item.Attributes) card.AddXAttribute(a.Name, a.Value, item.Name, hash);
}

void ReadPictureOrPass(TvCard& card, const TVersitItem* item, TvCardPicture& picture) {
  if (!ReadPicture(card, item, picture)) PassThrough(card, *item);
}

// A date the field cannot hold (a 4.0 birthday without a year, --0203)
// keeps its property as it came; one it holds is read into the field.
TDateTime ReadDateOrPass(TvCard& card, const TVersitItem* item) {
  if (!item || item->Value.empty()) return 0;
  const TDateTime date = VersitToDateTime(item->Value, vkDate);
  if (date == 0) PassThrough(card, *item);
  return date;
}

// Type words of item that its list has no place for go with the value the
// card writes for it, so that they are written back with it.
void KeepTypeWords(TvCard& card, const TVersitItem& item, const std::string& words, const std::string& written) {
  if (!words.empty()) card.AddXAttribute(kVersitTypeParam, words, item.Name, MD5String(written, true));
}

// What the layer below remembered of a property (its group, its extension
// parameters) follows the value the card writes for it where the two differ
// (an address read as "mailto:Ann@X" is written "ann@x").
void FollowWrittenValue(TvCard& card, const TVersitItem& item, const std::string& written) {
  if (written == item.Value) return;
  const bool remembered = TVersitParser::ItemKeyView(item.Name).size() != item.Name.size() ||
                          std::any_of(item.Attributes.begin(), item.Attributes.end(),
                                      [](const TVersitAttribute& a) { return a.Name.starts_with(kExtensionPrefix); });
  if (remembered) card.AttributesChangeHash(item.Name, MD5String(item.Value, true), MD5String(written, true));
}

template <size_t N>
int32_t WordIndex(const std::string_view (&words)[N], const std::string& text) {
  bool found = false;
  return IndexOfText(words, High(words), text, found);
}

}  // namespace

TvCard::TvCard() {
  // Every card starts with the same list: split once, shared after.
  static const std::vector<std::string> related = [] {
    std::vector<std::string> names;
    SplitToArray(kRelatedNames, ';', names, true);
    return names;
  }();
  X_Related.Share(related);
  Data.DefaultFormatVersion = kVersion3;
  // The fields start as ClearVersit(false) leaves them (their initializers),
  // and the parser layers cleared themselves: nothing to clear again.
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
  const bool v4 = VersionAtLeast(Data.Version, kVersion4, false, false);
  _VKind = CardName(v4 ? cnKIND : cnX_KIND);
  _VMember = CardName(v4 ? cnMEMBER : cnX_MEMBER);
}

bool TvCard::SetVersit(const std::string& Obj, bool Embedded, bool) {
  const bool result = TXVersitParser::SetVersit(Obj, Embedded, true);
  SetVersionKeys();
  const bool v4 = _VKind == kCardNames[cnKIND];
  const TCardIndex ix = IndexCard(*this);
  // Mapped extension properties are taken from the pass-through list, so
  // they are written once, from their fields.
  auto take = [&](TCardName n) -> const std::string& {
    if (ix.Last[n]) DeleteX(CardName(n), true);
    return ix.Value(n);
  };

  for (const TCardTextField& f : kPlainFields) this->*f.Field = ix.Value(f.Name);
  for (const TCardTextField& f : kTakenFields) this->*f.Field = take(f.Name);
  const PVersitItem n = ix.Last[cnN];
  Name = n ? VersitToName(n->Plain, *n, *this) : TvCardName();
  const PVersitItem altNote = ix.Last[cnX_ALT_NOTE];
  AltNote = altNote && IsHTMLText(*altNote) ? altNote->Value : std::string();
  take(cnX_ALT_NOTE);

  URL.clear();
  URL.reserve(ix.All[cnURL].size());
  for (const PVersitItem u : ix.All[cnURL]) {
    TvCardURL& entry = AppendVersitEntry(URL);
    entry.URL = u->Value;
    if (v4) {
      KeepTypeWords(*this, *u, ReadTypes(*u, entry.Types, VersitURLTypes), entry.URL);
    } else if (URL.size() <= 2) {
      entry.Types[URL.size()] = true;  // the first is the home page, the second the work one
    }
  }

  if (ix.Last[cnSEX]) {
    Sex = static_cast<uint32_t>(AnsiToInt(ix.Value(cnSEX)));
  } else {
    const int32_t gender = AnsiToInt(ix.Value(cnX_WAB_GENDER));
    Sex = !ix.Last[cnX_WAB_GENDER] || gender == 0 ? 0 : gender == 1 ? 2 : 1;
  }
  if (!X.empty()) DeleteX(CardName(cnX_WAB_GENDER), true);  // nothing to take from an empty list

  Class_ = static_cast<TVersitClass>(WordIndex(VersitClassTexts, ix.Value(cnCLASS)));
  Kind = static_cast<TVersitKind>(WordIndex(VersitKindTexts, v4 ? ix.Value(cnKIND) : take(cnX_KIND)));

  ReadPictureOrPass(*this, ix.Last[cnPHOTO], Photo);
  TvCardPicture picture;
  if (ix.Last[cnX_MS_CARDPICTURE] && ReadPicture(*this, ix.Last[cnX_MS_CARDPICTURE], picture)) {
    Photo = std::move(picture);
    take(cnX_MS_CARDPICTURE);
  }

  BDay = ReadDateOrPass(*this, ix.Last[cnBDAY]);
  Anniversary = ReadDateOrPass(*this, ix.Last[cnANNIVERSARY]);
  DTStamp = VersitToDateTime(ix.Value(cnDTSTAMP), vkDateTime);
  Created = VersitToDateTime(ix.Value(cnCREATED), vkDateTime);
  Modified = VersitToDateTime(ix.Value(cnREV), vkDateTime);
  if (Modified == 0) Modified = VersitToDateTime(ix.Value(cnLAST_MODIFIED), vkDateTime);

  Org.Title = ix.Value(cnTITLE);
  Org.Role = ix.Value(cnROLE);
  ReadPictureOrPass(*this, ix.Last[cnLOGO], Org.Logo);
  const PVersitItem org = ix.Last[cnORG];
  std::string* const orgParts[] = {&Org.OrgName, &Org.OrgUnit, &Org.OrgOtherUnit};
  if (org) {
    GetStructuredFields(org->Plain, *org, orgParts, std::size(orgParts));
  } else {
    for (std::string* part : orgParts) part->clear();
  }

  Email.clear();
  const TCardName member = v4 ? cnMEMBER : cnX_MEMBER;
  Email.reserve(ix.All[Kind == vkGroup ? member : cnEMAIL].size());
  for (const PVersitItem e : ix.All[Kind == vkGroup ? member : cnEMAIL]) {
    TvCardEmail& entry = AppendVersitEntry(Email);
    entry.Email = RemoveMailtoPrefix(e->Value);
    entry.Name = GetAttributeValue(*e, kVersitCNParam);
    if (Kind != vkGroup) FollowWrittenValue(*this, *e, entry.Email);
    if (e->Attributes.empty())
      entry.Types[0] = true;  // INTERNET
    else if (Kind == vkGroup)
      ReadTypes(*e, entry.Types, VersitEmailTypes);
    else
      KeepTypeWords(*this, *e, ReadTypes(*e, entry.Types, VersitEmailTypes), entry.Email);
  }
  if (!v4 && !X.empty()) DeleteX(CardName(cnX_MEMBER), true);

  IM.clear();
  for (const PVersitItem i : ix.All[cnIMPP]) {
    TvCardIM& entry = AppendVersitEntry(IM);
    entry.IM = i->Value;
    KeepTypeWords(*this, *i, ReadTypes(*i, entry.Types, VersitIMTypes), entry.IM);
  }
  Phone.clear();
  Phone.reserve(ix.All[cnTEL].size());
  for (const PVersitItem t : ix.All[cnTEL]) {
    TvCardPhone& entry = AppendVersitEntry(Phone);
    entry.Phone = t->Value;
    KeepTypeWords(*this, *t, ReadTypes(*t, entry.Types, VersitPhoneTypes), entry.Phone);
  }

  // The n-th LABEL belongs to the n-th ADR.
  Address.clear();
  Address.reserve(ix.All[cnADR].size());
  const std::span<const PVersitItem> labels = ix.All[cnLABEL];
  for (const PVersitItem a : ix.All[cnADR]) {
    TvCardAddress& entry = AppendVersitEntry(Address);
    std::string* const parts[] = {&entry.PostOffice, &entry.Extended,   &entry.Street, &entry.Locality,
                                  &entry.Region,     &entry.PostalCode, &entry.Country};
    GetStructuredFields(a->Plain, *a, parts, std::size(parts));
    ReadTypes(*a, entry.Types, VersitAddressTypes);
    if (Address.size() <= labels.size()) entry.Label_ = labels[Address.size() - 1]->Value;
  }

  Attachments.clear();
  for (const PVersitItem a : ix.All[cnATTACH]) Attachments.push_back(VersitToAttachment(*a));
  return result;
}

std::string TvCard::GetVersit(bool Recreate) {
  if (Recreate) ClearVersit(true);
  GetItems();
  return TXVersitParser::GetVersit(Recreate);
}

namespace {

// A text property; nothing (and no name made) for an empty value, which
// AddItem would not add.
void AddText(TvCard& card, TCardName name, const std::string& value) {
  if (!value.empty()) card.AddItem(CardName(name), value, veNone);
}

void AddPicture(TvCard& card, TCardName name, const TvCardPicture& picture) {
  if (picture.Data.empty()) return;  // AddItem would add nothing
  if (const PVersitItem item = card.AddItem(CardName(name), picture.Data, veBase64))
    card.AddAttribute(*item, kVersitTypeParam, picture.Type_);
}

}  // namespace

void TvCard::GetItems() {
  Data.ObjectType = kCardObject;
  if (Data.Version.empty()) Data.Version = Data.Format == vf7bit ? kVersion21 : kVersion4;
  Data.ProdID.clear();
  SetVersionKeys();
  const bool v4 = _VKind == kCardNames[cnKIND];

  if (Kind != vkIndividual) AddItem(_VKind, std::string(VersitKindTexts[Kind]), veNone);
  CategoriesToVersit(Categories, *this);
  AddText(*this, cnFN, FN);
  NameToVersit(Name, *this);
  AddText(*this, cnMAILER, Mailer);
  AddText(*this, cnGEO, Geo);
  AddText(*this, cnSORT_STRING, SortString);
  if (!Key.empty()) AddItem(CardName(cnKEY), Key, veBase64);
  AddText(*this, cnNOTE, Note);
  if (!AltNote.empty()) AddHTMLText(CardName(cnX_ALT_NOTE), AltNote);
  AddText(*this, cnFBURL, FBURL);
  AddText(*this, cnUID, UID);
  if (!ServerUID.empty()) AddItem(kVersitServerUIDName, ServerUID, veNone);
  if (Class_ != vcPublic) AddItem(CardName(cnCLASS), std::string(VersitClassTexts[Class_]), veNone);
  AddText(*this, cnX_MS_ASSISTANT, AssistantName);
  AddText(*this, cnX_MS_MANAGER, ManagerName);
  AddText(*this, cnX_MS_SPOUSE, SpouseName);
  AddText(*this, cnNICKNAME, NickName);
  AddText(*this, cnOFFICE, OfficeLocation);
  if (Sex != 0) {
    if (v4) AddItem(CardName(cnSEX), std::to_string(Sex), veNone);
    AddItem(CardName(cnX_WAB_GENDER), Sex == 1 ? "2" : "1", veNone);
  }
  AddPicture(*this, cnPHOTO, Photo);

  // A date of 0 writes nothing: no name is made for it. A date set since a
  // property the field could not hold was kept replaces that property.
  if (BDay != 0) {
    if (!X.empty()) DeleteX(CardName(cnBDAY), true);
    AddVersitDate(*this, CardName(cnBDAY), BDay);
  }
  if (Anniversary != 0) {
    if (!X.empty()) DeleteX(CardName(cnANNIVERSARY), true);
    AddVersitDate(*this, CardName(cnANNIVERSARY), Anniversary);
  }
  if (Created != 0) DateTimeToVersit(Created, vkDateTime, tfUTC, nullptr, CardName(cnCREATED), this);
  const std::string rev =
      Modified != 0 ? DateTimeToVersit(Modified, vkDateTime, tfUTC, nullptr, CardName(cnREV), this) : std::string();
  if (DTStamp == 0) DTStamp = Modified;
  if (DTStamp == Modified && Modified > 0)
    AddItem(CardName(cnDTSTAMP), rev, veNone);  // the same instant: its text once converted
  else if (DTStamp != 0)
    DateTimeToVersit(DTStamp, vkDateTime, tfUTC, nullptr, CardName(cnDTSTAMP), this);

  AddText(*this, cnTITLE, Org.Title);
  AddText(*this, cnROLE, Org.Role);
  AddPicture(*this, cnLOGO, Org.Logo);
  if (!Org.OrgName.empty() || !Org.OrgUnit.empty())
    AddStructuredItem(*this, CardName(cnORG), {&Org.OrgName, &Org.OrgUnit, &Org.OrgOtherUnit});

  for (const TvCardAddress& a : Address) {
    if (a.Street.empty() && a.Locality.empty() && a.Region.empty() && a.PostalCode.empty() && a.Country.empty())
      continue;
    const PVersitItem adr = AddStructuredItem(
        *this, CardName(cnADR), {&a.PostOffice, &a.Extended, &a.Street, &a.Locality, &a.Region, &a.PostalCode, &a.Country});
    AddTypes(*this, *adr, a.Types, VersitAddressTypes);
    if (a.Label_.empty()) continue;  // AddItem would add nothing
    if (const PVersitItem label = AddItem(CardName(cnLABEL), a.Label_, veNone))
      AddTypes(*this, *label, a.Types, VersitAddressTypes);
  }
  for (const TvCardURL& u : URL) {
    if (u.URL.empty()) continue;  // AddItem would add nothing
    const PVersitItem item = AddItem(CardName(cnURL), u.URL, veNone);
    if (item && v4) AddTypes(*this, *item, u.Types, VersitURLTypes);
  }
  for (const TvCardPhone& p : Phone)
    if (const PVersitItem item = AddItem(CardName(cnTEL), p.Phone, veNone))
      AddTypes(*this, *item, p.Types, VersitPhoneTypes);
  for (const TvCardEmail& e : Email) {
    if (Kind == vkGroup) {
      const PVersitItem item = AddItem(_VMember, kVersitMailtoPrefix + e.Email, veNone);
      if (!e.Name.empty()) AddAttribute(*item, kVersitCNParam, e.Name);
    } else if (const PVersitItem item = AddItem(CardName(cnEMAIL), e.Email, veNone)) {
      AddTypes(*this, *item, e.Types, VersitEmailTypes);
    }
  }
  for (const TvCardIM& i : IM)
    if (const PVersitItem item = AddItem(CardName(cnIMPP), i.IM, veNone))
      AddTypes(*this, *item, i.Types, VersitIMTypes);
  for (const TvAttachment& a : Attachments) AttachmentToVersit(*this, a);
}

}  // namespace gs
