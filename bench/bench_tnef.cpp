// TNEF decoding beside libytnef on the same bytes: a 20 MB attachment with
// 50 files and a compressed RTF body. Both sides end with every file's bytes
// and the body as text in memory (libytnef copies the files while parsing;
// ours reads them out of their windows). libytnef stops at the decompressed
// RTF, so its side turns that into text with the same RTFToText ours uses:
// both do the same work, and the rows differ only in the TNEF decoding.
// Both sides' byte counts are compared once before the timed runs.
// Also RTF to text of a 10 MB document (no peer library offers it).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <stddef.h>
#include <stdio.h>
#include <ytnef.h>
}

#include "mime/MimeStreams.h"
#include "mime/MimeStructure.h"
#include "mime/RTFToolsUnit.h"
#include "mime/TNEFParserUnit.h"
#include "testsupport/TNEFWriter.h"
#include "plugin/UnitTable.h"

namespace {

constexpr int kFiles = 50;
constexpr size_t kFileBytes = 400 * 1024;
constexpr size_t kRTFBytes = 10 * 1024 * 1024;
// libytnef refuses a body property of 2 MB (error in its handler); 1 MB passes.
constexpr size_t kBodyRTFBytes = 1024 * 1024;

uint32_t gSeed = 4711;
uint32_t Next() {
  gSeed = gSeed * 1103515245u + 12345u;
  return gSeed >> 8;
}

// A mail body as clients write it: paragraphs of words, formatting groups,
// 8-bit letters as hex escapes, some Unicode escapes.
std::string MakeRTF(size_t bytes) {
  static const char* words[] = {"quarterly", "report", "\\'e9t\\'e9", "meeting", "{\\b agenda}", "the",
                                "server", "\\u8364\\'80", "budget", "and", "{\\i notes}", "caf\\'e9"};
  std::string s = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}{\\f1 Courier New;}}"
                  "{\\colortbl;\\red0\\green0\\blue255;}\\viewkind4\\uc1\\pard\\f0\\fs20 ";
  while (s.size() < bytes) {
    for (int w = 0; w < 12; ++w) {
      s += words[Next() % 12];
      s += ' ';
    }
    if (Next() % 4 == 0) s += "\\par\r\n";
  }
  return s + "\\par}";
}

const std::string& TNEFBytes() {
  static const std::string bytes = [] {
    gs::test::TMapiBlock body;
    body.Binary(0x1009, gs::test::CompressRTF(MakeRTF(kBodyRTFBytes)));
    gs::test::TTNEFWriter w;
    w.Version().CodePage(1252).MessageString(gs::tidSubject, "Files").MessageProps(body);
    std::string file(kFileBytes, '\0');
    for (int i = 0; i < kFiles; ++i) {
      for (char& c : file) c = static_cast<char>(Next());
      w.Attachment("file" + std::to_string(i) + ".bin", file);
    }
    return w.Bytes();
  }();
  return bytes;
}

// Ours: the parse, then every file's bytes read out and the body's text.
size_t OursOnce(gs::TStringStream& data, std::string& buffer) {
  data.Seek(0, gs::soBeginning);
  gs::TRetained<gs::TMailStructure> msg(new gs::TMailStructure(nullptr, false));
  gs::TTNEFParser parser;
  parser.Parse(&data, msg.get(), false);
  size_t produced = 0;
  for (int32_t i = 0; i < msg->PartCount(); ++i) {
    gs::TMimeStream* window = msg->Part(i)->MimeStream();
    const int64_t len = window->EndPos() - window->StartBodyPos() + 1;
    if (!msg->Part(i)->ContentDisposition(false)) {
      produced += static_cast<size_t>(len);  // the body's text
      continue;
    }
    window->SeekBody();
    buffer.resize(static_cast<size_t>(len));
    produced += static_cast<size_t>(window->Read(buffer.data(), static_cast<int32_t>(len)));
  }
  return produced;
}

// The peer: libytnef's parse (files copied) and its RTF decompression, then
// the same RTF-to-text step. Returns 0 when libytnef cannot parse the input.
size_t PeerOnce(std::vector<BYTE>& copy) {
  TNEFStruct tnef;
  TNEFInitialize(&tnef);
  tnef.Debug = 0;
  if (TNEFParseMemory(copy.data(), static_cast<long>(copy.size()), &tnef) != 0) {
    TNEFFree(&tnef);
    return 0;
  }
  size_t produced = 0;
  for (Attachment* a = tnef.starting_attach.next; a; a = a->next) produced += static_cast<size_t>(a->FileData.size);
  variableLength* rtf = MAPIFindProperty(&tnef.MapiProperties, PROP_TAG(PT_BINARY, PR_RTF_COMPRESSED));
  if (rtf != MAPI_UNDEFINED) {
    int size = 0;
    BYTE* raw = DecompressRTF(rtf, &size);
    if (raw) {
      const std::string text =
          gs::RTFToText(std::string(reinterpret_cast<const char*>(raw), static_cast<size_t>(size)));
      produced += text.size();
      free(raw);
    }
  }
  TNEFFree(&tnef);
  return produced;
}

void BM_TNEF_Ours(benchmark::State& state) {
  const std::string& bytes = TNEFBytes();
  size_t produced = 0;
  std::string buffer;
  // The bytes in memory before the loop, as libytnef gets them.
  gs::TStringStream data(bytes);
  for (auto _ : state) {
    produced = OursOnce(data, buffer);
    benchmark::DoNotOptimize(produced);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["out_bytes"] = static_cast<double>(produced);
}

void BM_TNEF_Libytnef_RTFToText(benchmark::State& state) {
  const std::string& bytes = TNEFBytes();
  std::vector<BYTE> copy(bytes.begin(), bytes.end());
  size_t produced = 0;
  for (auto _ : state) {
    produced = PeerOnce(copy);
    if (produced == 0) {
      state.SkipWithError("libytnef could not parse the input");
      break;
    }
    benchmark::DoNotOptimize(produced);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["out_bytes"] = static_cast<double>(produced);
}

void BM_RTFToText_Ours(benchmark::State& state) {
  static const std::string rtf = MakeRTF(kRTFBytes);
  size_t produced = 0;
  for (auto _ : state) {
    const std::string text = gs::RTFToText(rtf);
    produced = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rtf.size()));
  state.counters["out_bytes"] = static_cast<double>(produced);
}

BENCHMARK(BM_TNEF_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TNEF_Libytnef_RTFToText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RTFToText_Ours)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  gs::InitializeUnits();
  // Built outside the timed loops; both sides' output compared once.
  const std::string& bytes = TNEFBytes();
  gs::TStringStream data(bytes);
  std::string buffer;
  std::vector<BYTE> copy(bytes.begin(), bytes.end());
  const size_t ours = OursOnce(data, buffer), peer = PeerOnce(copy);
  std::printf("output bytes: ours %zu, libytnef + RTFToText %zu%s\n", ours, peer, ours == peer ? "" : " (differ)");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gs::FinalizeUnits();
  return 0;
}
