// Mobile-sync contacts beside the floor of their XML work:
// - 10,000 ActiveSync contact items converted to vCard text and back: each
//   item read into a card (EASContactToVCard), its vCard text read by a
//   fresh card and written as ActiveSync XML again (VCardToEASXML);
// - pugixml parsing the same 10,000 documents and serialising them again
//   with indentation, the least any conversion of them has to do;
// - our XML tree's own parse and serialise of them, for reference.
// Outputs are compared once, outside the timed loops: pugixml reads the
// documents we write back and finds the fields of the items we read.
//
// Pinned to one core, CPU time, medians of three runs on a busy machine,
// the binary before this round and after it run in turns: round trip 108
// ms against pugixml's 37.7 (2.81; 2.81 to 2.86), before 108 against 35.7
// (3.02; 2.90 to 3.03). Under a lighter load earlier the same day the
// binary before gave 3.28 (3.22 to 3.52): pugixml's side slows more under
// load, so read the ratio beside the instruction counts. Done: the XML
// writer and the versit writer find the first byte to escape 16 bytes at
// a time (ByteScan), a short value in one block of its two ends; the XML
// parser reads tag names 16 bytes at a time; a versit parser makes its
// lookup hash maps on the first lookup (no card of the round trip looks
// up), tells BEGIN, END and VERSION from other names by length and first
// byte, finds a key without a call, and the extension layer compares keys
// with its related names only at their lengths. Counted with callgrind, a
// round trip went from 81,000 to 78,000 instructions an item (the XML
// parse 9,500 to 8,500, the card's vCard text 13,400 to 12,800, the
// extension layer 1,800 to 1,300, two cards made and freed 5,200 to
// 4,800; the XML writer's leaves stayed at 5,900: their values are
// short); pugixml's parse and indented save of an item
// take about 30,000 (12,800 and 15,500).
// Why 3.0 is not met by the counts: the round trip does four conversions
// where pugixml does two, and none of them stands out: the XML read
// (8,500) and its fields taken into the card (10,300 plus 2,600 for the
// child index), the card's vCard text (12,800: 7,600 to rebuild the
// property list from the fields, 5,100 to write it), that text read by a
// fresh card (26,700: the versit parse 15,300 and the extension layer
// 1,300, the fields 10,100), the card written as XML (11,500), two cards
// made and freed (4,800). There are
// about 31 allocations an item (malloc and free 3,700 instructions),
// nearly all of them strings the card keeps. Tried and dropped: no item
// pool (84,700: the pool saves far more than it costs); a spare item moved
// in whole instead of its buffers (+1,800: a string's move is a call that
// copies a short text with memcpy); loops instead of memchr for the colons
// of the child index (+800); first-byte checks in the type words and a
// skip of unset flags eight at a time (+200, the compiler's inlining
// moved). What is left is byte loops of a few hundred instructions each
// and the property item's own cost (270 a parsed property). 3.0 by the
// counts asks for about 7,000 fewer: a stage removed would do it, the
// vCard text written from the fields without the property list between
// (the list is kept for callers that look at it after GetVersit), or the
// vCard parse filling the card's fields directly.
#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/XMLUnit.h"
#include "versit/EASContacts.h"

namespace {

constexpr int kContacts = 10000;

struct TItem {
  std::string XML, FirstName, LastName, Email, Mobile;
};

// Items as phones send them: names, company, a few phone numbers, one to
// three addresses, categories, a home address and a short note.
const std::vector<TItem>& Items() {
  static const std::vector<TItem> items = [] {
    std::vector<TItem> v;
    v.reserve(kContacts);
    for (int i = 0; i < kContacts; ++i) {
      TItem t;
      const std::string n = std::to_string(i);
      t.FirstName = "Given" + n;
      t.LastName = "Family &amp; Co " + n;
      t.Email = "person" + n + "@example.com";
      t.Mobile = "+49 170 " + std::to_string(1000000 + i);
      std::string x =
          "<ApplicationData xmlns:Contacts=\"urn:Contacts\" xmlns:Contacts2=\"urn:Contacts2\" "
          "xmlns:AirSyncBase=\"urn:AirSyncBase\">"
          "<Contacts:FileAs>" + t.LastName + ", " + t.FirstName + "</Contacts:FileAs>"
          "<Contacts:FirstName>" + t.FirstName + "</Contacts:FirstName>"
          "<Contacts:LastName>" + t.LastName + "</Contacts:LastName>"
          "<Contacts:CompanyName>Company " + std::to_string(i % 97) + "</Contacts:CompanyName>"
          "<Contacts:JobTitle>Engineer</Contacts:JobTitle>"
          "<Contacts:Birthday>19" + std::to_string(50 + i % 50) + "-0" + std::to_string(1 + i % 9) +
          "-1" + std::to_string(i % 10) + "T00:00:00.000Z</Contacts:Birthday>"
          "<Contacts:Email1Address>\"Person " + n + "\" &lt;" + t.Email + "&gt;</Contacts:Email1Address>";
      if (i % 3 == 0) x += "<Contacts:Email2Address>private" + n + "@example.org</Contacts:Email2Address>";
      x += "<Contacts:MobileTelephoneNumber>" + t.Mobile + "</Contacts:MobileTelephoneNumber>"
           "<Contacts:BusinessTelephoneNumber>+49 30 " + n + "</Contacts:BusinessTelephoneNumber>"
           "<Contacts:HomeAddressStreet>Street " + n + "</Contacts:HomeAddressStreet>"
           "<Contacts:HomeAddressCity>Berlin</Contacts:HomeAddressCity>"
           "<Contacts:HomeAddressPostalCode>10" + std::to_string(100 + i % 900) + "</Contacts:HomeAddressPostalCode>"
           "<Contacts:Categories><Contacts:Category>Friends</Contacts:Category>"
           "<Contacts:Category>Group " + std::to_string(i % 7) + "</Contacts:Category></Contacts:Categories>"
           "<Contacts:Body>Met at the conference, year " + std::to_string(2000 + i % 20) + ".</Contacts:Body>"
           "</ApplicationData>";
      t.XML = std::move(x);
      v.push_back(std::move(t));
    }
    return v;
  }();
  return items;
}

std::string ConvertBack(const std::string& xml) {
  gs::TvCard read;
  const std::string vcard = gs::EASContactToVCard(xml, true, 0, &read);
  gs::TvCard card;
  card.SetVersit(vcard);
  return gs::VCardToEASXML(card, true, 0);
}

std::string PugiParseSerialise(const std::string& xml) {
  pugi::xml_document doc;
  doc.load_buffer(xml.data(), xml.size());
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
  return out.str();
}

std::string OurParseSerialise(const std::string& xml) {
  gs::TXMLObject doc;
  doc.ParseXML(xml);
  return doc.XML(true, false, 0);
}

std::string Decoded(std::string text) {
  const std::string amp = "&amp;";
  for (size_t at; (at = text.find(amp)) != std::string::npos;) text.replace(at, amp.size(), "&");
  return text;
}

// Our documents, read by pugixml, carry the fields of the items we read;
// the bytes each side writes are printed beside each other.
bool SameWork() {
  size_t ours = 0, peer = 0;
  for (const TItem& item : Items()) {
    const std::string back = ConvertBack(item.XML);
    ours += back.size();
    peer += PugiParseSerialise(item.XML).size();
    pugi::xml_document doc;
    if (!doc.load_buffer(back.data(), back.size())) {
      std::fprintf(stderr, "pugixml cannot read our document:\n%s\n", back.c_str());
      return false;
    }
    const pugi::xml_node root = doc.child("ApplicationData");
    const bool same = Decoded(item.FirstName) == root.child_value("Contacts:FirstName") &&
                      Decoded(item.LastName) == root.child_value("Contacts:LastName") &&
                      item.Email == std::string(root.child_value("Contacts:Email1Address")) &&
                      item.Mobile == root.child_value("Contacts:MobileTelephoneNumber");
    if (!same) {
      std::fprintf(stderr, "fields differ after the round trip:\n%s\n%s\n", item.XML.c_str(), back.c_str());
      return false;
    }
  }
  std::printf("bytes written per pass: ours %zu, pugixml %zu\n", ours, peer);
  return true;
}

void BM_OurContactRoundTrip(benchmark::State& state) {
  const std::vector<TItem>& items = Items();
  for (auto _ : state)
    for (const TItem& item : items) benchmark::DoNotOptimize(ConvertBack(item.XML));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items.size()));
}

void BM_PugiXMLParseSerialise(benchmark::State& state) {
  const std::vector<TItem>& items = Items();
  for (auto _ : state)
    for (const TItem& item : items) benchmark::DoNotOptimize(PugiParseSerialise(item.XML));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items.size()));
}

void BM_OurXMLParseSerialise(benchmark::State& state) {
  const std::vector<TItem>& items = Items();
  for (auto _ : state)
    for (const TItem& item : items) benchmark::DoNotOptimize(OurParseSerialise(item.XML));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items.size()));
}

// The three steps of the round trip on their own.
void BM_OurItemToVCard(benchmark::State& state) {
  const std::vector<TItem>& items = Items();
  for (auto _ : state)
    for (const TItem& item : items) {
      gs::TvCard card;
      benchmark::DoNotOptimize(gs::EASContactToVCard(item.XML, true, 0, &card));
    }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items.size()));
}

std::vector<std::string> VCards() {
  std::vector<std::string> out;
  for (const TItem& item : Items()) out.push_back(gs::EASContactToVCard(item.XML, true, 0));
  return out;
}

void BM_OurVCardRead(benchmark::State& state) {
  const std::vector<std::string> vcards = VCards();
  for (auto _ : state)
    for (const std::string& v : vcards) {
      gs::TvCard card;
      benchmark::DoNotOptimize(card.SetVersit(v));
    }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * vcards.size()));
}

void BM_OurCardToItem(benchmark::State& state) {
  const std::vector<std::string> vcards = VCards();
  std::vector<gs::TvCard> cards(vcards.size());
  for (size_t i = 0; i < vcards.size(); ++i) cards[i].SetVersit(vcards[i]);
  for (auto _ : state)
    for (const gs::TvCard& card : cards) benchmark::DoNotOptimize(gs::VCardToEASXML(card, true, 0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cards.size()));
}

}  // namespace

BENCHMARK(BM_OurContactRoundTrip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurItemToVCard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurVCardRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurCardToItem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PugiXMLParseSerialise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurXMLParseSerialise)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Birthdays convert through the zone rules on our side.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  benchmark::Initialize(&argc, argv);
  if (!SameWork()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
