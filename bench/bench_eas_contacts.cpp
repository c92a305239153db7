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
// Pinned to one core, CPU time, medians of three runs, the binary before
// this round and after it run in turns. On a quiet core (without the last,
// smallest step): round trip 57.3 ms against pugixml's 18.5 (3.10; 3.05 to
// 3.15), before 59.0 against 18.7 (3.16; 3.10 to 3.17). With the core
// slower, later the same day: 86.1 against 34.8 (2.47; 2.39 to 2.53),
// before 89.8 against 35.8 (2.51; 2.47 to 2.55). The ratio swings more
// between runs than this round moves it; read it beside the instruction
// counts. The steps alone swung too: the card written as XML timed slower
// after in some runs and faster in others, with fewer instructions every
// time.
// Done this round, the largest self costs that neither output needs:
// the XML writer escapes a value in its own room (a value with "&" went
// through the string's appends, which gave the room up, so the next
// element grew the text again) and keeps the plain prefix it has copied;
// RecodeInvalidUTF8 tests 64 ASCII bytes at a time with SSE2 (1,030 to
// 530 for a written contact); the contact reader copies a text field or
// address part from the node's view of its text instead of making a
// string and moving it in; structured values (N, ORG, ADR) are split a run
// at a time rather than testing each byte twice in one loop; a birthday's
// UTC-midnight check compares the fixed bytes at once. Counted with
// callgrind, a round trip went from 70,870 to 69,210 instructions an item
// (-2.3 %, short of the 64,000 aimed at): the fields taken into the card
// 10,300 to 9,830, the fresh card's structured fields 2,475 to 2,175, the
// card written as XML 11,470 to 10,610; outputs byte for byte the same
// (md5 of all 10,000 round trips and of each vCard text).
// Tried and dropped: the XML writer taking its whole reserve when it grows
// (+3,600: the zero-fill of the 4,096-byte reserve, as valgrind counts a
// fill, costs more than the few growths it saves); the structured-value
// split scanning 16 bytes at a time (-100 against -300 for the plain loop:
// the fields are short, most empty); SplitAddress's mailbox put in by
// clear and append instead of assign (the text may be a view of the
// mailbox, which assign handles and append does not).
// What is left: flat. The XML read 8,440 (the parser's own loop 7,890),
// the child index 2,590 (two finds of ":" a child, 520), the vCard text
// 7,470, that text read by a fresh card 25,240 (the versit parse 14,530,
// the extension layer 1,100, the e-mail addresses 420 each for
// RemoveMailtoPrefix and 300 for their type words), the e-mail address
// split on reading 1,720 (mime's SplitAddress, 1,290 a call), the card
// written as XML 10,610 (leaves 5,480, most of them empty elements of
// about 100 each), two cards made and freed 4,000.
// The round before: the card's vCard text written straight from its fields
// (TvCard::GetVersitText) by one template that also builds the property
// list (GetItems), a card the direct writer does not take written the old
// way; short texts copied by clear and append (AssignVersitText); dates put
// together in place; type words matched as packed numbers; empty parts and
// fields passed over; 78,000 to 70,700 instructions an item. Its tried and
// dropped: unset type flags passed over eight at a time (+230); line heads
// gathered in a buffer (+900); the XML writer growing by 1,024 bytes
// (-120, not worth it for a writer every XML answer uses). A parsed card's
// property list is read by callers (the content-security vCard buffer), so
// the parse cannot fill the fields without it.
// Earlier rounds: the XML writer and the versit writer find the first byte
// to escape 16 bytes at a time (ByteScan); the XML parser reads tag names
// 16 bytes at a time; a versit parser makes its lookup hash maps on the
// first lookup; an item pool (84,700 without it). A spare item moved in
// whole (+1,800), loops instead of memchr for the child index (+800) and
// first-byte checks in the type words (+200) were tried and dropped.
// The counts above are of one round trip each. A later note here halved
// them, as if they were totals over two passes; that was wrong. Counted
// again over the agreement check alone (10,000 calls of ConvertBack, one
// round trip each): 68,750 a round trip, EASContactToVCard 28,780 (the XML
// read 8,440, the card's vCard text 7,200), the fresh card's SetVersit
// 25,050 (the versit parse 14,130), VCardToEASXML 10,750 (a typical item
// has 37 leaf elements, 21 of them empty), the two cards freed 3,380.
// Timed the same day (core 5, load 1.5, medians of three): 56.8 ms
// against pugixml's 18.8 (3.02).
// Tried later and dropped, timed in turns with the binary before: a
// single-byte search of 16 bytes a step for the short texts where memchr
// is called most (the child index, unescaping, line ends): 59.6, 59.5,
// 59.9 ms against 59.3, 58.8, 58.7 before (memchr is fast enough); the
// raw text (Plain) kept only for the structured properties a card splits:
// 15 instructions less a round trip. With glibc's per-thread cache raised
// to 64 chunks a size (GLIBC_TUNABLES) the round trip took 2 to 3 % less:
// allocation is not where the rest of the gap is.
// The round after: parameters are scanned a block at a time up to the
// next quote or separator and go into the item's parameter in place (no
// name and value strings made and moved); the address list is split the
// same way and its last "<" found with memrchr; the birthday's digits are
// read without copying the date text; an absent picture is emptied without
// a picture made and moved; the card's name is read into its fields in
// place. 68,750 to 66,630 instructions a round trip (-3.1 %):
// EASContactToVCard 27,940, SetVersit 23,770 (the versit parse 13,270),
// VCardToEASXML 10,750, the two cards freed 3,380; outputs the same.
// Timed in turns with the binary before (core 5, load 1.8, four runs of
// five each): 53.7 ms against pugixml's 18.2 (2.95), before 54.4 against
// 17.8 (3.05). Tried and dropped this round: the fixed-width date digits
// written without to_chars (-24), the trim of the property line inlined
// (-69).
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
