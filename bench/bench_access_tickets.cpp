// Access tickets: 100,000 rounds of CreateTicket and GetTicketInfo ("info"
// form) against the same work done straight on the libraries: the ticket
// text built, signed with OpenSSL's HMAC-SHA-256, packed by zlib's compress2
// and EVP_EncodeBlock and made URL-safe; then read back with EVP_DecodeBlock
// and uncompress, the key checked and the description written. Both sides
// use the same secret and the same 16 expiry times in turn; before timing,
// each side reads the other's tickets. Ticket bytes are printed beside the
// times.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <malloc.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bench/BenchMain.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreRights.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWTickets.h"
#include "platform/PrivateFile.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"

namespace {

constexpr int kRounds = 100000;
constexpr int kTexts = 16;
constexpr const char* kGroup = "a0000000000a";
constexpr const char* kOwner = "a00000000001";

struct TBench {
  gs::TGWSessionRef Session;
  std::string GroupSessionID;
  std::string Secret;
  std::vector<std::string> Params;  // CreateTicket's
  int32_t Rights = 0;
};

TBench& Bench() {
  static TBench* bench = [] {
    auto* b = new TBench;
    gs::SetConfigPath(gs::bench::ScratchRoot("gsbench-tickets"));
    gs::EnsureCalendarCore();
    b->Session = gs::NewSessionObject();
    b->Session->OwnerID = kOwner;
    gs::TGroupSession g;
    g.GroupSessionID = b->Session->SessionID + "-c";
    g.GroupID = kGroup;
    g.GroupFolder = "Calendar";
    g.FolderType = "E";
    g.GroupType = gs::gtFolder;
    gs::SetGroupRightsLevel(g.Rights, 1, true);
    b->Session->GroupSessions.push_back(g);
    b->GroupSessionID = g.GroupSessionID;
    b->Rights = static_cast<int32_t>(gs::RightsValueForLevel(1) & g.Rights.Value);
    const long base = static_cast<long>(std::time(nullptr)) + 86400;
    for (int i = 0; i < kTexts; ++i) b->Params.push_back("rights=1&expire=" + std::to_string(base + i * 37));
    // The first ticket makes the secret file; the peer reads the same bytes.
    gs::CreateTicket(b->GroupSessionID, b->Params[0]);
    gs::ReadSmallFile(gs::FolderWithDelimiter(gs::ConfigPath()) + gs::kTicketSecretFile, b->Secret, 1024, true);
    return b;
  }();
  return *bench;
}

// ---- the peer: the same work on zlib and OpenSSL -------------------------------------

std::string PeerURLEncode(const std::string& V) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : V) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
        c == '_' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string PeerKey(const std::string& Secret, const std::string& Text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), Secret.data(), static_cast<int>(Secret.size()),
       reinterpret_cast<const unsigned char*>(Text.data()), Text.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

std::string PeerCreate(const TBench& B, const std::string& Expire) {
  const std::string text = "g=" + PeerURLEncode(kGroup) + "&f=Calendar&c=E&s=" + PeerURLEncode(kOwner) +
                           "&r=" + std::to_string(B.Rights) + "&e=" + PeerURLEncode(Expire) + "&i=";
  const std::string full = text + "&k=" + PeerKey(B.Secret, text);
  uLongf packedLen = compressBound(full.size());
  std::string packed(packedLen, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packedLen, reinterpret_cast<const Bytef*>(full.data()),
            full.size(), Z_DEFAULT_COMPRESSION);
  std::string out(4 * ((packedLen + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(packed.data()), static_cast<int>(packedLen));
  out.resize(n);
  for (char& c : out) c = c == '+' ? '.' : c == '=' ? '_' : c == '/' ? ',' : c;
  return out;
}

std::string PeerValue(const std::string& Text, const char* Name) {
  const std::string key = std::string(Name) + "=";
  for (size_t at = 0; at < Text.size();) {
    size_t end = Text.find('&', at);
    if (end == std::string::npos) end = Text.size();
    if (Text.compare(at, key.size(), key) == 0) return Text.substr(at + key.size(), end - at - key.size());
    at = end + 1;
  }
  return std::string();
}

// The description of a good ticket; empty for a bad one.
std::string PeerInfo(const TBench& B, std::string Ticket) {
  for (char& c : Ticket) c = c == '.' ? '+' : c == '_' ? '=' : c == ',' ? '/' : c;
  std::string packed(Ticket.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(packed.data()),
                          reinterpret_cast<const unsigned char*>(Ticket.data()), static_cast<int>(Ticket.size()));
  if (n < 0) return std::string();
  for (size_t p = Ticket.size(); p > 0 && Ticket[p - 1] == '=' && n > 0; --p) --n;
  uLongf textLen = 64 * 1024;
  std::string text(textLen, '\0');
  if (uncompress(reinterpret_cast<Bytef*>(text.data()), &textLen, reinterpret_cast<const Bytef*>(packed.data()),
                 static_cast<uLong>(n)) != Z_OK)
    return std::string();
  text.resize(textLen);
  const size_t k = text.rfind("&k=");
  if (k == std::string::npos) return std::string();
  const std::string body = text.substr(0, k), key = text.substr(k + 3), expected = PeerKey(B.Secret, body);
  if (key.size() != expected.size() || CRYPTO_memcmp(key.data(), expected.data(), key.size()) != 0)
    return std::string();
  std::string escaped;
  for (char c : body) escaped += c == '&' ? std::string("&amp;") : std::string(1, c);
  // An empty value is written as an empty element, as the XML writer does.
  const auto leaf = [](const char* Name, const std::string& Value) {
    return Value.empty() ? "  <" + std::string(Name) + "/>\r\n"
                         : "  <" + std::string(Name) + ">" + Value + "</" + Name + ">\r\n";
  };
  return "<info>\r\n" + leaf("item_id", PeerValue(body, "i")) + leaf("expire", PeerValue(body, "e")) +
         leaf("ticket", escaped) + leaf("group_id", PeerValue(body, "g")) + leaf("folder", PeerValue(body, "f")) +
         leaf("folder_type", PeerValue(body, "c")) + leaf("rights", PeerValue(body, "r")) + leaf("zip", "0") +
         "</info>\r\n";
}

std::string ExpireOf(const std::string& Params) { return Params.substr(Params.find("expire=") + 7); }

// Each side reads the other's tickets and both describe them alike.
bool Agree() {
  TBench& b = Bench();
  if (b.Secret.size() < 32) return false;
  for (const std::string& params : b.Params) {
    const std::string ours = gs::CreateTicket(b.GroupSessionID, params);
    const std::string peer = PeerCreate(b, ExpireOf(params));
    const std::string info = gs::GetTicketInfo(b.Session->SessionID, peer, gs::kTicketInfoMode);
    if (info.empty() || info != PeerInfo(b, ours)) {
      std::fprintf(stderr, "ours:\n%s\npeer:\n%s\n", info.c_str(), PeerInfo(b, ours).c_str());
      return false;
    }
  }
  return true;
}

void BM_TicketRoundsOurs(benchmark::State& state) {
  TBench& b = Bench();
  size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string ticket = gs::CreateTicket(b.GroupSessionID, b.Params[i % kTexts]);
      const std::string info = gs::GetTicketInfo(b.Session->SessionID, ticket, gs::kTicketInfoMode);
      bytes += ticket.size();
      benchmark::DoNotOptimize(info.data());
    }
  }
  state.counters["ticket_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations() * kRounds);
}

void BM_TicketRoundsZlibOpenSSL(benchmark::State& state) {
  TBench& b = Bench();
  std::vector<std::string> expires;
  for (const std::string& p : b.Params) expires.push_back(ExpireOf(p));
  size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string ticket = PeerCreate(b, expires[i % kTexts]);
      const std::string info = PeerInfo(b, ticket);
      bytes += ticket.size();
      benchmark::DoNotOptimize(info.data());
    }
  }
  state.counters["ticket_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations() * kRounds);
}

}  // namespace

// One iteration is the 100,000 rounds; five of them give the medians.
BENCHMARK(BM_TicketRoundsOurs)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_TicketRoundsZlibOpenSSL)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Both sides allocate zlib state and buffers every round; with glibc's
// defaults the freed memory goes back to the system and each round pays for
// fresh pages, which would measure the kernel rather than the ticket code.
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  return gs::bench::RunBenchmarks(argc, argv, Agree);
}
