// Mobile-sync policy documents beside libxml2:
// - a list of 10,000 devices read into device records (DeviceListXMLToArray);
// - 100,000 provision documents read into provision records
//   (ProvisionXMLToStructure);
// and libxml2 parsing the same documents and walking the same elements and
// attributes into the same records (the provision items split and set the
// same way). Both sides' records are compared once, outside the timed loops.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench/BenchMain.h"
#include "sync/ActiveSyncManagement.h"

namespace {

using gs::TActiveSyncDevice;
using gs::TActiveSyncDeviceList;
using gs::TActiveSyncManagement;
using gs::TActiveSyncProvision;

// The sizes of the two inputs, also used to turn iterations into items per second.
constexpr int kDevices = 10000;
constexpr int kProvisions = 100000;

// Built on the first call and kept for the rest of the process, so later calls just return the
// same text.
const std::string& DeviceListDocument() {
  static const std::string* const text = [] {
    auto* s = new std::string("<devices>");
    for (int i = 0; i < kDevices; ++i) {
      // The values cycle with the index to vary the records: device 4 gets remotewipe 0, "iOS
      // 17.4" and access level B. The remotewipe values run through -1, 0 and 1, so a negative
      // number is read as well, and the friendly name holds an entity.
      const std::string n = std::to_string(i);
      *s += "<device account_id=\"user" + n + "@example.org\" device_id=\"DEV" + n + "ABCDEF\">"
            "<devicetype>iPhone</devicetype><lastsync>1700000" + n + "</lastsync><remotewipe>" +
            std::to_string(i % 3 - 1) + "</remotewipe><protocolversion>14.1</protocolversion>"
            "<versionenforcement>F</versionenforcement><model>Model " + n + "</model>"
            "<friendly_name>Phone &amp; " + n + "</friendly_name><os>iOS 17." + std::to_string(i % 5) +
            "</os><access_level>" + "ABQ"[i % 3] + "</access_level><registered>169" + n + "</registered></device>";
    }
    *s += "</devices>";
    return s;
  }();
  return *text;
}

// Makes one small document per index from a filled record, using the unit's own writer for the
// item text. Like the device list, the set is built once and kept.
const std::vector<std::string>& ProvisionDocuments() {
  static const std::vector<std::string>* const docs = [] {
    auto* v = new std::vector<std::string>;
    v->reserve(kProvisions);
    for (int i = 0; i < kProvisions; ++i) {
      TActiveSyncProvision p;
      // The different periods keep neighbouring documents from being equal. Index 7, for example,
      // has security on, no forced password, length 11, wipe threshold 11, refresh interval 8 and
      // at most 8 devices.
      p.SecurityEnabled = i % 2;
      p.PasswordForce = i % 3 == 0;
      p.PasswordLength = 4 + i % 10;
      p.WipeThreshold = 4 + i % 8;
      p.MailsAgeFilter = i % 6;
      p.RefreshInterval = 1 + i % 100;
      p.Version = static_cast<gs::TProtocolVersion>(i % 5);
      p.MaxDevices = 1 + i % 20;
      std::string items = TActiveSyncManagement::ProvisionStructureToString(p);
      // Escapes the separators for use inside XML. The step of 5 is the length of "&amp;": it
      // jumps past the inserted text, whose own ampersand would otherwise be found and replaced
      // again without end.
      for (size_t at = 0; (at = items.find('&', at)) != std::string::npos; at += 5) items.replace(at, 1, "&amp;");
      v->push_back("<provision inherit=\"" + std::to_string(i % 5) + "\">" + items + "</provision>");
    }
    return v;
  }();
  return *docs;
}

// ---- the libxml2 side ------------------------------------------------------------------

std::string Text(xmlNodePtr node) {
  // A newly allocated copy with entities resolved, joined over all text below the node. It is
  // copied into a string and must then be released with xmlFree.
  xmlChar* content = xmlNodeGetContent(node);
  std::string out = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return out;
}

// An absent attribute gives an empty string, the same as an empty one. The value is an allocated
// copy, freed here once it is in the string.
std::string Attr(xmlNodePtr node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  std::string out = value ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return out;
}

TActiveSyncDeviceList LibXML2Devices(const std::string& xml) {
  TActiveSyncDeviceList devices;
  // libxml2 takes the length as an int, hence the cast. NONET keeps the parser from fetching
  // anything over the network.
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
  if (!doc) return devices;
  for (xmlNodePtr d = xmlDocGetRootElement(doc)->children; d; d = d->next) {
    if (d->type != XML_ELEMENT_NODE) continue;
    TActiveSyncDevice& device = devices.emplace_back();
    device.AccountId = Attr(d, "account_id");
    device.DeviceId = Attr(d, "device_id");
    // Defaults for elements that may be absent, set before the children are walked so that an
    // element present replaces them. The generated list has all three elements, so there they are
    // overwritten.
    device.AccessLevel = "A";
    device.ProtocolVersion = "?";
    device.VersionEnforcement = "T";
    // Each matching element assigns its field, so a repeated one leaves the last value. Element
    // names not in the chain are ignored.
    for (xmlNodePtr c = d->children; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      const std::string_view name = reinterpret_cast<const char*>(c->name);
      if (name == "devicetype") device.DeviceType = Text(c);
      else if (name == "lastsync") device.LastSync = Text(c);
      else if (name == "remotewipe") device.RemoteWipe = std::atoi(Text(c).c_str());
      else if (name == "protocolversion") device.ProtocolVersion = Text(c);
      else if (name == "versionenforcement") device.VersionEnforcement = Text(c);
      else if (name == "model") device.Model = Text(c);
      else if (name == "friendly_name") device.FriendlyName = Text(c);
      else if (name == "os") device.OS = Text(c);
      else if (name == "access_level") device.AccessLevel = Text(c);
      else if (name == "registered") device.Registered = Text(c);
    }
  }
  xmlFreeDoc(doc);
  return devices;
}

// Reads leading digits and an optional minus, and stops at the first other character: "12x" gives
// 12. Empty text, text without a number or a value too large for 32 bits leaves 0.
int32_t Number(std::string_view s) {
  int32_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

// The provision items of the documents above, set as the reader sets them.
void SetItem(TActiveSyncProvision& p, std::string_view key, std::string_view a, std::string_view b) {
  // The switch is on for exactly "1"; other text, including an empty one, turns it off.
  const bool on = a == "1";
  // For most keys a is a switch, and b, where used, the number that goes with it: PWLength with
  // "1" and "8" forces a password of length 8. Encryption, Device and Application have no switch
  // and take their number from a. An unknown key changes nothing.
  if (key == "Security") p.SecurityEnabled = on;
  else if (key == "PWLength") p.PasswordForce = on, p.PasswordLength = Number(b);
  else if (key == "PWSimple") p.SimplePassword = on;
  else if (key == "PWAlpha") p.PasswordAlphaNumeric = on;
  else if (key == "PWCharsets") p.CharsetsForce = on, p.Charsets = Number(b);
  else if (key == "PWRecovery") p.PasswordRecovery = on;
  else if (key == "PWExpire") p.PasswordExpiration = on, p.ExpirationDays = Number(b);
  else if (key == "PWHistory") p.PasswordHistory = on, p.HistoryItems = Number(b);
  else if (key == "Inactivity") p.InactivityForce = on, p.InactivityTime = Number(b);
  else if (key == "Wipe") p.WipeEnabled = on, p.WipeThreshold = Number(b);
  else if (key == "Encryption") p.Encryption = Number(a);
  else if (key == "Refresh") p.RefreshEnabled = on, p.RefreshInterval = Number(b);
  else if (key == "AllowAll") p.AllowAll = on;
  else if (key == "Push") p.DirectPush = on;
  else if (key == "MailAge") p.MailsAgeFilterForce = on, p.MailsAgeFilter = Number(b);
  else if (key == "MailSize") p.MailSizeForce = on, p.MailSize = Number(b);
  else if (key == "HTML") p.HTMLMail = on;
  else if (key == "Attach") p.Attachments = on;
  else if (key == "AttachSize") p.AttachmentSizeForce = on, p.AttachmentSize = Number(b);
  else if (key == "EventAge") p.EventsAgeFilterForce = on, p.EventsAgeFilter = Number(b);
  else if (key == "Protocol") p.VersionForce = on, p.Version = static_cast<gs::TProtocolVersion>(Number(b));
  else if (key == "MaxDevices") p.MaxDevicesForce = on, p.MaxDevices = Number(b);
  else if (key == "Device") p.Device = Number(a);
  else if (key == "Application") p.Application = Number(a);
}

TActiveSyncProvision LibXML2Provision(const std::string& xml) {
  TActiveSyncProvision p;
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
  if (!doc) return p;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  // A missing attribute arrives as an empty string, which atoi turns into 0.
  p.Inherit = static_cast<gs::TInheritLevels>(std::atoi(Attr(root, "inherit").c_str()));
  // Entities are resolved here, so the escaped separators are plain ampersands again. The string
  // must outlive the loop, because rest, item and value are views into it.
  const std::string text = Text(root);
  std::string_view rest = text;
  while (!rest.empty()) {
    // Cuts off one item per round. From "PWLength=1;8&Push=1" the first round takes the key
    // PWLength with "1" and "8", the second the key Push with "1" and an empty second part.
    const size_t amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    // The last item has no ampersand after it and needs its own case: npos + 1 wraps to 0, so
    // substr would return the whole text again and the loop would not end.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = item.find('=');
    // Text without an equals sign, such as the empty item between two ampersands, is passed over.
    if (eq == std::string_view::npos) continue;
    const std::string_view value = item.substr(eq + 1);
    const size_t semi = value.find(';');
    SetItem(p, item.substr(0, eq), value.substr(0, semi),
            semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1));
  }
  xmlFreeDoc(doc);
  return p;
}

// The device list must match in content and also have the full count, so that two empty results do
// not pass. The provisions are then compared one by one, and the first that differs is printed.
bool SameRecords() {
  if (TActiveSyncManagement::DeviceListXMLToArray(DeviceListDocument()) != LibXML2Devices(DeviceListDocument()) ||
      TActiveSyncManagement::DeviceListXMLToArray(DeviceListDocument()).size() != kDevices)
    return false;
  for (const std::string& doc : ProvisionDocuments())
    if (!(TActiveSyncManagement::ProvisionXMLToStructure(doc) == LibXML2Provision(doc))) {
      std::fprintf(stderr, "provisions differ: %s\n", doc.c_str());
      return false;
    }
  std::printf("device list %zu bytes, %d provision documents\n", DeviceListDocument().size(), kProvisions);
  return true;
}

void BM_OurDeviceList(benchmark::State& state) {
  // The document comes from a static, so a round covers parsing, filling the records and
  // destroying the list.
  for (auto _ : state) benchmark::DoNotOptimize(TActiveSyncManagement::DeviceListXMLToArray(DeviceListDocument()));
  state.SetItemsProcessed(state.iterations() * kDevices);
}

void BM_LibXML2DeviceList(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(LibXML2Devices(DeviceListDocument()));
  state.SetItemsProcessed(state.iterations() * kDevices);
}

void BM_OurProvisions(benchmark::State& state) {
  // One iteration reads the whole set, so the reported time is for 100,000 documents; the item
  // count set below gives the rate per document.
  for (auto _ : state)
    for (const std::string& doc : ProvisionDocuments())
      benchmark::DoNotOptimize(TActiveSyncManagement::ProvisionXMLToStructure(doc));
  state.SetItemsProcessed(state.iterations() * kProvisions);
}

void BM_LibXML2Provisions(benchmark::State& state) {
  for (auto _ : state)
    for (const std::string& doc : ProvisionDocuments()) benchmark::DoNotOptimize(LibXML2Provision(doc));
  state.SetItemsProcessed(state.iterations() * kProvisions);
}

}  // namespace

BENCHMARK(BM_OurDeviceList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibXML2DeviceList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurProvisions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibXML2Provisions)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Sets up libxml2's global state once, ahead of both the comparison and the timed loops.
  xmlInitParser();
  return gs::bench::RunBenchmarks(argc, argv, SameRecords);
}
