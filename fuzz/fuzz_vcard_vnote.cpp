// vCard and vNote text through the document objects: no crash or hang; the
// lists and decoded pictures stay within the object's limits; once written
// by an object, a card or note keeps its fields through a further write and
// read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "versit/VersitUnitCard.h"
#include "versit/VersitUnitNote.h"

GS_FUZZ_START_UNITS("Europe/Berlin")

namespace {

void SetLimits(gs::TVersitParser& p, bool small) {
  p.Limits.MaxDepth = 8;
  if (!small) return;
  p.Limits.MaxEntries = 4;
  p.Limits.MaxBinarySize = 64;
}

template <typename Entries>
void CheckCount(const Entries& entries, const gs::TVersitLimits& limits) {
  FUZZ_CHECK(entries.size() <= static_cast<size_t>(limits.MaxEntries));
}

void CheckCard(const gs::TvCard& card) {
  const gs::TVersitLimits& l = card.Limits;
  CheckCount(card.Phone, l);
  CheckCount(card.Address, l);
  CheckCount(card.Email, l);
  CheckCount(card.URL, l);
  CheckCount(card.IM, l);
  CheckCount(card.Attachments, l);
  FUZZ_CHECK(card.Photo.Data.size() <= l.MaxBinarySize);
  FUZZ_CHECK(card.Org.Logo.Data.size() <= l.MaxBinarySize);
}

bool SamePicture(const gs::TvCardPicture& a, const gs::TvCardPicture& b) {
  return a.Data == b.Data && a.Type_ == b.Type_;
}

bool SameAttachments(const gs::TvAttachments& a, const gs::TvAttachments& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].ValueType != b[i].ValueType || a[i].Name != b[i].Name || a[i].Value != b[i].Value ||
        a[i].Type_ != b[i].Type_ || a[i].Size != b[i].Size)
      return false;
  return true;
}

// The entries of a list the writer writes (those with a value), as value
// and types.
template <typename Entry, typename Value>
std::vector<std::pair<std::string, std::string>> Written(const std::vector<Entry>& entries, Value value,
                                                         bool withTypes = true) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Entry& e : entries) {
    const std::string v = value(e);
    if (v.empty()) continue;
    std::string types;
    if (withTypes)
      for (bool t : e.Types) types += t ? '1' : '0';
    out.emplace_back(v, types);
  }
  return out;
}

// The fields of a card written by a and read by b. E-mail types excepted: an
// extension parameter goes back to the last of several equal addresses, and
// an address left without parameters reads as INTERNET.
void CheckSameCard(const gs::TvCard& a, const gs::TvCard& b) {
  FUZZ_CHECK(a.FN == b.FN && a.Note == b.Note && a.AltNote == b.AltNote && a.UID == b.UID);
  FUZZ_CHECK(a.Name.FamilyName == b.Name.FamilyName && a.Name.GivenName == b.Name.GivenName &&
             a.Name.AddName == b.Name.AddName && a.Name.PrefixName == b.Name.PrefixName &&
             a.Name.SuffixName == b.Name.SuffixName);
  FUZZ_CHECK(a.Kind == b.Kind && a.Class_ == b.Class_ && a.Sex == b.Sex && a.Categories == b.Categories);
  FUZZ_CHECK(a.BDay == b.BDay && a.Modified == b.Modified && a.Key == b.Key);
  FUZZ_CHECK(SamePicture(a.Photo, b.Photo) && SamePicture(a.Org.Logo, b.Org.Logo));
  FUZZ_CHECK(a.Org.OrgName == b.Org.OrgName && a.Org.OrgUnit == b.Org.OrgUnit && a.Org.Title == b.Org.Title);
  auto phone = [](const gs::TvCardPhone& p) { return p.Phone; };
  FUZZ_CHECK(Written(a.Phone, phone) == Written(b.Phone, phone));
  auto im = [](const gs::TvCardIM& i) { return i.IM; };
  FUZZ_CHECK(Written(a.IM, im) == Written(b.IM, im));
  auto url = [](const gs::TvCardURL& u) { return u.URL; };
  FUZZ_CHECK(Written(a.URL, url, false) == Written(b.URL, url, false));
  const bool group = a.Kind == gs::vkGroup;
  // An address read loses one "mailto:": "mailto:mailto:x" settles one trip later.
  auto email = [group](const gs::TvCardEmail& e) {
    const std::string address = gs::RemoveMailtoPrefix(e.Email);
    return group ? address + "/" + e.Name : address;
  };
  FUZZ_CHECK(Written(a.Email, email, false) == Written(b.Email, email, false));
  auto address = [](const gs::TvCardAddress& x) {
    const std::string parts = x.Street + x.Locality + x.Region + x.PostalCode + x.Country;
    return parts.empty() ? parts
                         : x.PostOffice + ";" + x.Extended + ";" + x.Street + ";" + x.Locality + ";" + x.Region + ";" +
                               x.PostalCode + ";" + x.Country + ";" + x.Label_;
  };
  FUZZ_CHECK(Written(a.Address, address) == Written(b.Address, address));
  FUZZ_CHECK(SameAttachments(a.Attachments, b.Attachments));
}

void CheckSameNote(const gs::TvNote& a, const gs::TvNote& b) {
  FUZZ_CHECK(a.Summary == b.Summary && a.Body == b.Body && a.AltDesc == b.AltDesc && a.UID == b.UID);
  FUZZ_CHECK(a.Categories == b.Categories && a.Class_ == b.Class_ && a.Document == b.Document);
  FUZZ_CHECK(a.Created == b.Created && a.Modified == b.Modified && a.DTStamp == b.DTStamp);
  FUZZ_CHECK(SameAttachments(a.Attachments, b.Attachments));
}

// Our own text, once read into a fresh object (whose format then follows
// the version alone) and written again, keeps its fields through a further
// write and read.
template <typename Object, typename Check>
void CheckSettled(const std::string& written, bool small, Check check) {
  Object first, a, b;
  for (Object* o : {&first, &a, &b}) SetLimits(*o, small);
  FUZZ_CHECK(first.SetVersit(written));
  FUZZ_CHECK(a.SetVersit(first.GetVersit(true)));
  FUZZ_CHECK(b.SetVersit(a.GetVersit(true)));
  check(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool small = flags & 2;
  std::string written;
  if (flags & 1) {
    gs::TvNote note;
    SetLimits(note, small);
    if (flags & 4) note.Data.Format = gs::vf7bit;
    note.SetVersit(text, flags & 8, flags & 16);
    CheckCount(note.Attachments, note.Limits);
    written = note.GetVersit(true);
  } else {
    gs::TvCard card;
    SetLimits(card, small);
    if (flags & 4) card.Data.Format = gs::vf7bit;
    card.SetVersit(text, flags & 8);
    CheckCard(card);
    written = card.GetVersit(true);
  }
  if (flags & 1)
    CheckSettled<gs::TvNote>(written, small, CheckSameNote);
  else
    CheckSettled<gs::TvCard>(written, small, CheckSameCard);
  return 0;
}
