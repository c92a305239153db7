// A voicemail message file with a 5 MB attachment beside OpenSSL:
// - ours: the whole message file written from the downloaded attachment
//   (headers, the part's Base64 in lines of 72 characters, the closing
//   lines) and its date set (TCiscoClient::CreateFromWAV);
// - OpenSSL: the same file written from the same header and closing texts
//   with EVP_EncodeBlock over the same bytes, 54 bytes (one 72-character
//   line) at a time, each line ended by CR LF.
// Both read the attachment from disk and write into the same folder. The two
// files are compared once, outside the timed loops.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "bench/BenchMain.h"
#include "runtime/ServiceUnit.h"
#include "sync/CiscoCUCMClient.h"

namespace {

constexpr size_t kAttachmentBytes = 5 * 1024 * 1024;
constexpr size_t kLineBytes = 54;  // 72 Base64 characters
constexpr const char* kBodyStart = "Content-Transfer-Encoding: base64\r\n\r\n";
constexpr const char* kBodyEnd = "\r\n\r\n\r\n--";

struct TWorld {
  std::string Root;
  gs::TCiscoAttachments Attachments;
  gs::TCiscoItem Item;
  // Our file's text before and after the Base64 lines.
  std::string Prefix, Suffix;
};

TWorld& World() {
  static TWorld* const world = [] {
    auto* w = new TWorld;
    w->Root = gs::bench::ScratchRoot("bench_sync_voicemail_file");
    gs::TServerSettings settings = gs::ServerSettings();
    settings.TempPath = w->Root + "temp/";
    settings.CurrentServiceType = gs::stSMTP;
    gs::PublishServerSettings(settings);
    std::string bytes(kAttachmentBytes, '\0');
    uint32_t x = 2463534242u;
    for (char& c : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    auto a = std::make_unique<gs::TCiscoAttachment>();
    a->ContentType = "application/octet-stream";
    a->ContentDisposition = "attachment; filename=fax.pdf";
    a->FilePath = w->Root + "attachment.bin";
    std::ofstream(a->FilePath, std::ios::binary) << bytes;
    w->Attachments.push_back(std::move(a));
    w->Item.Id = "0:ab12";
    w->Item.Subject = "Fax from Bob";
    w->Item.FromName = "Bob";
    w->Item.FromEmail = "bob@example.com";
    w->Item.ArrivalTime = 1700000000123;
    w->Item.MsgType = gs::cmFax;
    return w;
  }();
  return *world;
}

std::string ReadAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string OurFile() {
  TWorld& w = World();
  return gs::TCiscoClient::CreateFromWAV(w.Attachments, w.Item, "owner@example.com");
}

// OpenSSL's side: the same texts around EVP_EncodeBlock's lines.
bool OpenSSLFile(const std::string& name) {
  TWorld& w = World();
  FILE* in = std::fopen(w.Attachments[0]->FilePath.c_str(), "rb");
  FILE* out = std::fopen(name.c_str(), "wb");
  if (!in || !out) {
    if (in) std::fclose(in);
    if (out) std::fclose(out);
    return false;
  }
  std::fwrite(w.Prefix.data(), 1, w.Prefix.size(), out);
  unsigned char block[kLineBytes * 1024];
  unsigned char line[kLineBytes * 1024 / 3 * 4 + 2 * 1024 + 8];
  for (size_t got; (got = std::fread(block, 1, sizeof block, in)) > 0;) {
    size_t used = 0;
    for (size_t at = 0; at < got; at += kLineBytes) {
      const size_t n = got - at < kLineBytes ? got - at : kLineBytes;
      used += static_cast<size_t>(EVP_EncodeBlock(line + used, block + at, static_cast<int>(n)));
      line[used++] = '\r';
      line[used++] = '\n';
    }
    std::fwrite(line, 1, used, out);
  }
  std::fclose(in);
  std::fwrite(w.Suffix.data(), 1, w.Suffix.size(), out);
  return std::fclose(out) == 0;
}

bool Agree() {
  TWorld& w = World();
  const std::string ours = OurFile();
  if (ours.empty()) return false;
  const std::string text = ReadAll(ours);
  gs::DeleteFileUtf8(ours, true);
  const size_t start = text.find(kBodyStart);
  const size_t end = text.rfind(kBodyEnd);
  if (start == std::string::npos || end == std::string::npos) return false;
  w.Prefix = text.substr(0, start + std::strlen(kBodyStart));
  w.Suffix = text.substr(end + 2);
  const std::string peer = w.Root + "peer.imap";
  if (!OpenSSLFile(peer)) return false;
  const bool same = ReadAll(peer) == text;
  std::remove(peer.c_str());
  std::printf("message file: %zu bytes, attachment %zu bytes\n", text.size(), kAttachmentBytes);
  return same;
}

void BM_OurMessageFile(benchmark::State& state) {
  for (auto _ : state) {
    const std::string name = OurFile();
    if (name.empty()) {
      state.SkipWithError("no file");
      break;
    }
    gs::DeleteFileUtf8(name, true);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAttachmentBytes));
}

void BM_OpenSSLMessageFile(benchmark::State& state) {
  const std::string name = World().Root + "peer.imap";
  for (auto _ : state) {
    if (!OpenSSLFile(name)) {
      state.SkipWithError("no file");
      break;
    }
    std::remove(name.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAttachmentBytes));
}

}  // namespace

BENCHMARK(BM_OurMessageFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSLMessageFile)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return gs::bench::RunBenchmarks(argc, argv, Agree); }
