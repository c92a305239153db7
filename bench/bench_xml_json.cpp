// Parse and write a 20 MB XML document (ours, pugixml, libxml2) and a 20 MB
// JSON document (ours, RapidJSON, nlohmann/json) in one run. Every writer
// writes into memory, and each prints its output size (out_bytes) beside its
// time, as the formatting differs.
//
// Every parser here spends much of each document in page faults for memory
// it gave back after the last one when glibc's malloc runs with its defaults,
// so the program runs everything twice: with the defaults and with freed
// memory kept (MallocModes.h).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <string>

#include "Components/Lib/JSONUnit.h"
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

}  // namespace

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
BENCHMARK_MAIN_BOTH_MALLOC_MODES()
