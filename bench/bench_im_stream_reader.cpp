// Reading a server-to-server stream element by element: our stream reader
// over a 10 MB stream of mixed stanzas fed in 2048-byte reads, beside expat
// parsing the same reads and stopping at every stanza's end. Both sides
// count the stanzas and the bytes of their names (stanzas_seen, name_bytes).
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdio>
#include <string>

#include "Components/Lib/XMLUnit.h"
#include "bench/BenchMain.h"
#include "im/IMServerStreams.h"

namespace {

constexpr size_t kStreamSize = 10u << 20;
constexpr size_t kReadSize = 2048;

// Built on the first call and kept in a function static, so both readers get the same bytes and
// later calls cost nothing. The size is tested only between stanzas, so the text ends on a whole
// stanza at or just past 10 MiB, and the root element is never closed.
const std::string& StreamText() {
  static const std::string text = [] {
    std::string s = "<stream:stream xmlns='jabber:server' xmlns:stream='http://etherx.jabber.org/streams' "
                    "xmlns:db='jabber:server:dialback' id='bench' version='1.0'>";
    for (int i = 0; s.size() < kStreamSize; ++i) {
      const std::string n = std::to_string(i);
      switch (i % 3) {
        case 0:
          s += "<message from='alice@example.org/home' to='bob" + n + "@remote.test' type='chat' id='m" + n +
               "'><body>Hello &amp; welcome, message " + n + "</body><active xmlns='http://jabber.org/"
               "protocol/chatstates'/></message>";
          break;
        case 1:
          s += "<presence from='alice@example.org/home' to='bob" + n + "@remote.test'><show>away</show>"
               "<status>out <b>for</b> lunch</status><priority>5</priority></presence>";
          break;
        default:
          s += "<iq type='set' id='q" + n + "' from='example.org' to='remote.test'><query xmlns='jabber:iq:"
               "roster'><item jid='carol@remote.test' subscription='both'><group>Friends</group></item>"
               "</query></iq>";
      }
    }
    return s;
  }();
  return text;
}

// Three stanzas in a row add 7 + 8 + 2 = 17 name bytes (message, presence, iq), so a misread name
// can show up even when the stanza counts match.
struct TCounts {
  int64_t Stanzas = 0;
  int64_t NameBytes = 0;
};

TCounts OursRead(const std::string& text) {
  TCounts counts;
  std::string buffer;
  std::string element;
  bool header = false;
  for (size_t pos = 0; pos < text.size(); pos += kReadSize) {
    // append stops at the end of text, so the last, shorter read needs no length check.
    buffer.append(text, pos, kReadSize);
    if (!header) {
      // The root's start tag has to come off first, because its end tag never arrives. Until the
      // tag is complete, the loop only gathers more reads.
      if (!gs::TakeStreamElement(buffer, "stream:", element)) continue;
      header = true;
    }
    for (;;) {
      const size_t lt = buffer.find('<');
      if (lt == std::string::npos) break;
      // Copying at most 64 bytes keeps the name lookup from duplicating the whole buffer; the
      // longest stanza name here has 8.
      const std::string name = gs::XMLFirstTagName(buffer.substr(lt, 64));
      // An unfinished stanza stays in the buffer and is tried again after the next read.
      if (name.empty() || !gs::TakeStreamElement(buffer, name, element)) break;
      ++counts.Stanzas;
      counts.NameBytes += int64_t(name.size());
    }
  }
  return counts;
}

struct TExpatState {
  int Depth = 0;
  TCounts Counts;
  std::string Name;
};

void XMLCALL ExpatStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* state = static_cast<TExpatState*>(data);
  // The root is depth 1, so depth 2 is a stanza; deeper elements leave Name alone.
  if (++state->Depth == 2) state->Name = name;
}

void XMLCALL ExpatEnd(void* data, const XML_Char*) {
  auto* state = static_cast<TExpatState*>(data);
  // The depth is compared before it drops: closing body takes 3 to 2 uncounted, closing its
  // message takes 2 to 1 and counts.
  if (state->Depth-- == 2) {
    ++state->Counts.Stanzas;
    state->Counts.NameBytes += int64_t(state->Name.size());
  }
}

TCounts ExpatRead(const std::string& text) {
  TExpatState state;
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, ExpatStart, ExpatEnd);
  for (size_t pos = 0; pos < text.size(); pos += kReadSize) {
    const size_t len = std::min(kReadSize, text.size() - pos);
    // The final flag stays 0 since the root is left open, which expat would report as an error at
    // the end of input.
    if (XML_Parse(parser, text.data() + pos, int(len), 0) == XML_STATUS_ERROR) break;
  }
  XML_ParserFree(parser);
  return state.Counts;
}

void Report(benchmark::State& state, const TCounts& counts) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(StreamText().size()));
  state.counters["stanzas_seen"] = double(counts.Stanzas);
  state.counters["name_bytes"] = double(counts.NameBytes);
}

void BM_OursReadElement(benchmark::State& state) {
  TCounts counts;
  // Each pass overwrites counts, so the reported counters describe one pass, whatever the
  // iteration count.
  for (auto _ : state) benchmark::DoNotOptimize(counts = OursRead(StreamText()));
  Report(state, counts);
}

void BM_ExpatElements(benchmark::State& state) {
  TCounts counts;
  for (auto _ : state) benchmark::DoNotOptimize(counts = ExpatRead(StreamText()));
  Report(state, counts);
}

BENCHMARK(BM_OursReadElement)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ExpatElements)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

bool Agree() {
  const TCounts ours = OursRead(StreamText());
  const TCounts peer = ExpatRead(StreamText());
  std::printf("stanzas: ours %lld, expat %lld\n", static_cast<long long>(ours.Stanzas),
              static_cast<long long>(peer.Stanzas));
  // The last test rejects a run in which both sides found nothing and would otherwise agree.
  return ours.Stanzas == peer.Stanzas && ours.NameBytes == peer.NameBytes && ours.Stanzas > 0;
}

}  // namespace

int main(int argc, char** argv) { return gs::bench::RunBenchmarks(argc, argv, Agree); }
