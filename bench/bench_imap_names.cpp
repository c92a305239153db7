// Modified UTF-7 folder names beside glibc iconv's UTF-7 converter (the
// nearest library codec: the same Base64 runs, standard alphabet) on the
// same 100,000 names of mixed ASCII, accented Latin and CJK text. Both sides
// encode from UTF-16 and decode back into a fresh string per name; the
// peer reuses one descriptor per direction, reset for each name. Each row
// reports the output bytes beside the time.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imap/IMAPUnit.h"

namespace {

constexpr size_t kNames = 100000;

// Deterministic names: one to four levels of words, a third of them with
// accents, a fifth with CJK, "&" now and then.
const std::vector<std::u16string>& Names() {
  static const std::vector<std::u16string> names = [] {
    static const std::u16string ascii[] = {u"Projects", u"Sent", u"Archive", u"Team", u"2024", u"Invoices",
                                           u"Customers", u"Q&A"};
    static const std::u16string accented[] = {u"Entwürfe", u"Éléments", u"Gelöscht", u"Año", u"Ørsted", u"Čeština"};
    static const std::u16string cjk[] = {u"日本語", u"邮件", u"草稿箱", u"프로젝트", u"フォルダ"};
    std::vector<std::u16string> out;
    out.reserve(kNames);
    uint32_t x = 12345;
    auto next = [&x] {
      x = x * 1103515245u + 12345u;
      return x >> 8;
    };
    for (size_t i = 0; i < kNames; ++i) {
      std::u16string name;
      const uint32_t levels = 1 + next() % 4;
      for (uint32_t level = 0; level < levels; ++level) {
        if (level) name += u'/';
        const uint32_t kind = next() % 15;
        if (kind < 5)
          name += accented[next() % 6];
        else if (kind < 8)
          name += cjk[next() % 5];
        else
          name += ascii[next() % 8];
      }
      out.push_back(std::move(name));
    }
    return out;
  }();
  return names;
}

const std::vector<std::string>& Encoded() {
  static const std::vector<std::string> encoded = [] {
    std::vector<std::string> out;
    for (const std::u16string& name : Names()) out.push_back(gs::EncodeIMAPUTF7(name));
    return out;
  }();
  return encoded;
}

// One conversion through a descriptor, reset first; the output grows as
// needed.
template <class Out>
void Convert(iconv_t cd, const char* in, size_t inBytes, Out& out) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  using Unit = typename Out::value_type;
  out.resize(inBytes * 4 / sizeof(Unit) + 16);
  char* inPtr = const_cast<char*>(in);
  char* outPtr = reinterpret_cast<char*>(out.data());
  size_t outLeft = out.size() * sizeof(Unit);
  if (iconv(cd, &inPtr, &inBytes, &outPtr, &outLeft) == static_cast<size_t>(-1) ||
      iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
    std::fprintf(stderr, "iconv failed\n");
    std::abort();
  }
  out.resize((reinterpret_cast<Unit*>(outPtr) - out.data()));
}

const std::vector<std::string>& PeerEncoded() {
  static const std::vector<std::string> encoded = [] {
    iconv_t cd = iconv_open("UTF-7", "UTF-16LE");
    std::vector<std::string> out;
    for (const std::u16string& name : Names()) {
      std::string s;
      Convert(cd, reinterpret_cast<const char*>(name.data()), name.size() * 2, s);
      out.push_back(std::move(s));
    }
    iconv_close(cd);
    return out;
  }();
  return encoded;
}

void BM_EncodeIMAPUTF7(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const std::u16string& name : Names()) {
      std::string out = gs::EncodeIMAPUTF7(name);
      bytes += out.size();
      benchmark::DoNotOptimize(out);
    }
  }
  state.counters["out_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNames));
}

void BM_iconv_UTF16_to_UTF7(benchmark::State& state) {
  iconv_t cd = iconv_open("UTF-7", "UTF-16LE");
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const std::u16string& name : Names()) {
      std::string s;
      Convert(cd, reinterpret_cast<const char*>(name.data()), name.size() * 2, s);
      bytes += s.size();
      benchmark::DoNotOptimize(s);
    }
  }
  iconv_close(cd);
  state.counters["out_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNames));
}

void BM_DecodeIMAPUTF7(benchmark::State& state) {
  size_t units = 0;
  for (auto _ : state) {
    units = 0;
    for (const std::string& name : Encoded()) {
      std::u16string out = gs::DecodeIMAPUTF7(name);
      units += out.size();
      benchmark::DoNotOptimize(out);
    }
  }
  state.counters["out_bytes"] = static_cast<double>(units * 2);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNames));
}

void BM_iconv_UTF7_to_UTF16(benchmark::State& state) {
  iconv_t cd = iconv_open("UTF-16LE", "UTF-7");
  size_t units = 0;
  for (auto _ : state) {
    units = 0;
    for (const std::string& name : PeerEncoded()) {
      std::u16string out;
      Convert(cd, name.data(), name.size(), out);
      units += out.size();
      benchmark::DoNotOptimize(out);
    }
  }
  iconv_close(cd);
  state.counters["out_bytes"] = static_cast<double>(units * 2);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNames));
}

// The inputs are made before the first timed loop.
const bool kWarm = (Names(), Encoded(), PeerEncoded(), true);

BENCHMARK(BM_EncodeIMAPUTF7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_iconv_UTF16_to_UTF7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeIMAPUTF7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_iconv_UTF7_to_UTF16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
