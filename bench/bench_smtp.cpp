// The SMTP engine's shared bookkeeping and stored record:
// - TDedupeObject::AlreadySent over 100,000 addresses asked by 8 threads at
//   once (each thread asks every address, starting at its own eighth),
//   against abseil's flat_hash_set<std::string> under one std::mutex doing
//   the same check-and-insert;
// - packing a connection record's public block into its stored text and
//   reading it back, against zlib's compress2 (level 2) and uncompress of
//   the same 4790 bytes with OpenSSL's Base64 coder.
// Each side's answers are compared once, outside the timed loops.
#include <absl/container/flat_hash_set.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchMain.h"
#include "plugin/UnitTable.h"
#include "smtp/SMTPUnit.h"

namespace {

constexpr int kKeys = 100000;
constexpr int kThreads = 8;

const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    k.reserve(kKeys);
    for (int i = 0; i < kKeys; ++i) k.push_back("user" + std::to_string(i * 7919 % 1000003) + "@example.org");
    return k;
  }();
  return keys;
}

// Runs the check on every key from kThreads threads; the number of "already
// there" answers.
template <class Check>
int64_t AskFromThreads(Check check) {
  // The check is called from all threads at once, so it has to do its own locking. Whatever the
  // interleaving, a correct check says "new" exactly once per key, so the total is 100000 * 7 =
  // 700000.
  std::atomic<int64_t> already{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&already, &check, t] {
      const std::vector<std::string>& keys = Keys();
      int64_t mine = 0;
      // Thread t starts at t * 12500 and wraps at the end of the list, so thread 3 begins with key
      // 37500. The count is kept in a local and added to the shared atomic once per thread, which
      // keeps contention on the counter out of the measurement.
      for (int i = 0; i < kKeys; ++i) mine += check(keys[(i + t * kKeys / kThreads) % kKeys]) ? 1 : 0;
      already += mine;
    });
  }
  // The threads hold references to check and already, so they must all end before this function
  // returns, and the total is complete only after the last join.
  for (std::thread& t : threads) t.join();
  return already;
}

// A fresh object per call: a reused one would already know every key and answer 800000 times
// "already there".
int64_t OurDedupe() {
  gs::TDedupeObject dedupe;
  return AskFromThreads([&dedupe](const std::string& key) { return dedupe.AlreadySent(key); });
}

int64_t PeerDedupe() {
  std::mutex lock;
  absl::flat_hash_set<std::string> set;
  return AskFromThreads([&](const std::string& key) {
    // The lock covers the lookup and the insert as one step. insert().second is false when the key
    // was there before, hence the negation.
    std::lock_guard<std::mutex> guard(lock);
    return !set.insert(key).second;
  });
}

void DedupeOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(OurDedupe());
  // Every thread asks every key, so one iteration counts as 800,000 items.
  state.SetItemsProcessed(state.iterations() * kKeys * kThreads);
}

void DedupePeer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(PeerDedupe());
  state.SetItemsProcessed(state.iterations() * kKeys * kThreads);
}

// ---- the stored public block ------------------------------------------------------------

gs::TSMTPConnection Record() {
  // The values are fixed, so each call yields the same block and SameResults can compare the
  // packed bytes.
  gs::TSMTPConnection c;
  c.From = "<ann.example@example.org>";
  c.Auth = true;
  c.IsLocalUser = true;
  c.LocalUser.Set(gs::TUserSetting::Attribute, gs::aaUser);
  c.LocalUser.Set(gs::TUserSetting::Name, "Ann Example;sales");
  c.LocalUser.Set(gs::TUserSetting::Alias, "ann.example;ann;sales");
  c.Size = 123456;
  c.MsgID = "20261210120000000101";
  c.Recipients = 3;
  c.LocalUserEmail = "ann.example@example.org";
  c.LocalAddress = "192.0.2.10";
  c.DateTime = 46000.5;
  c.SenderMailbox = "<ann.example@example.org>";
  return c;
}

std::string PeerBase64(const std::string& bytes) {
  // Four characters for every three bytes begun, plus one for the zero that EVP_EncodeBlock writes
  // at the end. Ten bytes need 4 * 4 + 1 = 17, and the returned 16 drops the zero again.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(n));
  return text;
}

std::string PeerUnbase64(const std::string& text) {
  std::string bytes(3 * (text.size() / 4) + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // A decoding error (-1) becomes an empty result. Otherwise n is a multiple of three: 16
  // characters ending in "==" give 12, and the loop below takes off two to leave 10.
  size_t size = n < 0 ? 0 : static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
  bytes.resize(size);
  return bytes;
}

std::string PeerPack(const std::string& image) {
  std::string deflated(compressBound(image.size()), '\0');
  // Holds the room available on the way in and the compressed length on the way out; compressBound
  // makes the room enough for the worst case.
  uLongf size = deflated.size();
  compress2(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(image.data()),
            image.size(), 2);
  deflated.resize(size);
  return PeerBase64(deflated);
}

std::string PeerUnpack(const std::string& text) {
  const std::string deflated = PeerUnbase64(text);
  // The text doesn't carry the unpacked length, so the room comes from the block's fixed size. The
  // resize below keeps only what was really unpacked, so a short block can't pass as a full one.
  std::string image(gs::TSMTPPublicBlock::kSize, '\0');
  uLongf size = image.size();
  uncompress(reinterpret_cast<Bytef*>(image.data()), &size, reinterpret_cast<const Bytef*>(deflated.data()),
             deflated.size());
  image.resize(size);
  return image;
}

void PackOurs(benchmark::State& state) {
  const gs::TSMTPConnection c = Record();
  for (auto _ : state) benchmark::DoNotOptimize(gs::StorePublicBlock(c));
}

void PackPeer(benchmark::State& state) {
  // The image is made before the loop, so the peer is timed on compression and Base64 only, while
  // StorePublicBlock also has to lay out the record's fields in each run.
  const std::string image(gs::PackPublicBlock(Record()).Bytes());
  for (auto _ : state) benchmark::DoNotOptimize(PeerPack(image));
}

void UnpackOurs(benchmark::State& state) {
  const std::string text = gs::StorePublicBlock(Record());
  gs::TSMTPConnection c;
  for (auto _ : state) {
    // Loads into the same record each time and fills its fields, a step the peer's unpacking to a
    // plain image doesn't have.
    gs::LoadPublicBlock(c, text);
    benchmark::DoNotOptimize(c.Size);
  }
}

void UnpackPeer(benchmark::State& state) {
  const std::string text = PeerPack(std::string(gs::PackPublicBlock(Record()).Bytes()));
  for (auto _ : state) benchmark::DoNotOptimize(PeerUnpack(text));
}

// Wall time is needed because the work runs in threads started by the benchmark; the calling
// thread's CPU time would leave it out.
BENCHMARK(DedupeOurs)->Name("AlreadySent/100000 keys x 8 threads/TDedupeObject")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DedupePeer)->Name("AlreadySent/100000 keys x 8 threads/absl::flat_hash_set + std::mutex")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PackOurs)->Name("public block/pack/StorePublicBlock");
BENCHMARK(PackPeer)->Name("public block/pack/compress2 level 2 + EVP_EncodeBlock");
BENCHMARK(UnpackOurs)->Name("public block/unpack/LoadPublicBlock");
BENCHMARK(UnpackPeer)->Name("public block/unpack/EVP_DecodeBlock + uncompress");

// Both sides give the same answers and the same bytes.
bool SameResults() {
  const int64_t ours = OurDedupe(), peer = PeerDedupe();
  const gs::TSMTPConnection c = Record();
  const std::string image(gs::PackPublicBlock(c).Bytes());
  // The texts are crossed over: our loader reads the peer's text and the peer unpacks ours, so
  // each side is tested on the other's output.
  const std::string ourText = gs::StorePublicBlock(c), peerText = PeerPack(image);
  gs::TSMTPConnection back;
  gs::LoadPublicBlock(back, peerText);
  const std::string ourImage(gs::PackPublicBlock(back).Bytes());
  std::printf("already-sent answers: ours %lld, peer %lld (expected %lld)\n", static_cast<long long>(ours),
              static_cast<long long>(peer), static_cast<long long>(int64_t{kKeys} * (kThreads - 1)));
  std::printf("stored text: ours %zu bytes, peer %zu bytes, %s\n", ourText.size(), peerText.size(),
              ourText == peerText ? "identical" : "different");
  // Only the counts and the unpacked images decide. Stored texts that differ are printed but
  // accepted, since two deflate streams may differ and still unpack to the same bytes.
  return ours == peer && ours == int64_t{kKeys} * (kThreads - 1) && PeerUnpack(ourText) == image &&
         ourImage == image;
}

}  // namespace

int main(int argc, char** argv) { return gs::bench::RunBenchmarks(argc, argv, SameResults); }
