/*
 * Builds an XML tree from one contact card and writes it out as text in a single pass.
 * VCardToVCardTemp adds the elements in a fixed order and leaves pictures, type flags and the
 * birthday to the small helpers before it. The nodes hang from a local document, so the pointers
 * it works through serve only until it returns. The card itself is only read.
 */
#include "versit/VCardTemp.h"

#include <cmath>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/XMLUnit.h"
#include "platform/DateTimeCore.h"

namespace gs {

namespace {

constexpr char kRootElement[] = "vCard";
constexpr char kNamespaceAttribute[] = "xmlns";
constexpr char kNamespace[] = "vcard-temp";
constexpr char kBirthdayFormat[] = "yyyy-mm-dd";

// Empty children named by the set flags' type words, in flag order.
template <size_t N>
void AddFlags(TXMLObject& parent, const std::array<bool, N>& types, const std::string_view (&words)[N]) {
  // Flag and word share one index, so the two arrays must keep the same order. A set flag whose
  // word is empty is passed over, as an element needs a name.
  for (size_t i = 0; i < N; ++i)
    if (types[i] && !words[i].empty()) parent.AddChild(std::string(words[i]), std::string());
}

void AddPicture(TXMLObject& parent, const char* name, const TvCardPicture& picture) {
  // Without bytes the whole element is left out, even when a type is known. Data is raw bytes,
  // which XML text cannot carry, hence the Base64 below.
  if (picture.Data.empty()) return;
  TXMLObject* node = parent.AddChild(name, std::string());
  node->AddChild("TYPE", picture.Type_);
  node->AddChild("BINVAL", Base64EncodeStr(picture.Data));
}

// A date-only value may come negated (the all-day form); its date counts.
std::string BirthdayText(TDateTime value) {
  // For example -36526, the all-day form of 1 January 2000, becomes 36526 and is written as
  // 2000-01-01. A number that does not decode as a date gives empty text and never reaches the
  // formatter.
  value = std::fabs(value);
  TDecodedDateTime check{};
  return TryDecodeDateTime(value, check) ? FormatDateTimeAnsi(kBirthdayFormat, value) : std::string();
}

}  // namespace

std::string VCardToVCardTemp(const TvCard& vCard, bool WithRoot) {
  TXMLObject doc;
  // The place where the card's elements go: the document itself, or the root element when one is
  // wanted. All later steps add through p, so both forms get the same content.
  TXMLObject* p = &doc;
  if (WithRoot) {
    p = doc.AddChild(kRootElement, std::string());
    p->AddAttribute(kNamespaceAttribute, kNamespace, xetXML, false);
  }
  const TvCard& c = vCard;
  p->AddChild("FN", c.FN);
  TXMLObject* n = p->AddChild("N", std::string());
  n->AddChild("FAMILY", c.Name.FamilyName);
  n->AddChild("GIVEN", c.Name.GivenName);
  n->AddChild("MIDDLE", c.Name.AddName);
  n->AddChild("PREFIX", c.Name.PrefixName);
  n->AddChild("SUFFIX", c.Name.SuffixName);
  AddPicture(*p, "PHOTO", c.Photo);
  p->AddChild("NICKNAME", c.NickName);
  for (const TvCardURL& u : c.URL) p->AddChild("URL", u.URL);
  // Zero means no birthday and writes no element. A value that is set but does not decode still
  // writes BDAY, with empty text.
  if (c.BDay != 0) p->AddChild("BDAY", BirthdayText(c.BDay));
  TXMLObject* org = p->AddChild("ORG", std::string());
  org->AddChild("ORGNAME", c.Org.OrgName);
  org->AddChild("ORGUNIT", c.Org.OrgUnit);
  p->AddChild("TITLE", c.Org.Title);
  p->AddChild("ROLE", c.Org.Role);
  if (!c.Categories.empty()) {
    // The pieces as they are; a final comma opens no empty piece.
    TXMLObject* categories = p->AddChild("CATEGORIES", std::string());
    size_t from = 0;
    // "a,,b," gives "a", an empty piece and "b"; after the last comma from equals the size, 5, and
    // the loop ends. A last piece without a comma puts from one past the size, which ends it too.
    while (from < c.Categories.size()) {
      const size_t comma = c.Categories.find(',', from);
      const size_t to = comma == std::string::npos ? c.Categories.size() : comma;
      categories->AddChild("KEYWORD", c.Categories.substr(from, to - from));
      from = to + 1;
    }
  }
  AddPicture(*p, "LOGO", c.Org.Logo);
  p->AddChild("DESC", c.Note);
  p->AddChild("MAILER", c.Mailer);
  // Both coordinates stand in one text: "52.5;13.4" gives LAT 52.5 and LNG 13.4.
  if (!c.Geo.empty()) {
    TXMLObject* geo = p->AddChild("GEO", std::string());
    geo->AddChild("LAT", Trim(GetToken(c.Geo, 0, ';')));
    geo->AddChild("LNG", Trim(GetToken(c.Geo, 1, ';')));
  }
  if (!c.Key.empty()) p->AddChild("KEY", std::string())->AddChild("CRED", c.Key);
  // A class value above vcConfidential is written with the public word, so it is never used as an
  // index itself.
  p->AddChild("CLASS", std::string(VersitClassTexts[c.Class_ <= vcConfidential ? c.Class_ : vcPublic]));
  for (const TvCardPhone& phone : c.Phone) {
    TXMLObject* tel = p->AddChild("TEL", std::string());
    AddFlags(*tel, phone.Types, VersitPhoneTypes);
    tel->AddChild("NUMBER", phone.Phone);
  }
  for (const TvCardEmail& e : c.Email) {
    TXMLObject* email = p->AddChild("EMAIL", std::string());
    AddFlags(*email, e.Types, VersitEmailTypes);
    email->AddChild("USERID", e.Email);
  }
  for (const TvCardAddress& a : c.Address) {
    TXMLObject* adr = p->AddChild("ADR", std::string());
    AddFlags(*adr, a.Types, VersitAddressTypes);
    adr->AddChild("POBOX", a.PostOffice);
    adr->AddChild("EXTADD", a.Extended);
    adr->AddChild("STREET", a.Street);
    adr->AddChild("LOCALITY", a.Locality);
    adr->AddChild("REGION", a.Region);
    adr->AddChild("PCODE", a.PostalCode);
    adr->AddChild("CTRY", a.Country);
  }
  // Recoding comes last, on the finished text, so one call covers every field.
  std::string xml = doc.XML(true, false, 0);
  RecodeInvalidUTF8(xml);  // a card of an old writer keeps its code-page bytes
  return xml;
}

}  // namespace gs
