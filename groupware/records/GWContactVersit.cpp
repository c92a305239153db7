/*
 * Turns a stored contact into vCard, XML, SIF, EAS or LDIF text, and such text back into stored
 * contacts. Both directions go through a TvCard: export fills one from the contact's row, its
 * locations, attributes and attachments and then formats it; import first converts foreign formats
 * to vCard text, parses that and writes the same records. Letters from the calendar definitions
 * tell classes, location kinds and phone kinds apart, so the export and import mappings have to
 * stay mirror images. An import runs in one session transaction, with TImportState carrying the
 * session, ids and result from step to step. The contact row has to be written first, because the
 * records below it are stored under the id this gives.
 */
#include "groupware/records/GWContactVersit.h"

#include <set>
#include <string_view>
#include <vector>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitAccess.h"
#include "accounts/DomainUnitCore.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreServices.h"
#include "groupware/records/GWEventSubRecords.h"
#include "groupware/records/GWEventValues.h"
#include "groupware/records/GWEventVersit.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GWVersitAttachments.h"
#include "groupware/records/GWVersitParams.h"
#include "groupware/records/GroupwareAPI.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "groupware/records/PersonNames.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitText.h"
#include "runtime/CommandUnitLog.h"
#include "versit/EASContacts.h"
#include "versit/LDIFUnit.h"
#include "versit/VersitConvert.h"

namespace gs {

namespace {

constexpr const char* kHTMLFormat = "text/html";
constexpr const char* kPlainFormat = "text/plain";
constexpr const char* kXMLTarget = "xml";
constexpr const char* kXMPPPrefix = "xmpp:";
constexpr const char* kCardBegin = "BEGIN:VCARD";
constexpr const char* kCardEnd = "END:VCARD";
constexpr const char* kNoEditCounter = ";NOEDITCOUNTER";
constexpr const char* kAttributeCert = "cert";
// Set as the session's LastError both when an import throws and when its commit fails, so a caller
// cannot tell the two apart by it.
constexpr int32_t kErrorCommit = 10;
constexpr size_t kShortStringMax = 255;
// The location record has three email and three IM columns; AddPreferredFirst applies this one
// limit to both.
constexpr int32_t kLocationEmailsMax = 3;

// The contact columns a client's ";PARAMS=" may write: the contact's own
// values, no keys, owners, links or the UID.
const std::set<std::string>& ClientColumns() {
  // The names are kept in lower case, unlike the mixed-case names the import writes; a new column
  // belongs here in the same form.
  static const std::set<std::string> columns = {
      "itmfolder",     "itmclassifyas",     "itmsortstring", "itmcategory",      "itmdescription",
      "itmdescformat", "itmsharetype",      "itmtitle",      "itmsuffix",        "itmsurname",
      "itmfirstname",  "itmmiddlename",     "itmnickname",   "itmassistantname", "itmmanagername",
      "itmspouse",     "itmofficelocation", "itmbdate",      "itmanniversary",   "itmgender",
      "itmjobtitle",   "itmprofession",     "itmcompany",    "itmdepartment",    "itminternetfreebusy",
  };
  return columns;
}

// The TEL types each phone kind is exported with, by calendar key.
struct TPhoneKind {
  // The key is looked up in the calendar definitions to get the code that is stored; the code
  // itself is never written here.
  const char* Key;
  // An initializer_list does not own its words, so entries have to be built in place in a static
  // table such as kPhoneKinds, not assembled at run time.
  std::initializer_list<std::string_view> Types;
};
// PhoneKey is the way back: the types listed here for a key lead it to that same key, for example
// WORK and VOICE to PHONEWORK2, WORK alone to PHONECOMPANY. A change on one side needs the
// matching change on the other, or a phone moves to another column after an export and import.
const TPhoneKind kPhoneKinds[] = {
    {"PHONEHOME1", {"PREF", "HOME", "VOICE"}},
    {"PHONEHOME2", {"HOME", "VOICE"}},
    {"PHONEASSISTANT", {"X-ASSISTANT"}},
    {"PHONEWORK1", {"PREF", "WORK", "VOICE"}},
    {"PHONEWORK2", {"WORK", "VOICE"}},
    {"PHONEFAXHOME", {"HOME", "FAX"}},
    {"PHONEFAXWORK", {"WORK", "FAX"}},
    {"PHONECALLBACK", {"X-CALLBACK"}},
    {"PHONECOMPANY", {"WORK"}},
    {"PHONECAR", {"CAR"}},
    {"PHONEISDN", {"ISDN"}},
    {"PHONEMOBILE", {"CELL"}},
    {"PHONEOTHER", {""}},
    {"PHONEOTHERFAX", {"FAX"}},
    {"PHONEPAGER", {"PAGER"}},
    {"PHONEPRIMARY", {"PREF"}},
    {"PHONERADIO", {"X-RADIO"}},
    {"PHONETELEX", {"X-TELEX"}},
    {"PHONEHEARING", {"X-HEARING"}},
};

// Finds a type word's place in its table by exact, case-sensitive comparison. A word the table
// lacks gives 0, the same as the first entry, so a misspelt word raises no error but sets or tests
// the first flag.
template <size_t N>
size_t TypeIndex(const std::string_view (&Table)[N], std::string_view Word) {
  for (size_t i = 0; i < N; ++i)
    if (Table[i] == Word) return i;
  return 0;
}

// The flag array is indexed by the word's place in the table, so Types needs at least as many
// elements as Table; the compiler does not check that M covers N.
template <size_t N, size_t M>
void SetType(std::array<bool, M>& Types, const std::string_view (&Table)[N], std::string_view Word) {
  Types[TypeIndex(Table, Word)] = true;
}

template <size_t N, size_t M>
bool HasType(const std::array<bool, M>& Types, const std::string_view (&Table)[N], std::string_view Word) {
  return Types[TypeIndex(Table, Word)];
}

// FindParamKey gives a position above 0 for a key that is present; the key's value, even an empty
// one, plays no part.
bool HasKey(const std::string& Params, const char* Key) { return FindParamKey(Params, Key) > 0; }

std::string KeyValue(const std::string& Params, const char* Key) {
  return GetOrSetParamValue(Params, Key, false, false, std::string());
}

// The stored code of a definition key. Export compares columns with it and import writes it, so
// both follow the definitions instead of fixed letters.
std::string Letter(const char* Key) { return CalendarDefinition(Key); }

// Cuts to 255 bytes, counted in bytes and not in characters; shorter text passes unchanged.
std::string ShortString(std::string Text) {
  if (Text.size() > kShortStringMax) Text.resize(kShortStringMax);
  return Text;
}

// One result row with the column index that ResultRows filled. The row text is copied but the
// index is only pointed to, so the index has to outlive the TRow.
struct TRow {
  std::string Row;
  const THeaderIndexList* Index = nullptr;
  std::string Field(const char* Column) const { return GetResultField(Row, Column, *Index); }
};

// Dates are stored as Julian day numbers. A day of 0 or below stands for no date and becomes 0,
// the value JulianText turns back into "0".
TDateTime JulianColumn(const std::string& Text) {
  const int64_t day = ColumnNumber(Text);
  return day > 0 ? JulianDayToDate(static_cast<int32_t>(day)) : 0;
}

std::string JulianText(TDateTime Date) { return std::to_string(Date == 0 ? 0 : DateToJulianDay(Date)); }

// ---- export --------------------------------------------------------------------------------

void AddVCardEmail(TvCard& Card, const std::string& Address, const std::string& Name, bool Primary) {
  // Empty and repeated addresses are skipped, and the first one keeps its flags: an address
  // already listed without PREF does not gain it when a later location names it as LctEmail1.
  if (Address.empty()) return;
  for (const TvCardEmail& email : Card.Email)
    if (email.Email == Address) return;
  TvCardEmail email;
  SetType(email.Types, VersitEmailTypes, "INTERNET");
  if (Primary) SetType(email.Types, VersitEmailTypes, "PREF");
  email.Email = Address;
  // Only members of a contact list carry a name with their address; StoreContactLocations writes
  // it back as LctDescription.
  if (Card.Kind == vkGroup) email.Name = Name;
  Card.Email.push_back(std::move(email));
}

void AddVCardIM(TvCard& Card, const std::string& Address, bool Primary) {
  if (Address.empty()) return;
  for (const TvCardIM& im : Card.IM)
    if (im.IM == Address) return;
  TvCardIM im;
  SetType(im.Types, VersitIMTypes, "PERSONAL");
  if (Primary) SetType(im.Types, VersitIMTypes, "PREF");
  im.IM = Address;
  Card.IM.push_back(std::move(im));
}

void AddVCardURL(TvCard& Card, const std::string& URL, std::string_view Flag) {
  if (URL.empty()) return;
  TvCardURL url;
  SetType(url.Types, VersitURLTypes, Flag);
  url.URL = URL;
  Card.URL.push_back(std::move(url));
}

// Adds the card's phones, emails, IMs, addresses and web pages from the location rows. Each row
// gives one address, even when its address columns are empty, while the web pages are gathered by
// kind and added after the loop.
void LoadContactLocations(TvCard& Card, const std::string& SessionID, const std::string& ItemID) {
  THeaderIndexList index;
  const std::vector<std::string> rows =
      ResultRows(GroupwareAPI().GetContactLocations(SessionID, ItemID, std::string()), index);
  if (rows.empty()) return;
  const auto defs = CalendarDefinitions();
  std::string homeURL, workURL, otherURL;
  for (const std::string& text : rows) {
    const TRow row{text, &index};
    for (const std::string& code : defs->PhoneCodes) {
      const TPhoneKind* kind = nullptr;
      // Looks for the table entry whose definition value is this code. A code without an entry
      // leaves kind null and is exported as a phone without a particular type.
      for (const TPhoneKind& k : kPhoneKinds)
        if (defs->Value(k.Key) == code) {
          kind = &k;
          break;
        }
      // Codes without a kind all read the column of the empty code, so one number can turn up
      // several times in a row; the check after the push drops the repeats.
      const std::string value = TrimSpaces(row.Field(PhoneFieldName(kind ? code : std::string()).c_str()));
      if (value.empty()) continue;
      TvCardPhone phone;
      phone.Phone = value;
      if (kind)
        for (std::string_view type : kind->Types) SetType(phone.Types, VersitPhoneTypes, type);
      else
        SetType(phone.Types, VersitPhoneTypes, "");
      Card.Phone.push_back(std::move(phone));
      // PhoneAlreadyListed compares the last phone with those before it, so the phone has to be on
      // the list before the test and is taken off again when it repeats one.
      if (PhoneAlreadyListed(Card)) Card.Phone.pop_back();
    }
    const std::string description = row.Field("LctDescription");
    // The first email and the first IM of each row are marked preferred, so a contact with several
    // locations can have several preferred ones.
    AddVCardEmail(Card, ShortString(row.Field("LctEmail1")), description, true);
    AddVCardEmail(Card, ShortString(row.Field("LctEmail2")), description, false);
    AddVCardEmail(Card, ShortString(row.Field("LctEmail3")), description, false);
    AddVCardIM(Card, ShortString(row.Field("LctIM")), true);
    AddVCardIM(Card, ShortString(row.Field("LctIM2")), false);
    AddVCardIM(Card, ShortString(row.Field("LctIM3")), false);

    TvCardAddress address;
    address.Street = row.Field("LctStreet");
    address.Locality = row.Field("LctCity");
    address.Country = row.Field("LctCountry");
    address.Region = row.Field("LctState");
    address.PostalCode = row.Field("LctZIP");
    address.Label_ = description;
    const std::string type = ShortString(row.Field("LctType"));
    const std::string webPage = row.Field("LctWebPage");
    // The location letter decides both the address type and which web page the row supplies. A
    // later row of the same kind replaces the page kept so far, even with an empty one, and
    // AddVCardURL skips a page that ends up empty. Mailing rows supply no page.
    if (type == Letter("LOCATIONHOME")) {
      SetType(address.Types, VersitAddressTypes, "HOME");
      homeURL = webPage;
    } else if (type == Letter("LOCATIONOFFICE")) {
      SetType(address.Types, VersitAddressTypes, "WORK");
      workURL = webPage;
    } else if (type == Letter("LOCATIONMAILING")) {
      SetType(address.Types, VersitAddressTypes, "POSTAL");
    } else {
      SetType(address.Types, VersitAddressTypes, "");
      otherURL = webPage;
    }
    Card.Address.push_back(std::move(address));
  }
  AddVCardURL(Card, homeURL, "HOME");
  AddVCardURL(Card, workURL, "WORK");
  AddVCardURL(Card, otherURL, "");
}

void LoadContactAttributes(TvCard& Card, const std::string& SessionID, const std::string& ItemID) {
  THeaderIndexList index;
  for (const std::string& text : ResultRows(GroupwareAPI().GetItemAttributes(SessionID, ItemID), index)) {
    const TRow row{text, &index};
    const std::string type = row.Field("AtrType");
    const std::string data = row.Field("DataValue");
    if (type == kAttributeTypeX) {
      AddVersitAttribute(Card.X, row.Field("AtrParam"), data, std::string(), std::string());
    } else if (type == kAttributeTypeXAttr) {
      // The data holds property name, property MD5, attribute name and URL-encoded value in this
      // order, as StoreContactAttributes joins them. Fields 0 to 3 are read directly, so
      // SplitAttributeData has to give at least four.
      const std::vector<std::string> fields = SplitAttributeData(data);
      AddVersitAttribute(Card.X_Attributes, fields[2], URLDecode(fields[3]), fields[0], fields[1], veNone);
    } else if (type == kAttributeCert) {
      Card.Key = data;
    }
  }
}

// Instant messaging may be offered to the session's user.
bool UserMayUseIM(const TGWSessionObject& Session) {
  if (GroupwareRecordsSettings().IMDisabled) return false;
  return CheckServiceAccess(&Session.User, GetAddressDomain(Session.Email), catIM, nullptr);
}

void CompleteServedAddress(TvCard& Card, const TGWSessionObject& Session) {
  if (Card.Kind == vkGroup || Card.Email.empty() || (!Card.FBURL.empty() && !Card.IM.empty())) return;
  const std::string first = Card.Email.front().Email;
  if (!IsLocalDomain(GetAddressDomain(first))) return;
  if (Card.FBURL.empty()) Card.FBURL = GroupwareAPI().GetFreeBusyURL(first);
  if (Card.IM.empty() && UserMayUseIM(Session)) {
    TvCardIM im;
    SetType(im.Types, VersitIMTypes, "PERSONAL");
    im.IM = kXMPPPrefix + first;
    Card.IM.push_back(std::move(im));
  }
}

// Builds the card from the stored records and gives its text in the format Params asks for. An
// unknown session or a contact without a row gives an empty text and leaves Out null, because the
// card is moved there only at the end.
std::string ExportContact(const std::string& SessionID, std::string ItemID, const std::string& Params,
                          std::unique_ptr<TvCard>* Out) {
  if (Out) Out->reset();
  IGroupwareAPI& api = GroupwareAPI();
  TGWSessionObject* session = nullptr;
  size_t groupIndex = 0;
  if (!api.GetGroupSession(SessionID, session, groupIndex) || !session || groupIndex >= session->GroupSessions.size())
    return std::string();
  // With this key the caller's id is taken as a UID to look up, and ItemID is replaced by the item
  // found; this has to come before the first read by ItemID.
  if (HasKey(Params, kMatchUIDKey)) {
    std::string ignored;
    ResolveItemUID(false, "ITM", "Itm", SessionID, ItemID, Params, ItemID, ignored);
  }
  THeaderIndexList index;
  const std::vector<std::string> rows = ResultRows(api.GetContactInfo(SessionID, ItemID), index);
  if (rows.empty()) return std::string();
  const TRow row{rows.front(), &index};

  auto card = std::make_unique<TvCard>();
  if (row.Field("ItmClass") == Letter("CONTACTCLASSLIST")) card->Kind = vkGroup;
  card->Filter = KeyValue(Params, kFilterKey);
  card->UID = row.Field("ITM_ID");
  card->Created = UnixToEventTime(ColumnNumber(row.Field("Itm_Created")));
  card->Modified = UnixToEventTime(ColumnNumber(row.Field("Itm_Modified")));
  card->Class_ = ShareTypeToClass(row.Field("ItmShareType"));
  card->Categories = row.Field("ItmCategory");
  card->Note = row.Field("ItmDescription");
  // An HTML description is kept as it is in AltNote, and Note gets the plain text made from it.
  // The import looks at AltNote first, so the HTML form survives a round trip.
  if (LowerCaseAscii(row.Field("ItmDescFormat")) == kHTMLFormat) {
    card->AltNote = card->Note;
    card->Note = HTMLToUTF8Text(card->AltNote, std::string());
  }
  card->FN = row.Field("ItmClassifyAs");
  card->SortString = row.Field("ItmSortString");
  card->Name.PrefixName = row.Field("ItmTitle");
  card->Name.SuffixName = row.Field("ItmSuffix");
  card->Name.FamilyName = row.Field("ItmSurname");
  card->Name.GivenName = row.Field("ItmFirstname");
  card->Name.AddName = row.Field("ItmMiddlename");
  card->NickName = row.Field("ItmNickName");
  card->AssistantName = row.Field("ItmAssistantName");
  card->ManagerName = row.Field("ItmManagerName");
  card->SpouseName = row.Field("ItmSpouse");
  card->OfficeLocation = row.Field("ItmOfficeLocation");
  card->BDay = JulianColumn(row.Field("ItmBDate"));
  card->Anniversary = JulianColumn(row.Field("ItmAnniversary"));
  card->Sex = static_cast<uint32_t>(ColumnNumber(row.Field("ItmGender")));
  card->Org.Title = row.Field("ItmJobTitle");
  card->Org.Role = row.Field("ItmProfession");
  card->Org.OrgName = row.Field("ItmCompany");
  card->Org.OrgUnit = row.Field("ItmDepartment");

  LoadContactLocations(*card, SessionID, ItemID);
  const std::string itmUID = row.Field("ItmUID");
  // A contact that came with its own UID is exported under it, and the item id moves to ServerUID.
  // Without one, the item id set above stays as the UID.
  if (!itmUID.empty()) {
    card->ServerUID = card->UID;
    card->UID = itmUID;
  }
  card->FBURL = row.Field("ItmInternetFreeBusy");
  CompleteServedAddress(*card, *session);
  LoadContactAttributes(*card, SessionID, ItemID);
  LoadVersitAttachments(*session, groupIndex, ItemID, card->Attachments, card.get(), HasKey(Params, kEmbedAttKey));

  int32_t formatNumber = 0;
  const TVersitDataType dataType = GetVersitDataType(Params, formatNumber, std::string());
  std::string result;
  if (dataType == vdtSIF || dataType == vdtEAS) {
    result = VCardToEASXML(*card, dataType == vdtEAS, formatNumber);
  } else if (dataType == vdtLDIF) {
    result = VCardToLDIF(*card);
  } else {
    const std::string version = KeyValue(Params, kVersionKey);
    // The version has to be set before GetVersit writes the text; without the parameter the card
    // keeps its default version.
    if (!version.empty()) card->SetVersion(version);
    result = card->GetVersit(true);
    // XML is not written from the card directly: the finished vCard text is converted.
    if (dataType == vdtXML) result = ConvertVersitFormat(result, kXMLTarget);
  }
  if (Out) *Out = std::move(card);
  return result;
}

// ---- import ---------------------------------------------------------------------------------

struct TImportState {
  std::string SessionID;
  TGWSessionObject* Session = nullptr;
  size_t GroupIndex = 0;
  // CallerItemID stays as the caller gave it, while ItemID may be changed by a UID match;
  // ImportVCard resets ItemID from it for each card.
  std::string CallerItemID;
  std::string ItemID;
  std::string Params;
  std::string ExtraParams;
  // The id of the contact written or found for the current card. It is cleared at the start of
  // each card, so after a list it holds the outcome of the last one.
  std::string Result;
  bool ItemModified = false;
};

// Gives an index and not a reference, since a later push_back may move the addresses in memory.
size_t AddAddressOfType(TvCard& Card, std::string_view Flag) {
  TvCardAddress address;
  SetType(address.Types, VersitAddressTypes, Flag);
  Card.Address.push_back(std::move(address));
  return Card.Address.size() - 1;
}

// The first three addresses, those marked preferred first; the names of
// the columns come from Column(n) for n = 1, 2, 3.
template <typename TItem, typename TColumn>
void AddPreferredFirst(std::string& Write, const std::vector<TItem>& Items, bool (*Preferred)(const TItem&),
                       const std::string& (*Address)(const TItem&), TColumn Column) {
  int32_t n = 1;
  // Two passes keep the card's order within each group. Of a, b (preferred), c and d, the first
  // pass writes b as number 1, the second a and c as 2 and 3; d is counted but not written.
  for (const bool pass : {true, false})
    for (const TItem& item : Items) {
      if (Preferred(item) != pass || Address(item).empty()) continue;
      if (n <= kLocationEmailsMax) AppendEncodedParam(Write, Column(n), Address(item));
      ++n;
    }
}

// The phone kind of a phone of the card, as a calendar key.
const char* PhoneKey(const TvCardPhone& Phone) {
  const auto has = [&](std::string_view Word) { return HasType(Phone.Types, VersitPhoneTypes, Word); };
  if (has("FAX")) return has("HOME") ? "PHONEFAXHOME" : has("WORK") ? "PHONEFAXWORK" : "PHONEOTHERFAX";
  if (has("HOME")) return has("PREF") ? "PHONEHOME1" : "PHONEHOME2";
  if (has("WORK")) return has("PREF") ? "PHONEWORK1" : has("VOICE") ? "PHONEWORK2" : "PHONECOMPANY";
  static constexpr std::pair<std::string_view, const char*> kRest[] = {
      {"CAR", "PHONECAR"},
      {"ISDN", "PHONEISDN"},
      {"PAGER", "PHONEPAGER"},
      {"CELL", "PHONEMOBILE"},
      {"PREF", "PHONEPRIMARY"},
      {"X-RADIO", "PHONERADIO"},
      {"X-TELEX", "PHONETELEX"},
      {"X-HEARING", "PHONEHEARING"},
      {"X-CALLBACK", "PHONECALLBACK"},
      {"X-ASSISTANT", "PHONEASSISTANT"},
  };
  for (const auto& [word, key] : kRest)
    if (has(word)) return key;
  return "PHONEOTHER";
}

// Writes one number per phone kind, since each kind has a single column. The first phone of a kind
// wins: of two mobile numbers the second is skipped.
void AddLocationPhones(std::string& Write, const TvCard& Card) {
  std::string used;
  for (const TvCardPhone& phone : Card.Phone) {
    if (phone.Phone.empty()) continue;
    const std::string code = Letter(PhoneKey(phone));
    if (code.empty() || used.find(code) != std::string::npos) continue;
    used += code;
    AppendEncodedParam(Write, PhoneFieldName(code), phone.Phone);
  }
}

bool EmailPreferred(const TvCardEmail& Email) { return HasType(Email.Types, VersitEmailTypes, "PREF"); }
const std::string& EmailAddress(const TvCardEmail& Email) { return Email.Email; }
bool IMPreferred(const TvCardIM& IM) { return HasType(IM.Types, VersitIMTypes, "PREF"); }
const std::string& IMAddress(const TvCardIM& IM) { return IM.IM; }

// Replaces the contact's locations with those of the card. The old ones are deleted under ItemID,
// which is empty for a new contact, and the new ones are added under Result, the id AddContactInfo
// gave.
void StoreContactLocations(TImportState& St, TvCard& Card) {
  IGroupwareAPI& api = GroupwareAPI();
  if (!St.ItemID.empty()) api.DeleteContactLocation(St.SessionID, St.ItemID, std::string());
  if (Card.Kind == vkGroup) {
    // A contact list without members still gets one location row: the added entry has no address,
    // so only its type is written.
    if (Card.Email.empty()) {
      TvCardEmail empty;
      SetType(empty.Types, VersitEmailTypes, "INTERNET");
      Card.Email.push_back(std::move(empty));
    }
    for (size_t i = 0; i < Card.Email.size(); ++i) {
      std::string write;
      // The first entry of a list is stored as LOCATIONOTHER, those after it as LOCATIONLIST, so
      // the order of the card's emails matters here.
      AppendEncodedParam(write, "LctType", Letter(i == 0 ? "LOCATIONOTHER" : "LOCATIONLIST"));
      if (!Card.Email[i].Email.empty()) {
        AppendEncodedParam(write, "LctDescription", Card.Email[i].Name);
        AppendEncodedParam(write, "LctEmail1", Card.Email[i].Email);
      }
      api.AddContactLocation(St.SessionID, St.Result, write);
    }
    return;
  }
  // Index of the last address of each kind, -1 when there is none; this is the address that
  // receives the web page of its kind. An address marked both HOME and WORK counts as home.
  intptr_t home = -1, work = -1, other = -1;
  for (size_t i = 0; i < Card.Address.size(); ++i) {
    const auto& types = Card.Address[i].Types;
    if (HasType(types, VersitAddressTypes, "HOME"))
      home = static_cast<intptr_t>(i);
    else if (HasType(types, VersitAddressTypes, "WORK"))
      work = static_cast<intptr_t>(i);
    else if (HasType(types, VersitAddressTypes, ""))
      other = static_cast<intptr_t>(i);
  }
  // Emails, IMs and phones are written only with a home location, so one is added when the card
  // has none; otherwise they would be lost.
  if (home < 0) home = static_cast<intptr_t>(AddAddressOfType(Card, "HOME"));
  std::string homeURL, workURL, otherURL;
  for (const TvCardURL& url : Card.URL) {
    if (HasType(url.Types, VersitURLTypes, "HOME")) {
      homeURL = url.URL;
    } else if (HasType(url.Types, VersitURLTypes, "WORK")) {
      workURL = url.URL;
      // A web page needs a location to be stored in, so a work or other page without a matching
      // address gets an empty one. Of several pages of a kind the last is kept.
      if (work < 0) work = static_cast<intptr_t>(AddAddressOfType(Card, "WORK"));
    } else {
      otherURL = url.URL;
      if (other < 0) other = static_cast<intptr_t>(AddAddressOfType(Card, ""));
    }
  }
  bool homeWritten = false;
  for (size_t i = 0; i < Card.Address.size(); ++i) {
    const TvCardAddress& address = Card.Address[i];
    const intptr_t at = static_cast<intptr_t>(i);
    std::string letter, webPage;
    const bool isHome = HasType(address.Types, VersitAddressTypes, "HOME");
    if (isHome) {
      letter = Letter("LOCATIONHOME");
      if (at == home) webPage = homeURL;
    } else if (HasType(address.Types, VersitAddressTypes, "WORK")) {
      letter = Letter("LOCATIONOFFICE");
      if (at == work) webPage = workURL;
    } else if (HasType(address.Types, VersitAddressTypes, "POSTAL")) {
      letter = Letter("LOCATIONMAILING");
    } else {
      letter = Letter("LOCATIONOTHER");
      if (at == other) webPage = otherURL;
    }
    std::string write;
    AppendEncodedParam(write, "LctType", letter);
    AppendEncodedParam(write, "LctWebPage", webPage);
    AppendEncodedParam(write, "LctStreet", address.Street);
    AppendEncodedParam(write, "LctCity", address.Locality);
    AppendEncodedParam(write, "LctCountry", address.Country);
    AppendEncodedParam(write, "LctState", address.Region);
    AppendEncodedParam(write, "LctZIP", address.PostalCode);
    AppendEncodedParam(write, "LctDescription", address.Label_);
    // Only the first home location takes the contact's emails, IMs and phones, so that several
    // home addresses do not store them repeatedly.
    if (isHome && !homeWritten) {
      homeWritten = true;
      AddPreferredFirst(write, Card.Email, EmailPreferred, EmailAddress,
                        [](int32_t n) { return "LctEmail" + std::to_string(n); });
      AddPreferredFirst(write, Card.IM, IMPreferred, IMAddress,
                        [](int32_t n) { return n == 1 ? std::string("LctIM") : "LctIM" + std::to_string(n); });
      AddLocationPhones(write, Card);
    }
    api.AddContactLocation(St.SessionID, St.Result, write);
  }
}

// Replaces the contact's extra attributes in the same way as the locations: delete under ItemID,
// add under Result. The type given with each one is what LoadContactAttributes sorts them by at
// export.
void StoreContactAttributes(TImportState& St, const TvCard& Card) {
  IGroupwareAPI& api = GroupwareAPI();
  if (!St.ItemID.empty()) api.DeleteItemAttribute(St.SessionID, St.ItemID, std::string(), std::string());
  const std::string typeParam = "AtrType=";
  for (const TVersitAttribute& x : Card.X)
    if (!x.Name.empty())
      api.AddItemAttribute(St.SessionID, St.Result, x.Value,
                           typeParam + kAttributeTypeX + "&AtrParam=" + URLEncode(x.Name));
  for (const TVersitAttribute& a : Card.X_Attributes)
    api.AddItemAttribute(St.SessionID, St.Result,
                         a.PropName + ";" + a.PropMD5 + ";" + a.Name + ";" + URLEncode(a.Value),
                         typeParam + kAttributeTypeXAttr);
  if (!Card.Key.empty()) api.AddItemAttribute(St.SessionID, St.Result, Card.Key, typeParam + kAttributeCert);
}

// Writes one card as a contact: completes the name, finds the item to update, writes the contact
// row and then the records under it. Result stays empty when the text holds no card or the contact
// row could not be written, and nothing below the row is then stored.
void ImportVCard(TImportState& St, const std::string& Text) {
  IGroupwareAPI& api = GroupwareAPI();
  St.Result.clear();
  St.ItemModified = false;
  // Each card starts from the caller's id: a UID match of one card is that
  // card's alone.
  St.ItemID = St.CallerItemID;
  TvCard card;
  card.SetVersit(Text);
  if (card.Data.ObjectType.empty()) return;
  const bool list = card.Kind == vkGroup;

  // Completes whichever half of the name is missing. Family "Smith" and given "Ann" give the full
  // name "Smith Ann"; with a full name alone, SplitPersonName fills the parts, and additional name
  // and prefix are emptied first. A card with both is left alone.
  if (card.FN.empty()) {
    card.FN = TrimSpaces(card.Name.FamilyName + " " + card.Name.GivenName);
  } else if (card.Name.FamilyName.empty() && card.Name.GivenName.empty()) {
    card.Name.AddName.clear();
    card.Name.PrefixName.clear();
    SplitPersonName(card.FN, std::string(), card.Name.GivenName, card.Name.FamilyName, card.Name.AddName,
                    card.Name.PrefixName);
  }
  // Asked to verify, the import looks for a contact with the same full name, or the same surname
  // and first name. The first match becomes the result and nothing is written; without a match the
  // import goes on. GWSQLLiteral is needed because the names come from the imported text and
  // become part of the filter.
  if (HasVerifyParam(St.Params)) {
    if (!card.FN.empty()) {
      const std::string filter = "ItmClassifyAs=" + GWSQLLiteral(card.FN) +
                                 " OR (ItmSurName=" + GWSQLLiteral(card.Name.FamilyName) +
                                 " AND ItmFirstName=" + GWSQLLiteral(card.Name.GivenName) + ")";
      THeaderIndexList index;
      const std::vector<std::string> rows =
          ResultRows(api.GetContactList(St.SessionID, filter, std::string(), std::string()), index);
      if (!rows.empty()) St.Result = GetResultField(rows.front(), "ITM_ID", index);
    }
    if (!St.Result.empty()) return;
  }

  std::string write;
  // A match on the card's UID sets ItemID, turning the import into an update of that contact. It
  // has to run before AddContactInfo, and before the old locations and attributes are deleted by
  // ItemID.
  ResolveItemUID(false, "ITM", "Itm", St.SessionID, card.UID, St.Params, St.ItemID, write);
  AppendEncodedParam(write, "ItmClass", Letter(list ? "CONTACTCLASSLIST" : "CONTACTCLASSCONTACT"));
  AppendEncodedParam(write, "ItmShareType", ClassToShareType(card.Class_));
  AppendEncodedParam(write, "ItmCategory", card.Categories);
  if (!card.AltNote.empty()) {
    AppendEncodedParam(write, "ItmDescription", card.AltNote);
    AppendEncodedParam(write, "ItmDescFormat", kHTMLFormat);
  } else {
    AppendEncodedParam(write, "ItmDescription", card.Note);
    AppendEncodedParam(write, "ItmDescFormat", kPlainFormat);
  }
  AppendEncodedParam(write, "ItmClassifyAs", card.FN);
  AppendEncodedParam(write, "ItmSortString", card.SortString);
  AppendEncodedParam(write, "ItmInternetFreeBusy", card.FBURL);
  AppendEncodedParam(write, "ItmGender", std::to_string(card.Sex));
  AppendEncodedParam(write, "ItmNickName", card.NickName);
  AppendEncodedParam(write, "ItmAssistantName", card.AssistantName);
  AppendEncodedParam(write, "ItmManagerName", card.ManagerName);
  AppendEncodedParam(write, "ItmSpouse", card.SpouseName);
  AppendEncodedParam(write, "ItmOfficeLocation", card.OfficeLocation);
  AppendEncodedParam(write, "ItmTitle", card.Name.PrefixName);
  AppendEncodedParam(write, "ItmSuffix", card.Name.SuffixName);
  AppendEncodedParam(write, "ItmSurname", card.Name.FamilyName);
  AppendEncodedParam(write, "ItmFirstName", card.Name.GivenName);
  AppendEncodedParam(write, "ItmMiddleName", card.Name.AddName);
  AppendEncodedParam(write, "ItmBDate", JulianText(card.BDay));
  AppendEncodedParam(write, "ItmAnniversary", JulianText(card.Anniversary));
  AppendEncodedParam(write, "ItmJobTitle", card.Org.Title);
  AppendEncodedParam(write, "ItmProfession", card.Org.Role);
  AppendEncodedParam(write, "ItmCompany", card.Org.OrgName);
  AppendEncodedParam(write, "ItmDepartment", card.Org.OrgUnit);
  // The client's extra columns come after those of the card and have already been cut down by
  // AllowedContactParams.
  write += St.ExtraParams;

  St.Result = api.AddContactInfo(St.SessionID, write, St.ItemID, std::string());
  if (St.Result.empty()) return;
  StoreContactLocations(St, card);
  StoreContactAttributes(St, card);
  StoreVersitAttachments(*St.Session, St.GroupIndex, St.Result, card.Attachments, St.ItemModified, &card, St.Params);
  api.SetItemTags(St.SessionID, St.Result, card.Categories, kNoEditCounter);
  // This second call names no columns and passes the client's parameters, which the first call
  // left out; it comes after locations, attributes, attachments and tags are stored.
  api.AddContactInfo(St.SessionID, std::string(), St.Result, St.Params);
}

// Cuts the text after each END:VCARD and imports the pieces in order. A last piece without the end
// mark reaches to the end of the text, and pieces that are empty after trimming are skipped. Since
// end always lies beyond start, the loop ends.
void ImportVCardList(TImportState& St, const std::string& Text) {
  const std::string endMark = kCardEnd;
  size_t start = 0;
  while (start < Text.size()) {
    size_t end = Text.find(endMark, start);
    end = end == std::string::npos ? Text.size() : end + endMark.size();
    const std::string piece = TrimSpaces(Text.substr(start, end - start));
    start = end;
    if (!piece.empty()) ImportVCard(St, piece);
  }
}

void ImportData(TImportState& St, std::string& Data) {
  St.ExtraParams = AllowedContactParams(KeyValue(St.Params, kParamsKey));
  int32_t formatNumber = 0;
  const TVersitDataType dataType = GetVersitDataType(St.Params, formatNumber, Data);
  if (dataType == vdtSIF || dataType == vdtEAS) {
    std::unique_ptr<TvCard> stored;
    // For EAS data the stored contact is read first and handed to the conversion together with the
    // new data. When it cannot be read, as for an unknown id, stored is null and the conversion
    // gets a null pointer.
    if (dataType == vdtEAS) ExportContact(St.SessionID, St.ItemID, std::string(), &stored);
    Data = EASContactToVCard(Data, dataType == vdtEAS, formatNumber, stored.get());
  } else if (dataType == vdtLDIF) {
    Data = LDIFToVCards(Data, nullptr);
  }
  // The first and last BEGIN:VCARD are at the same place when there is one card, and both searches
  // fail alike when there is none; either way the whole text is taken as one card. Two or more go
  // through the list import.
  if (Data.find(kCardBegin) == Data.rfind(kCardBegin))
    ImportVCard(St, Data);
  else
    ImportVCardList(St, Data);
}

}  // namespace

// The form in which two numbers are compared: spaces are removed and ASCII capitals lowered, other
// signs stay. "+1 800 CALL" becomes "+1800call", while "1-800" and "1800" remain different.
std::string NormalizePhone(const std::string& Text) {
  std::string out;
  for (const char c : Text)
    if (c != ' ') out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Tells whether the last phone repeats an earlier one. Number and types both have to match, so the
// same number listed as home and as work is kept twice.
bool PhoneAlreadyListed(const TvCard& Card) {
  if (Card.Phone.size() < 2) return false;
  const TvCardPhone& added = Card.Phone.back();
  const std::string number = NormalizePhone(added.Phone);
  for (size_t i = 0; i + 1 < Card.Phone.size(); ++i)
    if (NormalizePhone(Card.Phone[i].Phone) == number && Card.Phone[i].Types == added.Types) return true;
  return false;
}

// Lets no exception out: a failed export looks like a missing contact, with an empty text and a
// null Card.
std::string ExportContactVersit(const std::string& SessionID, std::string ItemID, const std::string& Params,
                                std::unique_ptr<TvCard>* Card) {
  try {
    return ExportContact(SessionID, std::move(ItemID), Params, Card);
  } catch (...) {
    if (Card) Card->reset();
    return std::string();
  }
}

// Compares the contact's email addresses with Emails regardless of order. Both lists are sorted,
// so the caller's list comes back reordered. The contact's side is cut to the bare address by
// ExtractAddress, so Emails has to hold addresses in that form to match. A contact that cannot be
// exported gives False.
bool ContactEmailsEqual(TAnsiStringList& Emails, const std::string& SessionID, const std::string& ItemID,
                        std::unique_ptr<TvCard>* Card) {
  const std::string text = ExportContactVersit(SessionID, ItemID, std::string());
  if (text.empty()) return false;
  TvCard temporary;
  TvCard* card = &temporary;
  // The parsed contact is left in the caller's card, which is created when null; an existing one
  // is filled again. When the export gave no text, Card has not been touched.
  if (Card) {
    if (!*Card) *Card = std::make_unique<TvCard>();
    card = Card->get();
  }
  card->SetVersit(text);
  TAnsiStringList own;
  for (const TvCardEmail& email : card->Email) own.Add(ExtractAddress(email.Email, true));
  Emails.Sort();
  own.Sort();
  return Emails.GetTextStr() == own.GetTextStr();
}

// Runs the whole import, of one card or many, in a single session transaction and gives the id of
// the last card's contact. An unknown session gives an empty text before any transaction is begun.
std::string ImportContactVersit(const std::string& SessionID, const std::string& ItemID, std::string Data,
                                const std::string& Params) {
  IGroupwareAPI& api = GroupwareAPI();
  TImportState st;
  st.SessionID = SessionID;
  st.Params = Params;
  st.CallerItemID = ItemID;
  st.ItemID = ItemID;
  if (!api.GetGroupSession(SessionID, st.Session, st.GroupIndex) || !st.Session ||
      st.GroupIndex >= st.Session->GroupSessions.size())
    return std::string();
  // Cleaned before format detection and parsing, so everything read from Data afterwards works on
  // the cleaned text.
  if (GroupwareRecordsSettings().GroupwareCleanInput) SanitizeUTF8(Data);
  api.BeginSessionTransaction(st.Session);
  try {
    ImportData(st, Data);
  } catch (...) {
    // Nothing half written stays: the transaction is dropped.
    api.RollbackSessionTransaction(st.Session);
    st.Session->LastError = kErrorCommit;
    return std::string();
  }
  std::string result = st.Result;
  // The extended result adds whether the item was modified: id "4a" with a change gives the header
  // line and then "4a&1&". The id is URL-encoded so that it cannot be confused with the "&"
  // separators.
  if (HasKey(Params, kExResultKey))
    result = std::string(kContactExResultHeader) + "\r\n" + URLEncode(st.Result) + "&" + (st.ItemModified ? "1" : "0") +
             "&\r\n";
  // The result is given only once the commit succeeded; otherwise the caller would hold the id of
  // a contact that was not stored.
  if (!api.CommitSessionTransaction(st.Session)) {
    st.Session->LastError = kErrorCommit;
    return std::string();
  }
  return result;
}

std::string AllowedContactParams(const std::string& Extra) { return AllowedExtraParams(Extra, ClientColumns()); }

}  // namespace gs
