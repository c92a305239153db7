// Parse and write a 20 MB XML document (ours, pugixml, libxml2) and a 20 MB
// JSON document (ours, RapidJSON, nlohmann/json) in one run. Every writer
// writes into memory, and each prints its output size (out_bytes) beside its
// time, as the formatting differs.
//
// Every parser here spends much of each document in page faults for memory
// it gave back after the last one when glibc's malloc runs with its defaults,
// so the program runs everything twice: with the defaults and with freed
// memory kept (MallocModes.h), then once more in a process of its own with
// MALLOC_ARENA_MAX=1 MALLOC_TOP_PAD_=0.
//
// Before the timings, each parser's tree is checked against its peer's (the
// same values in the same order). The peak memory of one parse, measured in
// a fresh process so that nothing is left from an earlier parse, is printed
// for our parsers and their first peers, twice: as the process finds it
// after building the documents (peak_MiB), and with the memory freed while
// building them given back first (peak_trimmed_MiB).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/JSONUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "bench/MallocModes.h"

namespace {

constexpr size_t kTargetSize = 20u << 20;

// Records of a configuration-like document: attributes, text with entities,
// nesting and some CDATA.
const std::string& XMLText() {
  static const std::string text = [] {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<accounts>\n";
    for (int i = 0; s.size() < kTargetSize; ++i) {
      const std::string n = std::to_string(i);
      s += "  <account id=\"" + n + "\" domain=\"example.com\" enabled=\"1\">\n"
           "    <name>User &amp; Co " + n + "</name>\n"
           "    <email>user" + n + "@example.com</email>\n"
           "    <quota used=\"" + std::to_string(i * 37 % 100000) + "\">1048576</quota>\n"
           "    <groups><group>staff</group><group>mail</group></groups>\n"
           "    <note><![CDATA[free <text> " + n + "]]></note>\n"
           "  </account>\n";
    }
    return s + "</accounts>\n";
  }();
  return text;
}

const std::string& JSONText() {
  static const std::string text = [] {
    std::string s = "[";
    for (int i = 0; s.size() < kTargetSize; ++i) {
      const std::string n = std::to_string(i);
      if (i > 0) s += ",";
      s += "{\"id\":" + n + ",\"name\":\"User " + n + " \\u00e9\",\"email\":\"user" + n +
           "@example.com\",\"score\":" + std::to_string(i * 0.37) +
           ",\"enabled\":true,\"tags\":[\"staff\",\"mail\"],\"quota\":{\"used\":" + std::to_string(i % 1000) +
           ",\"limit\":1048576},\"note\":null}";
    }
    return s + "]";
  }();
  return text;
}

void Bytes(benchmark::State& state, size_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// A writer's throughput and the size of what it wrote.
void Written(benchmark::State& state, size_t n) {
  Bytes(state, n);
  state.counters["out_bytes"] = static_cast<double>(n);
}

// pugixml's output into a string, as ours and the other writers produce one.
struct TPugiStringWriter : pugi::xml_writer {
  std::string Out;
  void write(const void* data, size_t size) override { Out.append(static_cast<const char*>(data), size); }
};

// ---- XML -------------------------------------------------------------------

void XML_Parse_Ours(benchmark::State& state) {
  XMLText();  // built outside the timing
  for (auto _ : state) {
    gs::TXMLObject doc;
    doc.ParseXML(XMLText());
    benchmark::DoNotOptimize(doc.Children().size());
  }
  Bytes(state, XMLText().size());
}

void XML_Parse_Pugixml(benchmark::State& state) {
  XMLText();  // built outside the timing
  for (auto _ : state) {
    pugi::xml_document doc;
    doc.load_buffer(XMLText().data(), XMLText().size());
    benchmark::DoNotOptimize(doc.first_child());
  }
  Bytes(state, XMLText().size());
}

void XML_Parse_Libxml2(benchmark::State& state) {
  XMLText();  // built outside the timing
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(XMLText().data(), static_cast<int>(XMLText().size()), nullptr, nullptr, 0);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
  Bytes(state, XMLText().size());
}

void XML_Write_Ours(benchmark::State& state) {
  gs::TXMLObject doc;
  doc.ParseXML(XMLText());
  size_t n = 0;
  for (auto _ : state) {
    const std::string out = doc.XML(true, true, 0);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  Written(state, n);
}

void XML_Write_Pugixml(benchmark::State& state) {
  pugi::xml_document doc;
  doc.load_buffer(XMLText().data(), XMLText().size());
  size_t n = 0;
  for (auto _ : state) {
    TPugiStringWriter writer;
    doc.save(writer);
    n = writer.Out.size();
    benchmark::DoNotOptimize(writer.Out.data());
  }
  Written(state, n);
}

void XML_Write_Libxml2(benchmark::State& state) {
  xmlDocPtr doc = xmlReadMemory(XMLText().data(), static_cast<int>(XMLText().size()), nullptr, nullptr, 0);
  size_t n = 0;
  for (auto _ : state) {
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &mem, &size);
    n = static_cast<size_t>(size);
    xmlFree(mem);
  }
  xmlFreeDoc(doc);
  Written(state, n);
}

// ---- JSON ------------------------------------------------------------------

void JSON_Parse_Ours(benchmark::State& state) {
  JSONText();  // built outside the timing
  for (auto _ : state) {
    auto v = gs::TjxJSON::ParseText(JSONText());
    benchmark::DoNotOptimize(v.get());
  }
  Bytes(state, JSONText().size());
}

void JSON_Parse_RapidJSON(benchmark::State& state) {
  JSONText();  // built outside the timing
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(JSONText().data(), JSONText().size());
    benchmark::DoNotOptimize(d.IsArray());
  }
  Bytes(state, JSONText().size());
}

void JSON_Parse_Nlohmann(benchmark::State& state) {
  JSONText();  // built outside the timing
  for (auto _ : state) {
    auto j = nlohmann::json::parse(JSONText());
    benchmark::DoNotOptimize(j.size());
  }
  Bytes(state, JSONText().size());
}

void JSON_Write_Ours(benchmark::State& state) {
  auto v = gs::TjxJSON::ParseText(JSONText());
  size_t n = 0;
  for (auto _ : state) {
    const std::string out = gs::TjxJSON::GenerateText(v.get());
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  Written(state, n);
}

void JSON_Write_RapidJSON(benchmark::State& state) {
  rapidjson::Document d;
  d.Parse(JSONText().data(), JSONText().size());
  size_t n = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    d.Accept(w);
    n = buf.GetSize();
    benchmark::DoNotOptimize(buf.GetString());
  }
  Written(state, n);
}

void JSON_Write_Nlohmann(benchmark::State& state) {
  auto j = nlohmann::json::parse(JSONText());
  size_t n = 0;
  for (auto _ : state) {
    const std::string out = j.dump();
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  Written(state, n);
}


// ---- same trees, peak memory ----------------------------------------------

// One line per value, in document order, the same for both sides of a pair.
void CanonicalJSON(std::string& out, const gs::TjxJSONbase* v) {
  char buf[40];
  switch (v->SelfType()) {
    case gs::jsNumber:
      std::snprintf(buf, sizeof(buf), "n%.17g\n", static_cast<const gs::TjxJSONnumber*>(v)->AsDouble());
      out += buf;
      break;
    case gs::jsString:
      out += "s" + gs::WideToStr(std::u16string(static_cast<const gs::TjxJSONstring*>(v)->AsWide()), false) + "\n";
      break;
    case gs::jsBoolean: out += static_cast<const gs::TjxJSONboolean*>(v)->AsBool() ? "t\n" : "f\n"; break;
    case gs::jsNull: out += "z\n"; break;
    case gs::jsList:
      out += "[\n";
      for (int32_t i = 0; i < v->Count(); ++i) CanonicalJSON(out, v->Child(i));
      out += "]\n";
      break;
    case gs::jsObject:
      out += "{\n";
      for (int32_t i = 0; i < v->Count(); ++i) {
        const auto* m = static_cast<const gs::TjxJSONobjectmethod*>(v->Child(i));
        out += "k" + gs::WideToStr(std::u16string(m->Name()), false) + "\n";
        CanonicalJSON(out, m->ObjValue());
      }
      out += "}\n";
      break;
    case gs::jsBase: break;
  }
}

void CanonicalJSON(std::string& out, const rapidjson::Value& v) {
  char buf[40];
  switch (v.GetType()) {
    case rapidjson::kNumberType:
      std::snprintf(buf, sizeof(buf), "n%.17g\n", v.GetDouble());
      out += buf;
      break;
    case rapidjson::kStringType: out += "s" + std::string(v.GetString(), v.GetStringLength()) + "\n"; break;
    case rapidjson::kTrueType: out += "t\n"; break;
    case rapidjson::kFalseType: out += "f\n"; break;
    case rapidjson::kNullType: out += "z\n"; break;
    case rapidjson::kArrayType:
      out += "[\n";
      for (const auto& item : v.GetArray()) CanonicalJSON(out, item);
      out += "]\n";
      break;
    case rapidjson::kObjectType:
      out += "{\n";
      for (const auto& m : v.GetObject()) {
        out += "k" + std::string(m.name.GetString(), m.name.GetStringLength()) + "\n";
        CanonicalJSON(out, m.value);
      }
      out += "}\n";
      break;
  }
}

// Elements with their attributes and decoded text; text between elements
// that is only whitespace is dropped on both sides.
void CanonicalXML(std::string& out, const gs::TXMLObject& node) {
  out += "<" + node.XMLTagName();
  for (const gs::TXMLAttribute& a : node.Attributes())
    out += " " + a.Item.str() + "=" + gs::XMLDecodeText(a.Value.str(), gs::xetXML);
  out += ">" + node.Value(gs::xetXML) + "\n";
  for (const gs::TXMLObject* c : node.Children()) CanonicalXML(out, *c);
  out += "</>\n";
}

void CanonicalXML(std::string& out, const pugi::xml_node& node) {
  out += "<" + std::string(node.name());
  for (const pugi::xml_attribute& a : node.attributes()) out += " " + std::string(a.name()) + "=" + a.value();
  out += ">";
  for (const pugi::xml_node& c : node.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  out += "\n";
  for (const pugi::xml_node& c : node.children())
    if (c.type() == pugi::node_element) CanonicalXML(out, c);
  out += "</>\n";
}

// Both parsers of a pair must read the document alike, or their times say
// nothing; checked once, before any timing.
bool SameTrees() {
  std::string ours;
  std::string peer;
  {
    gs::TXMLObject doc;
    doc.ParseXML(XMLText());
    for (const gs::TXMLObject* c : doc.Children()) CanonicalXML(ours, *c);
    pugi::xml_document pdoc;
    pdoc.load_buffer(XMLText().data(), XMLText().size());
    for (const pugi::xml_node& c : pdoc.children()) CanonicalXML(peer, c);
  }
  if (ours != peer || ours.size() < kTargetSize / 2) {
    std::fprintf(stderr, "XML: our tree and pugixml's differ\n");
    return false;
  }
  ours.clear();
  peer.clear();
  {
    auto v = gs::TjxJSON::ParseText(JSONText());
    if (v) CanonicalJSON(ours, v.get());
    rapidjson::Document d;
    d.Parse(JSONText().data(), JSONText().size());
    if (!d.HasParseError()) CanonicalJSON(peer, d);
  }
  if (ours != peer || ours.size() < kTargetSize / 2) {
    std::fprintf(stderr, "JSON: our tree and RapidJSON's differ\n");
    return false;
  }
  return true;
}

size_t StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::stoul(line.substr(n + 1));
  return 0;
}

// The parses whose peak memory is measured, by name.
void ParseOnce(const std::string& which) {
  if (which == "json-ours") {
    auto v = gs::TjxJSON::ParseText(JSONText());
    benchmark::DoNotOptimize(v.get());
  } else if (which == "json-rapidjson") {
    rapidjson::Document d;
    d.Parse(JSONText().data(), JSONText().size());
    benchmark::DoNotOptimize(d.IsArray());
  } else if (which == "xml-ours") {
    gs::TXMLObject doc;
    doc.ParseXML(XMLText());
    benchmark::DoNotOptimize(doc.Children().size());
  } else if (which == "xml-pugixml") {
    pugi::xml_document doc;
    doc.load_buffer(XMLText().data(), XMLText().size());
    benchmark::DoNotOptimize(doc.first_child());
  }
}

// In a process started for it (GS_BENCH_PEAK names the parse): the most
// memory the process held while the parse ran, above what it held before
// (the peak resident size is reset once the text is built), in KiB.
// Building the documents frees tens of MiB of string buffers, which glibc
// keeps resident with its default settings; a parse reuses about 20 MiB of
// them without its resident size growing: the same amount taken off both
// sides of a pair, whatever each one needs. With GS_BENCH_PEAK_TRIM set,
// that memory is given back to the system first, so that every page a
// parse touches counts, for either side alike.
int PrintPeak(const std::string& which) {
  XMLText();
  JSONText();
  if (std::getenv("GS_BENCH_PEAK_TRIM")) malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const size_t before = StatusKiB("VmRSS:");
  ParseOnce(which);
  std::printf("%zu\n", StatusKiB("VmHWM:") - before);
  return 0;
}

// Runs this program again to measure one parse: a fresh process, so that no
// parser reuses memory an earlier one left behind. Under the malloc
// settings of this process's environment (not those set by mallopt).
double PeakMiB(const char* which, bool trimmed) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  const std::string command =
      std::string(trimmed ? "GS_BENCH_PEAK_TRIM=1 " : "") + "GS_BENCH_PEAK=" + which + " '" + self + "'";
  std::fflush(nullptr);
  FILE* out = popen(command.c_str(), "r");
  if (!out) return -1;
  size_t kib = 0;
  const bool read = std::fscanf(out, "%zu", &kib) == 1;
  return pclose(out) == 0 && read ? static_cast<double>(kib) / 1024.0 : -1;
}

// The figures are measured once, outside the timing.
void Peak(benchmark::State& state, const char* which) {
  const double mib = PeakMiB(which, false);
  const double trimmed = PeakMiB(which, true);
  for (auto _ : state) {
  }
  state.counters["peak_MiB"] = mib;
  state.counters["peak_trimmed_MiB"] = trimmed;
}

void JSON_PeakMemory_Ours(benchmark::State& state) { Peak(state, "json-ours"); }
void JSON_PeakMemory_RapidJSON(benchmark::State& state) { Peak(state, "json-rapidjson"); }
void XML_PeakMemory_Ours(benchmark::State& state) { Peak(state, "xml-ours"); }
void XML_PeakMemory_Pugixml(benchmark::State& state) { Peak(state, "xml-pugixml"); }

}  // namespace

BENCHMARK(XML_PeakMemory_Ours)->Iterations(1);
BENCHMARK(XML_PeakMemory_Pugixml)->Iterations(1);
BENCHMARK(JSON_PeakMemory_Ours)->Iterations(1);
BENCHMARK(JSON_PeakMemory_RapidJSON)->Iterations(1);
BENCHMARK(XML_Parse_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(XML_Parse_Pugixml)->Unit(benchmark::kMillisecond);
BENCHMARK(XML_Parse_Libxml2)->Unit(benchmark::kMillisecond);
BENCHMARK(XML_Write_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(XML_Write_Pugixml)->Unit(benchmark::kMillisecond);
BENCHMARK(XML_Write_Libxml2)->Unit(benchmark::kMillisecond);
BENCHMARK(JSON_Parse_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(JSON_Parse_RapidJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(JSON_Parse_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(JSON_Write_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(JSON_Write_RapidJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(JSON_Write_Nlohmann)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (const char* which = std::getenv("GS_BENCH_PEAK")) return PrintPeak(which);
  const std::vector<char*> args(argv, argv + argc + 1);  // for the third pass, before Initialize edits argv
  if (!SameTrees()) return 1;
  if (benchmalloc::InArenaLimitedPass()) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmalloc::Heading("MALLOC_ARENA_MAX=1 MALLOC_TOP_PAD_=0 (a process of its own)");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  const int rc = benchmalloc::Main(argc, argv);
  if (rc != 0) return rc;
  return benchmalloc::RunAgainWithArenaLimits(const_cast<char**>(args.data()));
}
