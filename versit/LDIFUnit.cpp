/*
 * Turns LDIF text into vCard text and a card back into attribute lines. LDIFToVCard parses one
 * entry, normalises each name and value and hands them one by one to a mapping, which collects
 * them in a single card until GetvCard writes it out and clears the state for the next entry.
 * LDIFToVCards splits a text into entries and runs them through one shared mapping. VCardToLDIF
 * goes the other way, and its packed forms (URLs by comma, addresses by "$") must keep the piece
 * order that the mapping reads.
 */
#include "versit/LDIFUnit.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnit.h"
#include "versit/LDAPUnit.h"

namespace gs {

namespace {

constexpr const char* kCRLF = "\r\n";
constexpr const char* kPhotoType = "image/jpeg";
constexpr const char* kSMTPPrefix = "smtp";
constexpr const char* kCommonName = "cn";

// Positions in the card's type tables (VersitValues.h).
enum : size_t {
  kPhonePref = 1,
  kPhoneWork = 2,
  kPhoneHome = 3,
  kPhoneVoice = 4,
  kPhoneFax = 5,
  kPhoneCell = 7,
  kPhonePager = 8,
  kPhoneTelex = 17,
};
constexpr size_t kAddressHome = 5, kAddressWork = 6;
constexpr size_t kURLNone = 0, kURLHome = 1, kURLWork = 2;
constexpr size_t kEmailInternet = 0;

// Each flag is an index into the phone's Types table, so it must lie within that table. An empty
// number adds nothing, which keeps blank attributes from leaving empty phones on the card.
void AddPhone(TvCard& card, const std::string& number, std::initializer_list<size_t> flags) {
  if (number.empty()) return;
  TvCardPhone& phone = card.Phone.emplace_back();
  for (size_t f : flags) phone.Types[f] = true;
  phone.Phone = number;
}

void AddEmail(TvCard& card, const std::string& address, bool primary) {
  if (address.empty()) return;
  TvCardEmail& email = card.Email.emplace_back();
  email.Types[kEmailInternet] = true;
  email.Primary = primary;
  email.Email = address;
}

// "street$locality$region$postal code$country", each piece trimmed.
void AddPostalAddress(TvCard& card, const std::string& value, size_t flag) {
  // The pieces are padded to five, so a short value leaves the remaining fields empty: "Main St
  // 1$Bonn" fills Street and Locality only. Pieces after the fifth are ignored. The order of the
  // fields below must match the one VCardToLDIF writes.
  TAnsiStringArray pieces;
  SplitToArray(value, '$', pieces, false);
  pieces.resize(std::max<size_t>(pieces.size(), 5));
  TvCardAddress& address = card.Address.emplace_back();
  address.Types[flag] = true;
  std::string* fields[] = {&address.Street, &address.Locality, &address.Region, &address.PostalCode,
                           &address.Country};
  for (size_t i = 0; i < 5; ++i) *fields[i] = Trim(pieces[i]);
}

}  // namespace

// ---- TLDIFObject ----------------------------------------------------------

TLDIFObject::TLDIFObject() { FIgnoreItemAttributes = true; }

// Picks the form by value alone: "Ann" gives "cn: Ann", while "Zoë" holds bytes over 127 and gives
// "cn:: Wm/Dqw==". Unlike LDAPAppendLDIFLine it has no one-colon form for binary attributes, and
// it adds no line end itself.
void TLDIFObject::AppendVersitItem(std::string& Out, TVersitItem& Item) {
  Out += Item.Name;
  if (LDIFNeedsBase64(Item.Value)) {
    Out += ":: ";
    Out += Base64EncodeStr(Item.Value);
  } else {
    Out += ": ";
    Out += Item.Value;
  }
}

// ---- TLDIFTovCardDefault ----------------------------------------------------

TLDIFTovCardDefault::TLDIFTovCardDefault(bool RememberKnownADFields)
    : FRememberKnownADFields(RememberKnownADFields) {}

// SplitAddrIdx has to go back to -1 together with the card, or the next entry would index an
// address that its new card doesn't have.
void TLDIFTovCardDefault::Reset() {
  vCard.reset();
  FParsing = false;
  SplitAddrIdx = -1;
}

// Chooses the card field by exact comparison, so the name must arrive in lower case. Single fields
// such as Note or FN take the last value that comes; phones, mail addresses and postal addresses
// add up.
void TLDIFTovCardDefault::ProcessLDIFItem(PVersitItem Item) {
  if (!FParsing) {
    Reset();
    vCard = std::make_unique<TvCard>();
    FParsing = true;
  }
  TvCard& card = *vCard;
  const std::string& name = Item->Name;
  const std::string& value = Item->Value;
  // The address assembled from separate attributes: its first value of each
  // field wins.
  auto split = [&](std::string TvCardAddress::*field) {
    // An index is kept rather than a reference because a postaladdress line may append to the list
    // in between and move its elements. With "street", "postaladdress", "l" in that order, street
    // and locality still meet in the same address.
    if (SplitAddrIdx < 0) {
      card.Address.emplace_back().Types[kAddressWork] = true;
      SplitAddrIdx = static_cast<intptr_t>(card.Address.size()) - 1;
    }
    std::string& target = card.Address[static_cast<size_t>(SplitAddrIdx)].*field;
    if (target.empty()) target = value;
  };
  bool known = true;
  if (name == "description") card.Note = value;
  else if (name == "personaltitle") card.Name.PrefixName = value;
  else if (name == "givenname") card.Name.GivenName = value;
  else if (name == "sn") card.Name.FamilyName = value;
  else if (name == "cn" || name == "displayname") card.FN = value;
  else if (name == "o" || name == "company") card.Org.OrgName = value;
  else if (name == "ou") card.Org.OrgUnit = value;
  else if (name == "department") {
    // A department only fills an empty OrgUnit. When an earlier "ou" or department already did,
    // the value is marked as not known and so ends up as an extra property instead.
    if (card.Org.OrgUnit.empty()) card.Org.OrgUnit = value;
    else known = false;
  } else if (name == "title") card.Org.Title = value;
  else if (name == "assistant") card.AssistantName = LDAPGetDNValue(value, kCommonName);
  else if (name == "manager") card.ManagerName = LDAPGetDNValue(value, kCommonName);
  else if (name == "physicaldeliveryofficename") card.OfficeLocation = value;
  else if (name == "labeleduri") {
    // The position decides the type: first HOME, second WORK, any further one without a type. This
    // is the order in which VCardToLDIF joins its slots.
    TAnsiStringArray pieces;
    SplitToArray(value, ',', pieces, false);
    card.URL.clear();
    for (size_t i = 0; i < pieces.size(); ++i) {
      TvCardURL& url = card.URL.emplace_back();
      url.Types[i == 0 ? kURLHome : i == 1 ? kURLWork : kURLNone] = true;
      url.URL = pieces[i];
    }
  } else if (name == "postaladdress") AddPostalAddress(card, value, kAddressWork);
  else if (name == "homepostaladdress") AddPostalAddress(card, value, kAddressHome);
  else if (name == "streetaddress" || name == "street") split(&TvCardAddress::Street);
  else if (name == "location" || name == "l") split(&TvCardAddress::Locality);
  else if (name == "st") split(&TvCardAddress::Region);
  else if (name == "postalcode") split(&TvCardAddress::PostalCode);
  else if (name == "co") split(&TvCardAddress::Country);
  else if (name == "telephonenumber") AddPhone(card, value, {kPhonePref, kPhoneWork, kPhoneVoice});
  else if (name == "othertelephone") AddPhone(card, value, {kPhoneWork, kPhoneVoice});
  else if (name == "homephone") AddPhone(card, value, {kPhonePref, kPhoneHome, kPhoneVoice});
  else if (name == "otherhomephone") AddPhone(card, value, {kPhoneHome, kPhoneVoice});
  else if (name == "mobile" || name == "othermobile") AddPhone(card, value, {kPhoneCell});
  else if (name == "pager" || name == "otherpager") AddPhone(card, value, {kPhonePager});
  else if (name == "facsimilenumber") AddPhone(card, value, {kPhoneFax});
  else if (name == "facsimiletelephonenumber") AddPhone(card, value, {kPhoneWork, kPhoneFax});
  else if (name == "otherfacsimiletelephonenumber") AddPhone(card, value, {kPhoneFax});
  else if (name == "primarytelexnumber" || name == "telexnumber") AddPhone(card, value, {kPhoneTelex});
  else if (name == "mail") AddEmail(card, value, true);
  else if (name == "othermailbox" || name == "proxyaddresses") AddEmail(card, value, false);
  else if (name == "wwwhomepage") card.URL.emplace_back().URL = value;
  else if (name == "thumbnailphoto") {
    // The value is taken as Base64 text and becomes bytes here; the type is set without looking at
    // those bytes.
    card.Photo.Data = Base64DecodeStr(value);
    card.Photo.Type_ = kPhotoType;
  } else known = false;
  // Unknown attributes always travel as extra properties; with
  // FRememberKnownADFields every attribute does.
  if (!known || FRememberKnownADFields) card.AddItem(name, value, veNone);
}

// The text is made before the card is moved out, since afterwards vCard is empty. Reset then ends
// the card, so a second call returns '' until another attribute arrives. Without avCard the card
// is destroyed here.
std::string TLDIFTovCardDefault::GetvCard(std::unique_ptr<TvCard>* avCard) {
  if (!FParsing) return {};
  const std::string text = vCard->GetVersit(false);
  if (avCard) *avCard = std::move(vCard);
  Reset();
  return text;
}

// ---- conversions ----------------------------------------------------------

std::string LDIFToVCard(const std::string& LDIF, TLDIFTovCardDefault* Mapping, std::unique_ptr<TvCard>* avCard,
                        bool RememberKnownADFields) {
  // Keeps the mapping made for this call alive until the return; a mapping passed in stays the
  // caller's.
  std::unique_ptr<TLDIFTovCardDefault> own;
  if (!Mapping) {
    own = std::make_unique<TLDIFTovCardDefault>(RememberKnownADFields);
    Mapping = own.get();
  }
  // GetvCard leaves avCard alone when no attribute was applied, so it is cleared here to give the
  // caller nullptr in that case.
  if (avCard) avCard->reset();
  TLDIFObject ldif;
  // A closing ":" line ends the text. It goes on a line of its own: the
  // entries of LDIFToVCards come trimmed, and a ":" right after their last
  // value would become part of it.
  const bool open = !LDIF.empty() && LDIF.back() != '\n';
  ldif.SetVersit(LDIF + (open ? kCRLF : "") + ":" + kCRLF, false, true);
  // The index advances only inside the body: after a removal the next item has moved to position i
  // and must not be skipped.
  for (size_t i = 0; i < ldif.Data.Items.size();) {
    TVersitItem& item = ldif.Data.Items[i];
    item.Name = LowerCaseAscii(item.Name);
    if (item.Name.empty()) {
      ++i;
      continue;
    }
    std::string value = Trim(item.Plain);
    // Looks at the untrimmed text, so a blank before a colon keeps that colon from counting as the
    // second one of "::".
    if (!item.Plain.empty() && item.Plain[0] == ':') {
      // "::" gives Base64. A binary attribute stays Base64 text, which the
      // mapping decodes where it wants the bytes: decoded once, as after one colon.
      value = LDAPIsBinaryAttribute(item.Name) ? Trim(value.substr(1)) : Base64DecodeStr(value);
    }
    if ((item.Name == "othermailbox" || item.Name == "proxyaddresses") && value.find(':') != std::string::npos) {
      const size_t first = value.find(':');
      if (LowerCaseAscii(Trim(value.substr(0, first))) != kSMTPPrefix) {
        ldif.RemoveItem(static_cast<int32_t>(i));
        continue;
      }
      // Cuts at a second colon if there is one: in "smtp:a@b:x" the colons stand at 4 and 8, so
      // three characters from 5 on remain, "a@b".
      const size_t second = value.find(':', first + 1);
      value = Trim(value.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
    }
    item.Value = value;
    // The item belongs to the local parser, so a mapping has to copy what it needs and must not
    // keep the pointer.
    Mapping->ProcessLDIFItem(&item);
    ++i;
  }
  return Mapping->GetvCard(avCard);
}

std::string LDIFToVCards(const std::string& LDIF, TLDIFTovCardDefault* Mapping) {
  std::unique_ptr<TLDIFTovCardDefault> own;
  if (!Mapping) {
    own = std::make_unique<TLDIFTovCardDefault>(false);
    Mapping = own.get();
  }
  std::string text = LDIF;
  // The split takes a single character, so each empty line becomes one NUL first. A NUL already in
  // the text would therefore separate entries too.
  ReplaceInPlace(text, "\r\n\r\n", std::string(1, '\0'), true, true);
  TAnsiStringArray entries;
  SplitToArray(text, '\0', entries, true);
  std::string out;
  // The last argument has no effect here because a mapping is always given. An entry that yields
  // no card still adds its CR LF.
  for (const std::string& entry : entries) out.append(LDIFToVCard(entry, Mapping, nullptr, false)).append(kCRLF);
  return out;
}

std::string VCardToLDIF(const TvCard& vCard) {
  TLDIFObject ldif;
  ldif.AddItem("description", vCard.Note, veNone);
  ldif.AddItem("cn", vCard.FN, veNone);
  ldif.AddItem("displayName", vCard.FN, veNone);
  ldif.AddItem("givenName", vCard.Name.GivenName, veNone);
  ldif.AddItem("sn", vCard.Name.FamilyName, veNone);
  ldif.AddItem("o", vCard.Org.OrgName, veNone);
  ldif.AddItem("ou", vCard.Org.OrgUnit, veNone);
  ldif.AddItem("title", vCard.Org.Title, veNone);

  // Home, work and other, each followed by a comma: the positions the
  // reading side gives HOME, WORK and no type.
  std::array<std::string, 3> slots;
  bool placed = false;
  for (const TvCardURL& url : vCard.URL) {
    if (url.URL.empty()) continue;
    // A later URL of the same kind replaces the earlier one. With only a work URL W the line reads
    // ",W,,", so W keeps the second position.
    slots[url.Types[kURLHome] ? 0 : url.Types[kURLWork] ? 1 : 2] = url.URL;
    placed = true;
  }
  if (placed) ldif.AddItem("labeledURI", slots[0] + "," + slots[1] + "," + slots[2] + ",", veNone);

  for (const TvCardAddress& a : vCard.Address) {
    // An address without a street is left out whatever else it holds. All four "$" are written
    // even between empty fields, so each field keeps its place; any address that isn't HOME goes
    // out as postalAddress.
    if (a.Street.empty()) continue;
    ldif.AddItem(a.Types[kAddressHome] ? "homePostalAddress" : "postalAddress",
                 a.Street + "$" + a.Locality + "$" + a.Region + "$" + a.PostalCode + "$" + a.Country, veNone);
  }

  std::vector<std::string> written;
  for (const TvCardPhone& p : vCard.Phone) {
    // Each number is written once, under the name its first occurrence gives.
    if (std::find(written.begin(), written.end(), p.Phone) != written.end()) continue;
    written.push_back(p.Phone);
    // The first match wins, so the order matters. HOME needs VOICE as well: a phone with HOME and
    // FAX but no VOICE falls through to facsimileTelephoneNumber, and one with none of these types
    // becomes telephoneNumber.
    const char* name = p.Types[kPhoneHome] && p.Types[kPhoneVoice] ? "homePhone"
                       : p.Types[kPhoneCell]                        ? "mobile"
                       : p.Types[kPhonePager]                       ? "pager"
                       : p.Types[kPhoneFax]                         ? "facsimileTelephoneNumber"
                       : p.Types[kPhoneTelex]                       ? "telexNumber"
                                                                    : "telephoneNumber";
    ldif.AddItem(name, p.Phone, veNone);
  }
  written.clear();
  // Each distinct address becomes a mail line, whatever its Primary flag.
  for (const TvCardEmail& e : vCard.Email) {
    if (std::find(written.begin(), written.end(), e.Email) != written.end()) continue;
    written.push_back(e.Email);
    ldif.AddItem("mail", e.Email, veNone);
  }
  return ldif.GetVersitItems();
}

}  // namespace gs
