// Part of unit VersitUnit: the vCard object, read into fields and rebuilt
// from them.
#include <algorithm>
#include <bit>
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

// A type word of at most eight bytes as one number, its bytes upper-cased
// (ASCII): a token compares with each word of the list in one step. The
// words' numbers are made once, at compile time.
constexpr size_t kPackedWord = 8;
constexpr uint64_t PackedUpper(std::string_view word) {
  uint64_t key = 0;
  for (size_t i = 0; i < word.size() && i < kPackedWord; ++i) {
    const char c = word[i];
    key |= uint64_t{static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c)} << (8 * i);
  }
  return key;
}
template <const auto& Words>
constexpr auto kPackedWords = [] {
  std::array<uint64_t, std::size(Words)> keys{};
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = PackedUpper(Words[i]);
  return keys;
}();

// The position in Words of the first word equal to token ignoring ASCII
// case; the list's size when none is.
template <const auto& Words>
size_t TypeWordIndex(std::string_view token) {
  constexpr size_t n = std::size(Words);
  if (token.size() <= kPackedWord) {
    const uint64_t key = PackedUpper(token);
    for (size_t i = 0; i < n; ++i)
      if (kPackedWords<Words>[i] == key && Words[i].size() == token.size()) return i;
    return n;
  }
  for (size_t i = 0; i < n; ++i)
    if (Words[i].size() == token.size() && SameTextAscii(Words[i], token)) return i;
  return n;
}

// Every parameter's value (or its name when it has none, as the bare 2.1
// words), cut at ",", matched against the word list ignoring case. The
// words of a TYPE parameter or a bare word that the list has no place for
// (EMAIL TYPE=work, TEL TYPE=text) are given back, joined by ",", so that
// the card can keep them.
template <const auto& Words>
std::string ReadTypes(const TVersitItem& item, std::array<bool, std::size(Words)>& types) {
  std::string unknown;
  for (const TVersitAttribute& a : item.Attributes) {
    // (A bare extension word is remembered by the layer below already.)
    const bool typeWords = a.Value.empty() ? !IsEncodingWord(a.Name) && !a.Name.starts_with(kExtensionPrefix)
                                           : SameTextAscii(a.Name, kVersitTypeParam);
    ForEachTrimmedItem(a.Value.empty() ? a.Name : a.Value, ',', [&](std::string_view token) {
      const size_t word = TypeWordIndex<Words>(token);
      if (word < types.size()) {
        types[word] = true;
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
  if (!item || item->Value.empty()) {
    picture.Data.clear();
    picture.Type_.clear();
    return true;
  }
  TvCardPicture read;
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
  AssignVersitText(Data.DefaultFormatVersion, kVersion3);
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
  // The versions cards are written in are told without reading numbers.
  const std::string_view version = Data.Version;
  const bool v4 = version == kVersion4                           ? true
                  : version == kVersion3 || version == kVersion21 ? false
                                                                  : VersionAtLeast(Data.Version, kVersion4, false, false);
  // A card read or written again keeps its names: not copied again.
  const std::string_view kind = kCardNames[v4 ? cnKIND : cnX_KIND];
  const std::string_view member = kCardNames[v4 ? cnMEMBER : cnX_MEMBER];
  if (_VKind != kind) AssignVersitText(_VKind, kind);
  if (_VMember != member) AssignVersitText(_VMember, member);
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

  for (const TCardTextField& f : kPlainFields) AssignVersitText(this->*f.Field, ix.Value(f.Name));
  for (const TCardTextField& f : kTakenFields) AssignVersitText(this->*f.Field, take(f.Name));
  const PVersitItem n = ix.Last[cnN];
  if (n) ReadVersitName(n->Plain, *n, *this, Name);
  else Name = TvCardName();
  const PVersitItem altNote = ix.Last[cnX_ALT_NOTE];
  AltNote = altNote && IsHTMLText(*altNote) ? altNote->Value : std::string();
  take(cnX_ALT_NOTE);

  URL.clear();
  URL.reserve(ix.All[cnURL].size());
  for (const PVersitItem u : ix.All[cnURL]) {
    TvCardURL& entry = AppendVersitEntry(URL);
    AssignVersitText(entry.URL, u->Value);
    if (v4) {
      KeepTypeWords(*this, *u, ReadTypes<VersitURLTypes>(*u, entry.Types), entry.URL);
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

  AssignVersitText(Org.Title, ix.Value(cnTITLE));
  AssignVersitText(Org.Role, ix.Value(cnROLE));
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
      ReadTypes<VersitEmailTypes>(*e, entry.Types);
    else
      KeepTypeWords(*this, *e, ReadTypes<VersitEmailTypes>(*e, entry.Types), entry.Email);
  }
  if (!v4 && !X.empty()) DeleteX(CardName(cnX_MEMBER), true);

  IM.clear();
  for (const PVersitItem i : ix.All[cnIMPP]) {
    TvCardIM& entry = AppendVersitEntry(IM);
    AssignVersitText(entry.IM, i->Value);
    KeepTypeWords(*this, *i, ReadTypes<VersitIMTypes>(*i, entry.Types), entry.IM);
  }
  Phone.clear();
  Phone.reserve(ix.All[cnTEL].size());
  for (const PVersitItem t : ix.All[cnTEL]) {
    TvCardPhone& entry = AppendVersitEntry(Phone);
    AssignVersitText(entry.Phone, t->Value);
    KeepTypeWords(*this, *t, ReadTypes<VersitPhoneTypes>(*t, entry.Types), entry.Phone);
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
    ReadTypes<VersitAddressTypes>(*a, entry.Types);
    if (Address.size() <= labels.size()) AssignVersitText(entry.Label_, labels[Address.size() - 1]->Value);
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

constexpr char kCRLF[] = "\r\n";
// Room for the text of a usual card beside its long values: it is
// written without growing.
constexpr size_t kCardTextRoom = 1024;

// Where the properties built from the fields go. TListSink adds them to the
// card's property list (GetItems); TTextSink writes their lines straight
// into the text (GetVersitText), as the writer would write the list. Both
// are driven by BuildCardItems, so the two cannot drift apart. Names are
// the card's own (TCardName) but for the kind and member names and the
// remembered properties.
class TListSink {
 public:
  explicit TListSink(TvCard& card) : FCard(card) {}

  // A text property; nothing (and no name made) for an empty value, which
  // AddItem would not add. The parameter is added when its value is not
  // empty.
  void Text(const std::string& name, const std::string& value, const char* param = nullptr,
            std::string_view paramValue = {}) {
    if (value.empty()) return;
    const PVersitItem item = FCard.AddItem(name, value, veNone);
    if (param && !paramValue.empty()) FCard.AddAttribute(*item, param, std::string(paramValue));
  }
  void Text(TCardName name, const std::string& value, const char* param = nullptr, std::string_view paramValue = {}) {
    if (!value.empty()) Text(CardName(name), value, param, paramValue);
  }
  template <size_t N>
  void Typed(TCardName name, const std::string& value, const std::array<bool, N>& types,
             const std::string_view (&words)[N]) {
    if (value.empty()) return;
    AddTypes(FCard, *FCard.AddItem(CardName(name), value, veNone), types, words);
  }
  void Structured(TCardName name, std::initializer_list<const std::string*> parts) {
    AddStructuredItem(FCard, CardName(name), parts);
  }
  template <size_t N>
  void Structured(TCardName name, std::initializer_list<const std::string*> parts, const std::array<bool, N>& types,
                  const std::string_view (&words)[N]) {
    AddTypes(FCard, *AddStructuredItem(FCard, CardName(name), parts), types, words);
  }
  void Categories(const std::string& list) { CategoriesToVersit(list, FCard); }
  void Date(TCardName name, TDateTime value) { AddVersitDate(FCard, CardName(name), value); }
  std::string Stamp(TCardName name, TDateTime value) {
    return DateTimeToVersit(value, vkDateTime, tfUTC, nullptr, CardName(name), &FCard);
  }
  // Base64 data, with a TYPE when type is given.
  void Binary(TCardName name, const std::string& data, const std::string* type) {
    if (const PVersitItem item = FCard.AddItem(CardName(name), data, veBase64))
      if (type) FCard.AddAttribute(*item, kVersitTypeParam, *type);
  }
  void Attachment(const TvAttachment& a) { AttachmentToVersit(FCard, a); }

 private:
  TvCard& FCard;
};

// The 8-bit format only, and what GetVersitText lets through: no output
// filter, no remembered parameters or groups to put back (they are put on
// properties looked up in the whole list), no negative dates (they would
// take a VALUE parameter).
class TTextSink {
 public:
  TTextSink(TvCard& card, std::string& out) : FCard(card), FOut(out) {}

  void Text(std::string_view name, const std::string& value, const char* param = nullptr,
            std::string_view paramValue = {}) {
    if (value.empty()) return;
    FOut += name;
    if (param && !paramValue.empty()) {
      FOut += ';';
      FOut += param;
      FOut += '=';
      AppendQuotedVersitParam(FOut, paramValue);
    }
    TextValue(value);
  }
  // Most of the card's text fields are empty: they are passed over here,
  // without a call.
  [[gnu::always_inline]] void Text(TCardName name, const std::string& value, const char* param = nullptr,
                                   std::string_view paramValue = {}) {
    if (!value.empty()) Text(kCardNames[name], value, param, paramValue);
  }
  template <size_t N>
  void Typed(TCardName name, const std::string& value, const std::array<bool, N>& types,
             const std::string_view (&words)[N]) {
    if (value.empty()) return;
    FOut += kCardNames[name];
    AppendTypes(types, words);
    TextValue(value);
  }
  void Structured(TCardName name, std::initializer_list<const std::string*> parts) {
    FOut += kCardNames[name];
    StructuredValue(parts);
  }
  template <size_t N>
  void Structured(TCardName name, std::initializer_list<const std::string*> parts, const std::array<bool, N>& types,
                  const std::string_view (&words)[N]) {
    FOut += kCardNames[name];
    AppendTypes(types, words);
    StructuredValue(parts);
  }
  void Categories(const std::string& list) {
    if (list.empty()) return;
    const size_t mark = FOut.size();
    FOut += kVersitCategoriesName;
    FOut += ':';
    const size_t at = FOut.size();
    AppendVersitCategories(FOut, list, vf8bit);
    if (FOut.size() == at) {
      FOut.resize(mark);  // blanks and commas only: no property
      return;
    }
    FOut.append(kCRLF, 2);
  }
  // As AddVersitDate: digits only, nothing to escape or fold.
  void Date(TCardName name, TDateTime value) {
    const size_t mark = FOut.size();
    FOut += kCardNames[name];
    FOut += ':';
    if (!AppendVersitDateValue(FOut, value)) {
      FOut.resize(mark);
      return;
    }
    FOut.append(kCRLF, 2);
  }
  std::string Stamp(TCardName name, TDateTime value) {
    std::string text = DateTimeToVersit(value, vkDateTime, tfUTC);
    Text(name, text);
    return text;
  }
  // Rare enough to go through an item and the writer's own line.
  void Binary(TCardName name, const std::string& data, const std::string* type) {
    if (data.empty()) return;
    TVersitItem item;
    item.Name = kCardNames[name];
    item.Value = data;
    item.Encoding = veBase64;
    if (type) FCard.AddAttribute(item, kVersitTypeParam, *type);
    FCard.AppendVersitItem(FOut, item);
    FOut.append(kCRLF, 2);
  }
  void Attachment(const TvAttachment& a) {
    TVersitParser one;  // the property made on a list of its own
    AttachmentToVersit(one, a);
    for (TVersitItem& item : one.Data.Items) {
      FCard.AppendVersitItem(FOut, item);
      FOut.append(kCRLF, 2);
    }
  }

 private:
  // AddTypes in the 8-bit format: one TYPE parameter listing the words,
  // written as it is.
  template <size_t N>
  void AppendTypes(const std::array<bool, N>& types, const std::string_view (&words)[N]) {
    bool first = true;
    // The set flags only: most are unset.
    for (uint32_t bits = VersitTypeBits(types); bits != 0; bits &= bits - 1) {
      const size_t i = static_cast<size_t>(std::countr_zero(bits));
      if (words[i].empty()) continue;
      if (first) {
        FOut += ';';
        FOut += kVersitTypeParam;
        FOut += '=';
      } else {
        FOut += ',';
      }
      first = false;
      FOut += words[i];
    }
  }

  void TextValue(const std::string& value) {
    FOut += ':';
    AppendVersitTextValue(FOut, value, vf8bit);
    FOut.append(kCRLF, 2);
  }

  void StructuredValue(std::initializer_list<const std::string*> parts) {
    FOut += ':';
    AppendStructuredVersitText(FOut, parts, vf8bit);  // written as it is (vePlain)
    FOut.append(kCRLF, 2);
  }

  TvCard& FCard;
  std::string& FOut;
};

template <class TSink>
void AddPicture(TSink& sink, TCardName name, const TvCardPicture& picture) {
  if (!picture.Data.empty()) sink.Binary(name, picture.Data, &picture.Type_);
}

// The properties of the fields, in the order they are written; the object
// (type, version, keys) is set up before.
template <class TSink>
void BuildCardItems(TvCard& c, TSink& sink) {
  const bool v4 = c._VKind == kCardNames[cnKIND];

  if (c.Kind != vkIndividual) sink.Text(c._VKind, std::string(VersitKindTexts[c.Kind]));
  sink.Categories(c.Categories);
  sink.Text(cnFN, c.FN);
  const TvCardName& n = c.Name;
  sink.Structured(cnN, {&n.FamilyName, &n.GivenName, &n.AddName, &n.PrefixName, &n.SuffixName});
  sink.Text(cnMAILER, c.Mailer);
  sink.Text(cnGEO, c.Geo);
  sink.Text(cnSORT_STRING, c.SortString);
  if (!c.Key.empty()) sink.Binary(cnKEY, c.Key, nullptr);
  sink.Text(cnNOTE, c.Note);
  if (!c.AltNote.empty()) sink.Text(cnX_ALT_NOTE, c.AltNote, kVersitFmtTypeParam, kVersitHTMLType);
  sink.Text(cnFBURL, c.FBURL);
  sink.Text(cnUID, c.UID);
  sink.Text(cnX_SERVER_UID, c.ServerUID);
  if (c.Class_ != vcPublic) sink.Text(cnCLASS, std::string(VersitClassTexts[c.Class_]));
  sink.Text(cnX_MS_ASSISTANT, c.AssistantName);
  sink.Text(cnX_MS_MANAGER, c.ManagerName);
  sink.Text(cnX_MS_SPOUSE, c.SpouseName);
  sink.Text(cnNICKNAME, c.NickName);
  sink.Text(cnOFFICE, c.OfficeLocation);
  if (c.Sex != 0) {
    if (v4) sink.Text(cnSEX, std::to_string(c.Sex));
    sink.Text(cnX_WAB_GENDER, c.Sex == 1 ? "2" : "1");
  }
  AddPicture(sink, cnPHOTO, c.Photo);

  // A date of 0 writes nothing: no name is made for it. A date set since a
  // property the field could not hold was kept replaces that property.
  if (c.BDay != 0) {
    if (!c.X.empty()) c.DeleteX(CardName(cnBDAY), true);
    sink.Date(cnBDAY, c.BDay);
  }
  if (c.Anniversary != 0) {
    if (!c.X.empty()) c.DeleteX(CardName(cnANNIVERSARY), true);
    sink.Date(cnANNIVERSARY, c.Anniversary);
  }
  if (c.Created != 0) sink.Stamp(cnCREATED, c.Created);
  const std::string rev = c.Modified != 0 ? sink.Stamp(cnREV, c.Modified) : std::string();
  if (c.DTStamp == 0) c.DTStamp = c.Modified;
  if (c.DTStamp == c.Modified && c.Modified > 0)
    sink.Text(cnDTSTAMP, rev);  // the same instant: its text once converted
  else if (c.DTStamp != 0)
    sink.Stamp(cnDTSTAMP, c.DTStamp);

  sink.Text(cnTITLE, c.Org.Title);
  sink.Text(cnROLE, c.Org.Role);
  AddPicture(sink, cnLOGO, c.Org.Logo);
  if (!c.Org.OrgName.empty() || !c.Org.OrgUnit.empty())
    sink.Structured(cnORG, {&c.Org.OrgName, &c.Org.OrgUnit, &c.Org.OrgOtherUnit});

  for (const TvCardAddress& a : c.Address) {
    if (a.Street.empty() && a.Locality.empty() && a.Region.empty() && a.PostalCode.empty() && a.Country.empty())
      continue;
    sink.Structured(cnADR, {&a.PostOffice, &a.Extended, &a.Street, &a.Locality, &a.Region, &a.PostalCode, &a.Country},
                    a.Types, VersitAddressTypes);
    sink.Typed(cnLABEL, a.Label_, a.Types, VersitAddressTypes);
  }
  for (const TvCardURL& u : c.URL) {
    if (v4)
      sink.Typed(cnURL, u.URL, u.Types, VersitURLTypes);
    else
      sink.Text(cnURL, u.URL);
  }
  for (const TvCardPhone& p : c.Phone) sink.Typed(cnTEL, p.Phone, p.Types, VersitPhoneTypes);
  for (const TvCardEmail& e : c.Email) {
    if (c.Kind == vkGroup)
      sink.Text(c._VMember, kVersitMailtoPrefix + e.Email, kVersitCNParam, e.Name);
    else
      sink.Typed(cnEMAIL, e.Email, e.Types, VersitEmailTypes);
  }
  for (const TvCardIM& i : c.IM) sink.Typed(cnIMPP, i.IM, i.Types, VersitIMTypes);
  for (const TvAttachment& a : c.Attachments) sink.Attachment(a);
}

}  // namespace

void TvCard::PrepareObject() {
  if (Data.ObjectType != kCardObject) AssignVersitText(Data.ObjectType, kCardObject);
  if (Data.Version.empty()) AssignVersitText(Data.Version, Data.Format == vf7bit ? kVersion21 : kVersion4);
  Data.ProdID.clear();
  SetVersionKeys();
}

void TvCard::GetItems() {
  PrepareObject();
  TListSink sink(*this);
  BuildCardItems(*this, sink);
}

std::string TvCard::GetVersitText() {
  const bool direct = Data.Format == vf8bit && Filter.empty() && X_Attributes.empty() && X_Groups.empty() &&
                      Created >= 0 && Modified >= 0 && DTStamp >= 0;
  if (!direct) return GetVersit(true);
  ClearVersit(true);
  PrepareObject();
  std::string out;
  out.reserve(HeaderTextSize() + kCardTextRoom + 2 * Note.size() +
              (Photo.Data.size() + Org.Logo.Data.size() + Key.size()) * 3 / 2);
  AppendVersitHeader(out);
  TTextSink sink(*this, out);
  BuildCardItems(*this, sink);
  // The remembered properties follow, as GetVersit appends them.
  for (const TVersitAttribute& entry : X)
    if (!entry.Name.empty()) sink.Text(entry.Name, entry.Value);
  AppendVersitFooter(out);
  return out;
}

}  // namespace gs
