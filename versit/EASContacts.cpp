#include "versit/EASContacts.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "Components/Lib/Base64.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "mime/MimeUnit.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"

namespace gs {

namespace {

// ---- vocabulary ----------------------------------------------------------------------

constexpr char kEASRoot[] = "ApplicationData";
constexpr char kSIFRoot[] = "contact";
constexpr char kContactsPrefix[] = "Contacts:";
constexpr char kContacts2Prefix[] = "Contacts2:";
constexpr char kGALPrefix[] = "Gal:";
constexpr char kRecipientElement[] = "Recipient";
constexpr char kGALElement[] = "Properties";
constexpr char kBodyElement[] = "Body";
constexpr char kCompressedRTFElement[] = "CompressedRTF";
constexpr char kMembersElement[] = "Members";
constexpr char kMemberElement[] = "Member";
constexpr char kAddressElement[] = "Address";
constexpr char kNameElement[] = "Name";
constexpr char kDLNameElement[] = "DLName";
constexpr char kCategoriesElement[] = "Categories";
constexpr char kSensitivityElement[] = "Sensitivity";
constexpr char kCertificateElement[] = "Certificate";
constexpr char kFreeBusyURLElement[] = "FreeBusyURL";
constexpr char kProfessionElement[] = "Profession";
constexpr char kGenderElement[] = "Gender";
constexpr char kWebPageElement[] = "WebPage";
constexpr char kSecondWebpageElement[] = "SecondWebpage";
constexpr char kHomeWebpageElement[] = "HomeWebpage";
constexpr char kPictureElement[] = "Picture";
constexpr char kPhotoElement[] = "Photo";
constexpr char kPhotoTypeAttribute[] = "TYPE";
constexpr char kAttachmentsElement[] = "Attachments";
// The n-th e-mail address's element, and the n-th IM address's as the
// writer names it.
constexpr std::string_view kEmailElements[] = {"Email1Address", "Email2Address", "Email3Address"};
constexpr std::string_view kIMWriteElements[] = {"IMAddress", "IMAddress2", "IMAddress3"};
// The names devices use for the second and third IM address end in the
// digit, as the writer puts them; the older reading had it inside the name
// and is still taken when the other is absent.
constexpr std::string_view kIMReadElements[][2] = {
    {"IMAddress", "IMAddress"}, {"IMAddress2", "IM2Address"}, {"IMAddress3", "IM3Address"}};
constexpr char kCertificateBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kCertificateEnd[] = "-----END CERTIFICATE-----";
constexpr char kQuotedAddressChars[] = "(),:;[]";
// The bytes of kQuotedAddressChars as a table: one look-up per byte.
constexpr auto kQuotedAddressTable = [] {
  std::array<bool, 256> t{};
  for (const char q : std::string_view(kQuotedAddressChars)) t[static_cast<uint8_t>(q)] = true;
  return t;
}();
bool IsQuotedAddressChar(char c) { return kQuotedAddressTable[static_cast<uint8_t>(c)]; }
constexpr char kHighSensitivity[] = "2";
constexpr char kNormalSensitivity[] = "0";
constexpr const char* kEASNamespaces[][2] = {
    {"xmlns:Contacts", "urn:Contacts"}, {"xmlns:Contacts2", "urn:Contacts2"}, {"xmlns:AirSyncBase", "urn:AirSyncBase"}};

constexpr size_t kEmailsMax = 3;
constexpr size_t kIMsMax = 3;
static_assert(std::size(kEmailElements) == kEmailsMax && std::size(kIMWriteElements) == kIMsMax);

// Type flag positions (VersitValues.h).
constexpr size_t ptPREF = 1, ptWORK = 2, ptHOME = 3, ptVOICE = 4, ptFAX = 5, ptCELL = 7, ptPAGER = 8, ptCAR = 11,
                 ptISDN = 12, ptRADIO = 15, ptHEARING = 16, ptTELEX = 17, ptCALLBACK = 18, ptASSISTANT = 19;
constexpr size_t atOther = 0, atHOME = 5, atWORK = 6;
constexpr size_t utHOME = 1, utWORK = 2;
constexpr size_t etINTERNET = 0;
constexpr size_t itPERSONAL = 0;

constexpr uint32_t Bits(std::initializer_list<size_t> flags) {
  uint32_t m = 0;
  for (size_t f : flags) m |= 1u << f;
  return m;
}
constexpr uint32_t kAllPhoneFlags = (1u << std::size(VersitPhoneTypes)) - 1;

enum TPrefix : uint8_t { pxFirst, pxSecond, pxNone };
enum TWhen : uint8_t {
  whAlways,         // every form
  whSIFOrFull,      // the SIF form, or the ActiveSync form with easFullItem
  whSIFOrFullGiven  // the same, read only when the element is there
};

struct TPhoneRule {
  std::string_view Element;
  uint32_t Required, Excluded;
  TWhen When;
  TPrefix Prefix;  // the writer's
};

// In the order both directions apply them. "OtherTelephoneNumber" reads
// into a phone without any flag; the writer takes one without a type word
// (flag 0, which has none, may be set).
const TPhoneRule kPhoneRules[] = {
    {"AssistnameTelephoneNumber", Bits({ptASSISTANT}), 0, whAlways, pxFirst},
    {"BusinessFaxNumber", Bits({ptWORK, ptFAX}), 0, whAlways, pxFirst},
    {"BusinessTelephoneNumber", Bits({ptWORK, ptVOICE, ptPREF}), 0, whAlways, pxFirst},
    {"Business2TelephoneNumber", Bits({ptWORK, ptVOICE}), Bits({ptPREF}), whAlways, pxFirst},
    {"CarTelephoneNumber", Bits({ptCAR}), 0, whAlways, pxFirst},
    {"CompanyMainTelephoneNumber", Bits({ptWORK}), Bits({ptVOICE, ptFAX, ptPREF}), whAlways, pxSecond},
    {"HomeFaxNumber", Bits({ptHOME, ptFAX}), 0, whAlways, pxFirst},
    {"HomeTelephoneNumber", Bits({ptHOME, ptVOICE, ptPREF}), 0, whAlways, pxFirst},
    {"Home2TelephoneNumber", Bits({ptHOME, ptVOICE}), Bits({ptPREF}), whAlways, pxFirst},
    {"MobileTelephoneNumber", Bits({ptCELL}), 0, whAlways, pxFirst},
    {"PagerNumber", Bits({ptPAGER}), 0, whAlways, pxFirst},
    {"RadioTelephoneNumber", Bits({ptRADIO}), 0, whAlways, pxFirst},
    {"CallbackTelephoneNumber", Bits({ptCALLBACK}), 0, whSIFOrFull, pxNone},
    {"ISDNNumber", Bits({ptISDN}), 0, whSIFOrFull, pxNone},
    {"OtherFaxNumber", Bits({ptFAX}), Bits({ptHOME, ptWORK}), whSIFOrFull, pxNone},
    {"PrimaryTelephoneNumber", Bits({ptPREF}), Bits({ptHOME, ptWORK, ptVOICE, ptFAX}), whSIFOrFull, pxNone},
    {"TelexNumber", Bits({ptTELEX}), 0, whSIFOrFull, pxNone},
    {"HearingTelephoneNumber", Bits({ptHEARING}), 0, whSIFOrFullGiven, pxNone},
    {"OtherTelephoneNumber", 0, kAllPhoneFlags, whSIFOrFullGiven, pxNone},
};
constexpr std::string_view kOtherPhoneElement = "OtherTelephoneNumber";

// The address parts as element suffixes, in the order the reader lists them.
struct TAddressPart {
  std::string_view Suffix;
  std::string TvCardAddress::*Field;
};
constexpr TAddressPart kAddressParts[] = {
    {"AddressCity", &TvCardAddress::Locality},       {"AddressCountry", &TvCardAddress::Country},
    {"AddressPostalCode", &TvCardAddress::PostalCode}, {"AddressPostOfficeBox", &TvCardAddress::PostOffice},
    {"AddressState", &TvCardAddress::Region},        {"AddressStreet", &TvCardAddress::Street},
};
constexpr size_t kAddressPartCount = std::size(kAddressParts);
constexpr size_t kPostOfficePart = 3;
static_assert(kAddressParts[kPostOfficePart].Suffix == "AddressPostOfficeBox");

// Each kind's element names, its prefix before each part's suffix: written
// out, so that neither direction puts them together for every contact.
struct TAddressKind {
  std::string_view Prefix;
  size_t Flag;
  std::string_view Elements[kAddressPartCount];
};
constexpr TAddressKind kAddressKinds[] = {
    {"Business", atWORK, {"BusinessAddressCity", "BusinessAddressCountry", "BusinessAddressPostalCode",
                          "BusinessAddressPostOfficeBox", "BusinessAddressState", "BusinessAddressStreet"}},
    {"Home", atHOME, {"HomeAddressCity", "HomeAddressCountry", "HomeAddressPostalCode", "HomeAddressPostOfficeBox",
                      "HomeAddressState", "HomeAddressStreet"}},
    {"Other", atOther, {"OtherAddressCity", "OtherAddressCountry", "OtherAddressPostalCode",
                        "OtherAddressPostOfficeBox", "OtherAddressState", "OtherAddressStreet"}},
};
constexpr bool AddressElementsMatch() {
  for (const TAddressKind& kind : kAddressKinds)
    for (size_t i = 0; i < kAddressPartCount; ++i) {
      const std::string_view e = kind.Elements[i], suffix = kAddressParts[i].Suffix;
      if (e.size() != kind.Prefix.size() + suffix.size() || e.substr(0, kind.Prefix.size()) != kind.Prefix ||
          e.substr(kind.Prefix.size()) != suffix)
        return false;
    }
  return true;
}
static_assert(AddressElementsMatch());

// The plain text fields of a contact, each one element's text: read in a
// loop over these tables rather than call by call, which kept the reader's
// code several times larger.
template <class T>
struct TTextField {
  std::string_view Element;
  std::string T::*Field;
};
const TTextField<TvCard> kCardFields[] = {{"AssistantName", &TvCard::AssistantName}, {"FileAs", &TvCard::FN},
                                          {"ManagerName", &TvCard::ManagerName},     {"NickName", &TvCard::NickName},
                                          {"OfficeLocation", &TvCard::OfficeLocation}, {"Spouse", &TvCard::SpouseName}};
const TTextField<TvCardName> kNameFields[] = {{"FirstName", &TvCardName::GivenName},
                                              {"LastName", &TvCardName::FamilyName},
                                              {"MiddleName", &TvCardName::AddName},
                                              {"Suffix", &TvCardName::SuffixName},
                                              {"Title", &TvCardName::PrefixName}};
const TTextField<TvCardOrg> kOrgFields[] = {
    {"CompanyName", &TvCardOrg::OrgName}, {"Department", &TvCardOrg::OrgUnit}, {"JobTitle", &TvCardOrg::Title}};

// ---- shared ---------------------------------------------------------------------------

constexpr bool BitsMatch(uint32_t have, uint32_t required, uint32_t excluded) {
  return (have & required) == required && (have & excluded) == 0;
}

template <class T>
bool Matches(const T& entry, uint32_t required, uint32_t excluded) {
  return BitsMatch(VersitTypeBits(entry.Types), required, excluded);
}

// "yyyy-mm-ddT00:00:00", with or without a fraction, then "Z" and nothing
// after it.
bool IsUTCMidnight(std::string_view text) {
  constexpr std::string_view kForm = "dddd-dd-ddT00:00:00";
  if (text.size() < kForm.size() + 1 || text.back() != 'Z') return false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The fixed bytes first, the time in one compare; then the date's digits.
  if (text[4] != '-' || text[7] != '-' || text.substr(10, 9) != kForm.substr(10)) return false;
  for (const size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!digit(text[i])) return false;
  std::string_view rest = text.substr(kForm.size(), text.size() - kForm.size() - 1);
  if (rest.empty()) return true;
  if (rest[0] != '.') return false;
  rest.remove_prefix(1);
  return std::all_of(rest.begin(), rest.end(), digit);
}

// An address of the "other" kind: marked so, or carrying no type at all,
// which is how one reads back from a vCard (flag 0 writes no TYPE).
bool HasAddressKind(const TvCardAddress& a, size_t flag) {
  return a.Types[flag] || (flag == atOther && VersitTypeBits(a.Types) == 0);
}

bool AllowedBy(TWhen when, bool sifOrFull) { return when == whAlways || sifOrFull; }

// ---- reading --------------------------------------------------------------------------

class TContactReader {
 public:
  TContactReader(const TXMLObject& item, bool eas, int32_t options, TvCard& card)
      : FEAS(eas),
        FFull(eas && (options & easFullItem)),
        FSIFOrFull(!eas || (options & easFullItem)),
        FStructured(eas && (options & easStructuredBody)),
        FCard(card),
        FMaxEntries(static_cast<size_t>(std::max(card.Limits.MaxEntries, 0))),
        FChildren(item) {}

  void Read() {
    const TXMLObject* members = Find(kMembersElement);
    FCard.Email.clear();
    if (!FFull) {
      FCard.IM.clear();
    } else if (!members) {
      FCard.Attachments.clear();
      FCard.Photo.Data.clear();
    }
    ReadBody();
    if (members) ReadList(*members);
    else ReadContact();
  }

 private:
  const TXMLObject* Find(std::string_view name) const { return FChildren.Find(name); }
  std::string Text(std::string_view name) const { return FChildren.Text(name); }
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  template <class T>
  bool Room(const std::vector<T>& list) const {
    return list.size() < FMaxEntries;
  }

  void ReadBody() {
    if (!Has(kBodyElement) && !Has(kCompressedRTFElement)) return;
    FCard.AltNote.clear();
    FCard.Note = FStructured ? ReadEASBody(Find(kBodyElement), FCard.AltNote) : ReadEASBody(FChildren, FCard.AltNote);
  }

  // Birthdays and anniversaries are dates. Devices send the local midnight
  // of the date as UTC, the writer sends the date at 00:00 with a "Z"; read
  // as a local time, the first is that date, the second would be a time on
  // it (or, west of UTC, on the day before) that moves on every round trip.
  // So a UTC midnight counts as its own date and any other time as the date
  // of its local time.
  // A text in the UTC form ("Z" after the time) is first read as wall time,
  // which gives its UTC numbers without the zone rules: a midnight needs no
  // local-time call at all, any other time one (not a second one to go back
  // to UTC, which could also land on a midnight the text did not have).
  TDateTime ContactDate(std::string_view name) const {
    std::string scratch;
    const std::string_view text = FChildren.TextView(name, scratch);
    if (text.empty()) return 0;
    // The usual form, a UTC midnight ("yyyy-mm-ddT00:00:00", a fraction, "Z"):
    // its date, as the reading below gives it, without reading a time.
    // Its eight digits are read as the basic form, yyyymmdd.
    if (FEAS && IsUTCMidnight(text)) {
      const char digits[] = {text[0], text[1], text[2], text[3], text[5], text[6], text[8], text[9]};
      return VersitToDateTime(std::string(digits, sizeof(digits)), vkDate);
    }
    return OtherContactDate(std::string(text));
  }
  // The forms other than a UTC midnight.
  TDateTime OtherContactDate(const std::string& text) const {
    if (FEAS) {
      const size_t t = text.find('T');
      if (t != std::string::npos && text.find('Z', t) != std::string::npos) {
        std::string wall = text;
        wall.erase(std::remove(wall.begin() + static_cast<std::ptrdiff_t>(t), wall.end(), 'Z'), wall.end());
        const TDateTime utc = std::fabs(VersitToDateTime(wall, vkDateTime));
        if (utc == 0) return 0;
        const double seconds = std::round(utc * kSecondsPerDay);
        if (std::fmod(seconds, kSecondsPerDay) == 0) return seconds / kSecondsPerDay;
        return std::floor(ParseEASDate(text, true));
      }
    }
    const TDateTime local = ParseEASDate(text, FEAS);
    if (!FEAS || local == 0) return local;
    const TDateTime utc = local + TimeZoneBiasDays(local);
    const double seconds = std::round(utc * kSecondsPerDay);
    if (std::fmod(seconds, kSecondsPerDay) == 0) return seconds / kSecondsPerDay;
    return std::floor(local);
  }

  // A stored private or confidential card keeps its level against a device
  // that knows only normal and private, and the other way round.
  void ReadSensitivity() { FCard.Class_ = ReadEASSensitivity(Text(kSensitivityElement), FCard.Class_); }

  void ReadList(const TXMLObject& members) {
    FCard.Kind = vkGroup;
    FCard.Categories = ReadEASCategories(FChildren, kCategoriesElement, FEAS);
    FCard.FN = Text(kDLNameElement);
    ReadSensitivity();
    for (const TXMLObject* m : members.Children()) {
      if (m->XMLTagView() != kMemberElement) continue;
      if (!Room(FCard.Email)) break;
      TvCardEmail& e = AppendVersitEntry(FCard.Email);
      e.Email = XMLChildValue(m, kAddressElement, xetXML, std::string(), false);
      e.Name = XMLChildValue(m, kNameElement, xetXML, std::string(), false);
    }
  }

  void ReadContact() {
    TvCard& c = FCard;
    c.Anniversary = ContactDate("Anniversary");
    c.BDay = ContactDate("Birthday");
    ReadFields(c, kCardFields);
    ReadFields(c.Name, kNameFields);
    ReadFields(c.Org, kOrgFields);
    const std::string categories = ReadEASCategories(FChildren, kCategoriesElement, FEAS);
    if (FSIFOrFull || !categories.empty()) c.Categories = categories;
    if (FSIFOrFull) {
      c.Key = Text(kCertificateElement);
      c.FBURL = Text(kFreeBusyURLElement);
      c.Org.Role = Text(kProfessionElement);
      ReadSensitivity();
    }
    if (FFull) {
      const std::string gender = Text(kGenderElement);
      if (gender == "1") c.Sex = 2;
      else if (gender == "2") c.Sex = 1;
    }
    ReadAddresses();
    ReadWebPages();
    ReadPhones();
    ReadEmails();
    ReadIMs();
    ReadPhoto();
    if (FFull) ReadAttachments();
  }

  template <class T, size_t N>
  void ReadFields(T& to, const TTextField<T> (&fields)[N]) const {
    for (const TTextField<T>& f : fields) {
      if (const TXMLObject* c = Find(f.Element)) AssignText(to.*f.Field, *c);
      else (to.*f.Field).clear();
    }
  }

  // The child's decoded text into a field: copied straight from the parsed
  // text when there is nothing to decode, not through a string of its own.
  static void AssignText(std::string& to, const TXMLObject& child) {
    std::string decoded;
    const std::string_view text = child.ValueView(decoded);
    if (!decoded.empty()) to = std::move(decoded);
    else AssignVersitText(to, text);
  }

  // Each kind's entry is filled anew: the one of that kind, or one added
  // (while there is room); the fields are written in place.
  void ReadAddresses() {
    for (const TAddressKind& kind : kAddressKinds) {
      auto it = std::find_if(FCard.Address.begin(), FCard.Address.end(),
                             [&](const TvCardAddress& e) { return HasAddressKind(e, kind.Flag); });
      TvCardAddress* a = nullptr;
      if (it != FCard.Address.end()) {
        a = &*it;
        *a = EmptyVersitEntry<TvCardAddress>();
      } else if (Room(FCard.Address)) {
        if (FCard.Address.empty()) FCard.Address.reserve(std::size(kAddressKinds));
        a = &AppendVersitEntry(FCard.Address);
      } else {
        continue;
      }
      a->Types[kind.Flag] = true;
      // The entry is new or was just emptied: an absent part stays empty.
      for (size_t i = 0; i < kAddressPartCount; ++i)
        if (const TXMLObject* c = Find(kind.Elements[i])) AssignText((*a).*kAddressParts[i].Field, *c);
    }
  }

  // The first entry with every required flag and none of the excluded ones
  // takes the text; without one, an entry with the required flags is added.
  template <class T, class F>
  void Put(std::vector<T>& list, uint32_t required, uint32_t excluded, std::string text, F field) {
    for (T& e : list) {
      if (!Matches(e, required, excluded)) continue;
      e.*field = std::move(text);
      return;
    }
    if (!Room(list)) return;
    if (list.empty()) list.reserve(4);  // a few entries: one allocation, not a growth each
    T& e = AppendVersitEntry(list);
    // The new entry has no flag set: only the required ones are written.
    for (uint32_t m = required; m != 0; m &= m - 1) {
      const size_t flag = static_cast<size_t>(std::countr_zero(m));
      if (flag < e.Types.size()) e.Types[flag] = true;
    }
    e.*field = std::move(text);
  }

  void ReadWebPages() {
    TvCardURL work;
    work.Types[utWORK] = true;
    work.URL = Text(kWebPageElement);
    auto it = std::find_if(FCard.URL.begin(), FCard.URL.end(), [](const TvCardURL& u) { return u.Types[utWORK]; });
    if (it != FCard.URL.end()) *it = std::move(work);
    else if (Room(FCard.URL)) FCard.URL.push_back(std::move(work));
    if (!FSIFOrFull) return;
    std::string second = Text(kSecondWebpageElement);
    if (!second.empty()) Put(FCard.URL, 0, Bits({utHOME, utWORK}), std::move(second), &TvCardURL::URL);
    std::string home = Text(kHomeWebpageElement);
    if (!home.empty()) Put(FCard.URL, Bits({utHOME}), 0, std::move(home), &TvCardURL::URL);
  }

  void ReadPhones() {
    for (const TPhoneRule& rule : kPhoneRules) {
      if (!AllowedBy(rule.When, FSIFOrFull)) continue;
      if (rule.When == whSIFOrFullGiven && !Has(rule.Element)) continue;
      std::string number = Text(rule.Element);
      if (FSIFOrFull || !number.empty())
        Put(FCard.Phone, rule.Required, rule.Excluded, std::move(number), &TvCardPhone::Phone);
    }
  }

  void ReadEmails() {
    for (const std::string_view element : kEmailElements) {
      std::string scratch;
      const std::string_view text = FChildren.TextView(element, scratch);
      if (text.empty()) continue;
      std::string mailbox, name;
      SplitAddress(text, mailbox, name, true);
      // The mailbox read once more: a "<" left in it is read as an address
      // again, else only a final "." goes.
      if (mailbox.find('<') != std::string::npos) mailbox = ExtractAddress(mailbox, true);
      else if (!mailbox.empty() && mailbox.back() == '.') mailbox.pop_back();
      if (mailbox.empty() || !Room(FCard.Email)) continue;
      if (FCard.Email.empty()) FCard.Email.reserve(kEmailsMax);  // one allocation, not a growth each
      TvCardEmail& e = AppendVersitEntry(FCard.Email);
      e.Types[etINTERNET] = true;
      e.Email = std::move(mailbox);
      e.Name = std::move(name);
    }
  }

  // A full item sends the three addresses as a whole: the n-th element is
  // the n-th entry (an empty one clears it). Otherwise the list was emptied
  // and each address given is added.
  void ReadIMs() {
    for (size_t n = 0; n < kIMsMax; ++n) {
      const std::string text =
          Text(Has(kIMReadElements[n][0]) ? kIMReadElements[n][0] : kIMReadElements[n][1]);
      TvCardIM im;
      im.Types[itPERSONAL] = true;
      im.IM = text;
      if (FFull && n < FCard.IM.size()) {
        FCard.IM[n] = std::move(im);
        continue;
      }
      if (text.empty()) continue;
      while (FFull && FCard.IM.size() < n && Room(FCard.IM)) AppendVersitEntry(FCard.IM);
      if (Room(FCard.IM)) FCard.IM.push_back(std::move(im));
    }
  }

  void ReadPhoto() {
    const TXMLObject* photo = Find(FEAS ? kPictureElement : kPhotoElement);
    if (!photo) return;
    FCard.Photo.Data = DecodeBase64Bounded(photo->Value(xetXML), FCard.Limits.MaxBinarySize);
    FCard.Photo.Type_ = photo->Attribute(kPhotoTypeAttribute);
  }

  void ReadAttachments() {
    if (const TXMLObject* list = Find(kAttachmentsElement)) ReadEASAttachments(*list, FCard.Attachments, FCard.Limits);
  }

  const bool FEAS, FFull, FSIFOrFull, FStructured;
  TvCard& FCard;
  const size_t FMaxEntries;
  const TEASChildIndex FChildren;
};

// ---- writing --------------------------------------------------------------------------

// The text between the certificate markers, positions counted as the
// stored keys were always cut: a missing begin marker counts as position 0.
std::string CertificateBody(const std::string& key) {
  const size_t bFound = key.find(kCertificateBegin);
  const size_t eFound = key.find(kCertificateEnd);
  const int64_t b = bFound == std::string::npos ? 0 : static_cast<int64_t>(bFound) + 1;
  const int64_t e = eFound == std::string::npos ? 0 : static_cast<int64_t>(eFound) + 1;
  const int64_t first = b + static_cast<int64_t>(sizeof(kCertificateBegin) - 1), last = e - 1;
  if (last <= first) return std::string();
  std::string body = key.substr(static_cast<size_t>(first - 1), static_cast<size_t>(last - first + 1));
  size_t from = 0, to = body.size();
  while (from < to && static_cast<uint8_t>(body[from]) <= 32) ++from;
  while (to > from && static_cast<uint8_t>(body[to - 1]) <= 32) --to;
  return body.substr(from, to - from);
}

class TContactWriter {
 public:
  TContactWriter(const TvCard& card, bool eas, int32_t options)
      : FCard(card),
        FEAS(eas),
        FOptions(options),
        FSIFOrFull(!eas || (options & easFullItem)),
        FEASFull(eas && (options & easFullItem)),
        FOut(kWrittenItemReserve) {}

  std::string Write() {
    const std::string certificate = CertificateBody(FCard.Key);
    if (FOptions & easRecipient) {
      FOut.Open(kRecipientElement);
      FOut.Leaf(kNameElement, FCard.FN);
      WriteEmails(kEmailsMax, std::string_view());
      FOut.Leaf(kCertificateElement, Base64EncodeStr(Base64DecodeStr(certificate)));
    } else if (FOptions & easGAL) {
      WriteGAL();
    } else if (!WriteContact(certificate)) {
      return std::string();
    }
    std::string xml = FOut.Take();
    RecodeInvalidUTF8(xml);  // a card of an old writer keeps its code-page bytes
    // Not one conditional expression: its ActiveSync side would be a copy
    // of the whole text.
    if (!FEAS) return SIFUnescapeXML(xml);
    return xml;
  }

 private:
  // Room for the text of a usual contact, so that it is not moved as it grows.
  static constexpr size_t kWrittenItemReserve = 4096;

  static const std::string& None() {
    static const std::string none;
    return none;
  }
  // The writer asks for a dozen phone kinds: each phone's flags are
  // gathered into bits once, on the first question.
  const std::string& PhoneOf(uint32_t required, uint32_t excluded) {
    if (!FPhoneBitsTaken) {
      const size_t n = FCard.Phone.size();
      uint32_t* bits = FPhoneBitsRoom.data();
      if (n > FPhoneBitsRoom.size()) {
        FPhoneBitsMore.resize(n);
        bits = FPhoneBitsMore.data();
      }
      for (size_t i = 0; i < n; ++i) bits[i] = VersitTypeBits(FCard.Phone[i].Types);
      FPhoneBits = std::span<const uint32_t>(bits, n);
      FPhoneBitsTaken = true;
    }
    for (size_t i = 0; i < FPhoneBits.size(); ++i)
      if (BitsMatch(FPhoneBits[i], required, excluded)) return FCard.Phone[i].Phone;
    return None();
  }
  const std::string& URLOf(uint32_t required, uint32_t excluded) const {
    for (const TvCardURL& u : FCard.URL)
      if (Matches(u, required, excluded)) return u.URL;
    return None();
  }
  // An element name put together in one buffer kept for the whole item; the
  // text is written before the next call reuses it.
  std::string_view Tag(std::string_view prefix, std::string_view name, std::string_view suffix = {},
                       std::string_view tail = {}) {
    const size_t size = prefix.size() + name.size() + suffix.size() + tail.size();
    char* p = FTagRoom.data();
    if (size > FTagRoom.size()) {
      FTag.resize(size);
      p = FTag.data();
    }
    const char* const start = p;
    for (const std::string_view part : {prefix, name, suffix, tail}) {
      if (part.empty()) continue;
      std::memcpy(p, part.data(), part.size());
      p += part.size();
    }
    return std::string_view(start, size);
  }
  std::string_view Sensitivity() const {
    return ClassToSensitivity(FCard.Class_) >= 2 ? kHighSensitivity : kNormalSensitivity;
  }

  // Addresses a device would split are quoted in the ActiveSync forms; each
  // address goes out once.
  void WriteEmails(size_t max, std::string_view prefix) {
    // The texts written so far: views of the card's addresses, or of the
    // quoted forms kept beside them (slot n for the n-th written).
    std::string_view written[kEmailsMax];
    std::string quotedForms[kEmailsMax];
    size_t count = 0;
    max = std::min(max, kEmailsMax);
    for (const TvCardEmail& e : FCard.Email) {
      if (count >= max) break;
      std::string_view text = e.Email;
      // One already in quotes (as a quoted address reads back) is not
      // wrapped again, or each round trip would add a pair.
      const bool quoted = text.size() >= 2 && text.front() == '"' && text.back() == '"';
      if (FEAS && !quoted && std::any_of(text.begin(), text.end(), IsQuotedAddressChar)) {
        quotedForms[count] = "\"" + e.Email + "\"";
        text = quotedForms[count];
      }
      if (std::find(written, written + count, text) != written + count) continue;
      FOut.Leaf(prefix, kEmailElements[count], text);
      written[count++] = text;
    }
  }

  void WriteIMs(std::string_view prefix) {
    const std::string* written[kIMsMax];
    size_t count = 0;
    for (const TvCardIM& im : FCard.IM) {
      if (count >= kIMsMax) break;
      if (std::any_of(written, written + count, [&](const std::string* w) { return *w == im.IM; })) continue;
      FOut.Leaf(prefix, kIMWriteElements[count], im.IM);
      written[count++] = &im.IM;
    }
  }

  void WriteAddress(std::string_view prefix, const TAddressKind& kind) {
    for (const TvCardAddress& a : FCard.Address) {
      if (!HasAddressKind(a, kind.Flag)) continue;
      // The writer's order: city, country, postal code, state, street, and
      // the post office box last.
      for (size_t i = 0; i < kAddressPartCount; ++i)
        if (i != kPostOfficePart) FOut.Leaf(prefix, kind.Elements[i], a.*kAddressParts[i].Field);
      if (FSIFOrFull) FOut.Leaf(prefix, kind.Elements[kPostOfficePart], a.PostOffice);
      return;
    }
  }

  void WriteGAL() {
    FOut.Open(kGALElement);
    const std::string_view g = kGALPrefix;
    FOut.Leaf(g, "FirstName", FCard.Name.GivenName);
    FOut.Leaf(g, "LastName", FCard.Name.FamilyName);
    FOut.Leaf(g, "FileAs", FCard.FN);
    FOut.Leaf(g, "NickName", FCard.NickName);
    FOut.Leaf(g, "Title", FCard.Name.PrefixName);
    FOut.Leaf(g, "CompanyName", FCard.Org.OrgName);
    FOut.Leaf(g, "OfficeLocation", FCard.OfficeLocation);
    FOut.Leaf(g, "BusinessTelephoneNumber", PhoneOf(Bits({ptVOICE, ptWORK}), 0));
    FOut.Leaf(g, "HomeTelephoneNumber", PhoneOf(Bits({ptVOICE, ptHOME}), 0));
    FOut.Leaf(g, "MobileTelephoneNumber", PhoneOf(Bits({ptCELL}), 0));
    WriteEmails(1, g);
  }

  // A date-only value is stored negated; its date is what goes out. The
  // ActiveSync form is put together in the writer's own room (no string).
  void WriteDate(std::string_view prefix, std::string_view name, TDateTime value) {
    if (FEAS && value == 0) return;
    value = std::fabs(value);
    if (!FEAS) {
      FOut.Leaf(prefix, name, DateTimeToVersit(value, vkDate, tfUTC));
      return;
    }
    TDecodedDateTime d{};
    const TDateTime rounded = std::round(value * kSecondsPerDay) / kSecondsPerDay;
    if (!TryDecodeDateTime(rounded, d)) {
      FOut.Leaf(prefix, name, std::string_view());
      return;
    }
    // yyyy-mm-ddThh:nn:ss.000Z; the year lies within 1 to 9999.
    constexpr std::string_view kForm = "0000-00-00T00:00:00.000Z";
    char text[kForm.size()];
    std::memcpy(text, kForm.data(), kForm.size());
    const auto put = [&](size_t at, int value, int digits) {
      for (size_t i = at + static_cast<size_t>(digits); i-- > at; value /= 10) text[i] = static_cast<char>('0' + value % 10);
    };
    put(0, d.Year, 4);
    put(5, d.Month, 2);
    put(8, d.Day, 2);
    put(11, d.Hour, 2);
    put(14, d.Minute, 2);
    put(17, d.Second, 2);
    FOut.Leaf(prefix, name, std::string_view(text, kForm.size()));
  }

  bool WriteContact(const std::string& certificate) {
    const TvCard& c = FCard;
    // A group goes out only as a full ActiveSync item; nothing is written
    // for it otherwise.
    if (c.Kind == vkGroup && !FEASFull) return false;
    const std::string_view p1 = FEAS ? kContactsPrefix : "", p2 = FEAS ? kContacts2Prefix : "";
    FOut.Open(FEAS ? kEASRoot : kSIFRoot);
    if (FEAS)
      for (const auto& ns : kEASNamespaces) FOut.Attribute(ns[0], ns[1]);
    WriteEASBody(FOut, Tag(p1, kBodyElement), FCard.Note, FCard.AltNote, FOptions);
    if (c.Kind == vkGroup) {
      WriteEASCategories(FOut, Tag(p1, kCategoriesElement), c.Categories, FEAS);
      FOut.Leaf(kDLNameElement, c.FN);
      FOut.Leaf(kSensitivityElement, Sensitivity());
      if (!c.Email.empty()) {
        FOut.Open(kMembersElement);
        for (const TvCardEmail& e : c.Email) {
          FOut.Open(kMemberElement);
          FOut.Leaf(kAddressElement, e.Email);
          FOut.Leaf(kNameElement, e.Name);
          FOut.Close();
        }
        FOut.Close();
      }
      return true;
    }

    WriteDate(p1, "Anniversary", c.Anniversary);
    WriteDate(p1, "Birthday", c.BDay);
    FOut.Leaf(p1, "AssistantName", c.AssistantName);
    WriteEASCategories(FOut, Tag(p1, kCategoriesElement), c.Categories, FEAS);
    FOut.Leaf(p1, "CompanyName", c.Org.OrgName);
    FOut.Leaf(p1, "Department", c.Org.OrgUnit);
    FOut.Leaf(p1, "FileAs", c.FN);
    FOut.Leaf(p1, "FirstName", c.Name.GivenName);
    FOut.Leaf(p1, "JobTitle", c.Org.Title);
    // A card with a formatted name only would show no name on the device.
    const bool nameless = c.Name.GivenName.empty() && c.Name.FamilyName.empty() && c.Org.OrgName.empty();
    FOut.Leaf(p1, "LastName", !(FOptions & easFullItem) && nameless ? c.FN : c.Name.FamilyName);
    FOut.Leaf(p2, "ManagerName", c.ManagerName);
    FOut.Leaf(p1, "MiddleName", c.Name.AddName);
    FOut.Leaf(p2, "NickName", c.NickName);
    FOut.Leaf(p1, "OfficeLocation", c.OfficeLocation);
    FOut.Leaf(p1, "Spouse", c.SpouseName);
    FOut.Leaf(p1, "Suffix", c.Name.SuffixName);
    FOut.Leaf(p1, "Title", c.Name.PrefixName);
    if (std::any_of(c.URL.begin(), c.URL.end(), [](const TvCardURL& u) { return u.Types[utWORK]; }))
      FOut.Leaf(p1, kWebPageElement, URLOf(Bits({utWORK}), 0));
    if (FSIFOrFull) {
      FOut.Leaf(kCertificateElement, certificate);
      FOut.Leaf(kFreeBusyURLElement, c.FBURL);
      FOut.Leaf(kProfessionElement, c.Org.Role);
      FOut.Leaf(kSensitivityElement, Sensitivity());
    }
    if (FEASFull && c.Sex <= 2) FOut.Leaf(kGenderElement, c.Sex == 0 ? "0" : c.Sex == 1 ? "2" : "1");
    for (const TAddressKind& kind : kAddressKinds) WriteAddress(p1, kind);
    WriteEmails(kEmailsMax, p1);
    WriteIMs(p2);
    for (const TPhoneRule& rule : kPhoneRules) {
      if (!AllowedBy(rule.When, FSIFOrFull)) continue;
      const std::string_view prefix = rule.Prefix == pxFirst ? p1 : rule.Prefix == pxSecond ? p2 : std::string_view();
      // The other phone is any without a type word; flag 0 has none.
      const uint32_t excluded = rule.Element == kOtherPhoneElement ? rule.Excluded & ~1u : rule.Excluded;
      FOut.Leaf(prefix, rule.Element, PhoneOf(rule.Required, excluded));
    }
    if (FSIFOrFull) {
      FOut.Leaf(kSecondWebpageElement, URLOf(0, Bits({utHOME, utWORK})));
      FOut.Leaf(kHomeWebpageElement, URLOf(Bits({utHOME}), 0));
    }
    if (!c.Photo.Data.empty()) {
      if (FEAS) {
        FOut.Leaf(p1, kPictureElement, Base64EncodeStr(c.Photo.Data));
      } else {
        FOut.Open(kPhotoElement);
        // The SIF text gets its quotes back raw, so one inside the attribute
        // would end it early.
        std::string type = c.Photo.Type_;
        type.erase(std::remove(type.begin(), type.end(), '"'), type.end());
        if (!type.empty()) FOut.Attribute(kPhotoTypeAttribute, type);
        FOut.Text(Base64EncodeStr(c.Photo.Data));
        FOut.Close();
      }
    }
    if (FEASFull && !c.Attachments.empty()) WriteEASAttachments(FOut, c.Attachments);
    return true;
  }

  const TvCard& FCard;
  const bool FEAS;
  const int32_t FOptions;
  const bool FSIFOrFull, FEASFull;
  TXMLTextWriter FOut;
  std::array<char, 64> FTagRoom;  // the names of usual length
  std::string FTag;                // longer ones
  // FlagBits of each phone, in order: in the room here for a usual card.
  std::array<uint32_t, 16> FPhoneBitsRoom;
  std::vector<uint32_t> FPhoneBitsMore;
  std::span<const uint32_t> FPhoneBits;
  bool FPhoneBitsTaken = false;
};

}  // namespace

std::string EASContactToVCard(const std::string& XML, bool EAS, int32_t Options, TvCard* Card) {
  const TVersitLimits limits = Card ? Card->Limits : TVersitLimits();
  TXMLObject doc;
  const TXMLObject* item = ParseEASItem(XML, limits.MaxValueLength, doc);
  if (!item) return std::string();
  std::unique_ptr<TvCard> own;
  if (!Card) {
    own = std::make_unique<TvCard>();
    Card = own.get();
  }
  TContactReader(*item, EAS, Options, *Card).Read();
  return Card->GetVersitText();
}

std::string VCardToEASXML(const TvCard& Card, bool EAS, int32_t Options) {
  return TContactWriter(Card, EAS, Options).Write();
}

std::string SIFUnescapeXML(const std::string& XML) {
  static constexpr std::pair<std::string_view, char> kPairs[] = {
      {"&apos;", '\''}, {"&quot;", '"'}, {"&#13;", '\r'}, {"&#10;", '\n'}};
  std::string out = XML;
  for (const auto& [entity, ch] : kPairs) {
    if (out.find(entity) == std::string::npos) continue;
    std::string next;
    next.reserve(out.size());
    size_t from = 0, at;
    while ((at = out.find(entity, from)) != std::string::npos) {
      next.append(out, from, at - from);
      next.push_back(ch);
      from = at + entity.size();
    }
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

}  // namespace gs
