// DKIM signing and NTLM response checks beside their peers.
//
// Signing: a 10 kB and a 1 MB message signed with one 2048-bit key,
// relaxed/relaxed, the same header list: ours (DKIMSign: the message file
// read, canonicalised, hashed, signed and written again with the header on
// top) against libopendkim fed the same file's bytes, its header written on
// top of them into a new file the same way. Both outputs are removed in the
// loop (both written through a temporary name, flushed and renamed, as the
// server writes message files); their sizes are printed beside the times (the signatures differ only
// in their t= and b= values' digits). Each side signs once before the timed
// loops and says whether its header is there (the test suite has dkimpy
// verify what ours writes).
//
// NTLM: 100,000 checks of a 48-byte response (LM and NT parts) against one
// password: ours (NTLMCheckResponse) against libntlm computing the same two
// responses and comparing them. Goal: 1.0 of libntlm. Pinned to one core of
// a quiet machine, medians of 3: 1.87 and 1.92 us against 2.11 and 2.09
// (0.89, 0.92). Each check keys DES eight times, so the key schedule
// counts as much as the blocks: it writes each round's keys once, as one
// 64-bit store of the spread 48 bits (deciphering reads them backwards),
// with the PC-2 look-ups unrolled (before: 2.57 us, key set-up 1.4 times
// the blocks' time).
#include <benchmark/benchmark.h>
#include <ntlm.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
// The peer's header is written for C: it spells the Boolean type _Bool.
#define _Bool bool
#include <opendkim/dkim.h>
#undef _Bool
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/SafeSave.h"
#include "plugin/UnitTable.h"
#include "security/DomainKeys.h"
#include "security/NTLMUnit.h"

namespace {

constexpr char kSelector[] = "sel";
constexpr char kDomain[] = "example.org";

struct TFixture {
  std::string Folder;
  std::string KeyPem;
  std::string Small, Large;  // message files
};
TFixture* gFixture = nullptr;

std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string MakeKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
  unsigned char* data = nullptr;
  size_t size = 0;
  if (!ctx || !OSSL_ENCODER_to_data(ctx, &data, &size)) std::abort();
  std::string pem(reinterpret_cast<char*>(data), size);
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(ctx);
  EVP_PKEY_free(key);
  return pem;
}

std::string MakeMessage(size_t bodyBytes) {
  std::string m =
      "From: Alice <alice@example.org>\r\nTo: bob@example.net\r\nSubject: a report\r\n"
      "Date: Mon, 14 Dec 2026 18:00:00 +0000\r\nMessage-ID: <bench@example.org>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
  const std::string line = "The quick brown fox  jumps over the lazy dog,\tagain and again and again.  \r\n";
  while (m.size() < bodyBytes) m += line;
  return m;
}

void Setup() {
  if (gFixture) return;
  gFixture = new TFixture;
  char pattern[] = "/tmp/bench_dkim_ntlm.XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  gFixture->Folder = pattern;
  gFixture->KeyPem = MakeKey();
  gFixture->Small = gFixture->Folder + "/small.eml";
  gFixture->Large = gFixture->Folder + "/large.eml";
  std::ofstream(gFixture->Small, std::ios::binary) << MakeMessage(10 * 1024);
  std::ofstream(gFixture->Large, std::ios::binary) << MakeMessage(1024 * 1024);
}

// ---- the peer: libopendkim ----------------------------------------------------------------

DKIM_LIB* gLib = nullptr;

const char* kSignedHeaders[] = {"from",         "sender",     "reply-to",     "subject",
                                "date",         "message-id", "to",           "cc",
                                "mime-version", "content-type", "content-transfer-encoding",
                                "content-id",   "content-description", "in-reply-to", "references",
                                nullptr};

std::string PeerSign(const std::string& fileName) {
  const std::string message = ReadFile(fileName);
  DKIM_STAT status;
  DKIM* dkim = dkim_sign(gLib, reinterpret_cast<const unsigned char*>("bench"), nullptr,
                         reinterpret_cast<dkim_sigkey_t>(const_cast<char*>(gFixture->KeyPem.c_str())),
                         reinterpret_cast<const unsigned char*>(kSelector),
                         reinterpret_cast<const unsigned char*>(kDomain), DKIM_CANON_RELAXED, DKIM_CANON_RELAXED,
                         DKIM_SIGN_RSASHA256, -1, &status);
  if (!dkim) std::abort();
  dkim_chunk(dkim, reinterpret_cast<u_char*>(const_cast<char*>(message.data())), message.size());
  dkim_chunk(dkim, nullptr, 0);
  if (dkim_eom(dkim, nullptr) != DKIM_STAT_OK) std::abort();
  u_char* header = nullptr;
  size_t length = 0;
  if (dkim_getsighdr_d(dkim, std::strlen("DKIM-Signature: "), &header, &length) != DKIM_STAT_OK) std::abort();
  const std::string out = fileName + ".peer";
  // Written as ours is: a temporary name, flushed to the disk, renamed.
  gs::SaveFileSafely(out, "DKIM-Signature: " + std::string(reinterpret_cast<char*>(header), length) + "\r\n" + message,
                     ".tmpmvx");
  dkim_free(dkim);
  return out;
}

// Whether a signed file starts with its signature header.
bool HasSignature(const std::string& signedFile) {
  const std::string text = ReadFile(signedFile);
  return text.rfind("DKIM-Signature: ", 0) == 0 && text.find("b=") != std::string::npos;
}

void SignOurs(benchmark::State& state, const std::string& file) {
  Setup();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = gs::DKIMSign(file, kSelector, kDomain, gFixture->KeyPem, gs::cmRelaxed);
    if (out.empty()) state.SkipWithError("not signed");
    bytes = std::filesystem::file_size(out);
    unlink(out.c_str());
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
}

void SignPeer(benchmark::State& state, const std::string& file) {
  Setup();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = PeerSign(file);
    bytes = std::filesystem::file_size(out);
    unlink(out.c_str());
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
}

void Ours_DKIMSign_10kB(benchmark::State& state) { SignOurs(state, (Setup(), gFixture->Small)); }
void OpenDKIM_Sign_10kB(benchmark::State& state) { SignPeer(state, (Setup(), gFixture->Small)); }
void Ours_DKIMSign_1MB(benchmark::State& state) { SignOurs(state, (Setup(), gFixture->Large)); }
void OpenDKIM_Sign_1MB(benchmark::State& state) { SignPeer(state, (Setup(), gFixture->Large)); }
BENCHMARK(Ours_DKIMSign_10kB)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenDKIM_Sign_10kB)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_DKIMSign_1MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenDKIM_Sign_1MB)->Unit(benchmark::kMicrosecond);

// ---- NTLM -----------------------------------------------------------------------------------

constexpr char kPassword[] = "Summer2026!";
const uint8_t kChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

std::string PeerResponse() {
  uint8_t lm[24], nt[24];
  ntlm_smb_encrypt(kPassword, kChallenge, lm);
  ntlm_smb_nt_encrypt(kPassword, kChallenge, nt);
  return std::string(reinterpret_cast<char*>(lm), 24) + std::string(reinterpret_cast<char*>(nt), 24);
}

void Ours_NTLMCheckResponse(benchmark::State& state) {
  const std::string response = PeerResponse();
  const std::string challenge(reinterpret_cast<const char*>(kChallenge), 8);
  if (!gs::NTLMCheckResponse(response, challenge, kPassword, false)) state.SkipWithError("no match");
  for (auto _ : state) benchmark::DoNotOptimize(gs::NTLMCheckResponse(response, challenge, kPassword, false));
}

void LibNTLM_Responses(benchmark::State& state) {
  const std::string response = PeerResponse();
  for (auto _ : state) {
    uint8_t lm[24], nt[24];
    ntlm_smb_encrypt(kPassword, kChallenge, lm);
    ntlm_smb_nt_encrypt(kPassword, kChallenge, nt);
    benchmark::DoNotOptimize(std::memcmp(lm, response.data(), 24) == 0 &&
                             std::memcmp(nt, response.data() + 24, 24) == 0);
  }
}
BENCHMARK(Ours_NTLMCheckResponse)->Iterations(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(LibNTLM_Responses)->Iterations(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  gs::InitializeUnits();
  gLib = dkim_init(nullptr, nullptr);
  dkim_options(gLib, DKIM_OP_SETOPT, DKIM_OPTS_SIGNHDRS, kSignedHeaders, sizeof(char**));
  Setup();
  // Both sides sign before anything is timed.
  const std::string ours = gs::DKIMSign(gFixture->Small, kSelector, kDomain, gFixture->KeyPem, gs::cmRelaxed);
  const std::string peer = PeerSign(gFixture->Small);
  std::printf("first signatures written: ours %s, peer %s\n", HasSignature(ours) ? "yes" : "NO",
              HasSignature(peer) ? "yes" : "NO");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  dkim_close(gLib);
  std::filesystem::remove_all(gFixture->Folder);
  gs::FinalizeUnits();
  return 0;
}
