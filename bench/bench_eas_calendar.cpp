// Mobile-sync calendar items beside the floor of their XML work:
// - 10,000 recurring ActiveSync appointments, each with a deleted and a
//   changed occurrence, converted to vCalendar text (EASToVCalendar), the
//   text read by a fresh calendar and written as ActiveSync XML again
//   (VCalendarToEASXML);
// - libxml2 parsing the same 10,000 documents and serialising them again
//   with indentation, the least any conversion of them has to do.
// Outputs are compared once, outside the timed loops: libxml2 reads the
// documents we write back and finds the subject, rule and exceptions of the
// items we read.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "plugin/UnitTable.h"
#include "versit/EASCalendar.h"

namespace {

constexpr int kItems = 10000;

struct TItem {
  std::string XML, Subject;
};

std::string Two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Weekly meetings as phones send them: subject, location, times, a
// reminder, two attendees, a rule, one deleted and one moved occurrence.
const std::vector<TItem>& Items() {
  static const std::vector<TItem> items = [] {
    std::vector<TItem> v;
    v.reserve(kItems);
    for (int i = 0; i < kItems; ++i) {
      TItem t;
      const std::string n = std::to_string(i);
      const int day = 1 + i % 20, hour = 6 + i % 10;
      const std::string date = "202405" + Two(day);
      t.Subject = "Meeting " + n + " &amp; review";
      t.XML = "<ApplicationData xmlns:Cal=\"urn:Cal\" xmlns:AirSyncBase=\"urn:AirSyncBase\">"
              "<Cal:Subject>" + t.Subject + "</Cal:Subject>"
              "<Cal:Location>Room " + std::to_string(i % 40) + "</Cal:Location>"
              "<Cal:Start>" + date + "T" + Two(hour) + "0000Z</Cal:Start>"
              "<Cal:End>" + date + "T" + Two(hour + 1) + "0000Z</Cal:End>"
              "<Cal:UID>meeting-" + n + "@example.org</Cal:UID>"
              "<Cal:Reminder>15</Cal:Reminder><Cal:BusyStatus>2</Cal:BusyStatus>"
              "<Cal:Attendees><Cal:Attendee><Cal:Email>ann" + n + "@example.org</Cal:Email><Cal:Name>Ann</Cal:Name>"
              "</Cal:Attendee><Cal:Attendee><Cal:Email>bob@example.org</Cal:Email><Cal:Name>Bob</Cal:Name>"
              "</Cal:Attendee></Cal:Attendees>"
              "<Cal:Recurrence><Cal:RecurrenceType>1</Cal:RecurrenceType><Cal:Interval>1</Cal:Interval>"
              "<Cal:DayOfWeekMask>" + std::to_string(1 << (i % 7)) + "</Cal:DayOfWeekMask>"
              "<Cal:Occurrences>20</Cal:Occurrences></Cal:Recurrence>"
              "<Cal:Exceptions><Cal:Exception><Cal:IsDeleted>1</Cal:IsDeleted><Cal:ExceptionStartTime>202406" +
              Two(day) + "T" + Two(hour) + "0000Z</Cal:ExceptionStartTime></Cal:Exception>"
              "<Cal:Exception><Cal:IsDeleted>0</Cal:IsDeleted><Cal:ExceptionStartTime>202407" + Two(day) + "T" +
              Two(hour) + "0000Z</Cal:ExceptionStartTime><Cal:Subject>Moved " + n + "</Cal:Subject>"
              "<Cal:Start>202407" + Two(day) + "T" + Two(hour + 2) + "0000Z</Cal:Start>"
              "<Cal:End>202407" + Two(day) + "T" + Two(hour + 3) + "0000Z</Cal:End></Cal:Exception></Cal:Exceptions>"
              "<AirSyncBase:Body><AirSyncBase:Type>1</AirSyncBase:Type><AirSyncBase:Data>Agenda for " + n +
              "</AirSyncBase:Data></AirSyncBase:Body></ApplicationData>";
      v.push_back(std::move(t));
    }
    return v;
  }();
  return items;
}

constexpr int32_t kOptions = gs::easStructuredBody;

std::string ConvertBack(const std::string& xml) {
  const std::string text = gs::EASToVCalendar(xml, true, kOptions, nullptr, true);
  gs::TvCalendar calendar;
  calendar.SetVersit(text);
  gs::TReminderCallbackData context;
  context.IsPrivate = true;
  return gs::VCalendarToEASXML(calendar, true, kOptions, nullptr, &context);
}

std::string LibXML2ParseSerialise(const std::string& xml) {
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NOBLANKS);
  xmlChar* mem = nullptr;
  int size = 0;
  xmlDocDumpFormatMemory(doc, &mem, &size, 1);
  std::string out(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
  xmlFree(mem);
  xmlFreeDoc(doc);
  return out;
}

std::string Decoded(std::string text) {
  const std::string amp = "&amp;";
  for (size_t at; (at = text.find(amp)) != std::string::npos;) text.replace(at, amp.size(), "&");
  return text;
}

// The text of the first element named name anywhere below node.
std::string Find(xmlNodePtr node, const char* name) {
  for (xmlNodePtr c = node; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    std::string full = c->ns && c->ns->prefix ? std::string(reinterpret_cast<const char*>(c->ns->prefix)) + ":" : "";
    full += reinterpret_cast<const char*>(c->name);
    if (full == name) {
      xmlChar* text = xmlNodeGetContent(c);
      std::string out = reinterpret_cast<const char*>(text);
      xmlFree(text);
      return out;
    }
    const std::string inner = Find(c->children, name);
    if (!inner.empty()) return inner;
  }
  return std::string();
}

// Our documents, read by libxml2, carry what the items carried; the bytes
// each side writes are printed beside each other.
bool SameWork() {
  size_t ours = 0, peer = 0;
  for (const TItem& item : Items()) {
    const std::string back = ConvertBack(item.XML);
    ours += back.size();
    peer += LibXML2ParseSerialise(item.XML).size();
    xmlDocPtr doc = xmlReadMemory(back.data(), static_cast<int>(back.size()), nullptr, nullptr, XML_PARSE_NOERROR);
    if (!doc) {
      std::fprintf(stderr, "libxml2 cannot read our document:\n%s\n", back.c_str());
      return false;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    const bool same = Find(root, "Cal:Subject") == Decoded(item.Subject) &&
                      Find(root, "RecurrenceType") == "1" && Find(root, "Occurrences") == "20" &&
                      Find(root, "IsDeleted") == "1" && back.find("<IsDeleted>0</IsDeleted>") != std::string::npos &&
                      back.find("Moved ") != std::string::npos;
    xmlFreeDoc(doc);
    if (!same) {
      std::fprintf(stderr, "items differ after the round trip:\n%s\n%s\n", item.XML.c_str(), back.c_str());
      return false;
    }
  }
  std::printf("bytes written per pass: ours %zu, libxml2 %zu\n", ours, peer);
  return true;
}

void BM_OurCalendarRoundTrip(benchmark::State& state) {
  const std::vector<TItem>& items = Items();
  for (auto _ : state)
    for (const TItem& item : items) benchmark::DoNotOptimize(ConvertBack(item.XML));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items.size()));
}

void BM_LibXML2ParseSerialise(benchmark::State& state) {
  const std::vector<TItem>& items = Items();
  for (auto _ : state)
    for (const TItem& item : items) benchmark::DoNotOptimize(LibXML2ParseSerialise(item.XML));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items.size()));
}

// The steps of the round trip on their own.
void BM_OurItemToVCalendar(benchmark::State& state) {
  const std::vector<TItem>& items = Items();
  for (auto _ : state)
    for (const TItem& item : items) benchmark::DoNotOptimize(gs::EASToVCalendar(item.XML, true, kOptions, nullptr, true));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items.size()));
}

void BM_OurCalendarToItem(benchmark::State& state) {
  std::vector<gs::TvCalendar> calendars(Items().size());
  for (size_t i = 0; i < calendars.size(); ++i)
    calendars[i].SetVersit(gs::EASToVCalendar(Items()[i].XML, true, kOptions, nullptr, true));
  gs::TReminderCallbackData context;
  context.IsPrivate = true;
  for (auto _ : state)
    for (gs::TvCalendar& c : calendars) benchmark::DoNotOptimize(gs::VCalendarToEASXML(c, true, kOptions, nullptr, &context));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * calendars.size()));
}

}  // namespace

BENCHMARK(BM_OurCalendarRoundTrip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurItemToVCalendar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurCalendarToItem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibXML2ParseSerialise)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Times convert through the zone rules on our side.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  xmlInitParser();
  // The units keep the machine's zone reading, as in the server.
  gs::InitializeUnits();
  benchmark::Initialize(&argc, argv);
  if (!SameWork()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gs::FinalizeUnits();
  xmlCleanupParser();
  return 0;
}
