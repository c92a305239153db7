#include "platform/CharsetConverter.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/LibraryLoader.h"

namespace gs {

namespace {

constexpr const char* kDefaultLibraries[] = {"libc.so.6", nullptr};

struct TIconvApi {
  TLoadedLibrary Library;
  decltype(&iconv_open) Open = nullptr;
  decltype(&iconv) Convert = nullptr;
  decltype(&iconv_close) Close = nullptr;
  TIconvApi* NextRetired = nullptr;
};

// Published once and kept: conversions running in other threads hold on to
// it. An unbound API is retired, never freed (its library stays loaded, as
// cached descriptors may still be closed through it).
std::atomic<TIconvApi*> gApi{nullptr};
std::atomic<TIconvApi*> gRetired{nullptr};

// GNU libiconv exports its functions with a "lib" prefix; other builds
// under the plain names.
bool Bind(TIconvApi& api) {
  if (api.Library.Bind(api.Open, "libiconv_open")) {
    api.Library.Bind(api.Convert, "libiconv");
    api.Library.Bind(api.Close, "libiconv_close");
  } else {
    api.Library.Bind(api.Open, "iconv_open");
    api.Library.Bind(api.Convert, "iconv");
    api.Library.Bind(api.Close, "iconv_close");
  }
  return api.Open && api.Convert && api.Close;
}

const TIconvApi* CurrentApi() {
  if (TIconvApi* api = gApi.load(std::memory_order_acquire)) return api;
  return LoadCharsetLibrary() ? gApi.load(std::memory_order_acquire) : nullptr;
}

// What iconv_open gives for a pair it cannot convert.
inline iconv_t BadDescriptor() { return reinterpret_cast<iconv_t>(-1); }

// Descriptors of the recent charset pairs of one thread. Lent out one at a
// time; the least recently used is closed to make room.
constexpr int kCacheSlots = 6;

struct TCachedDescriptor {
  std::string To;
  std::string From;
  iconv_t Descriptor = BadDescriptor();
  const TIconvApi* Api = nullptr;
  uint32_t LastUse = 0;
  bool Lent = false;

  void Close() {
    if (Descriptor != BadDescriptor()) Api->Close(Descriptor);
    Descriptor = BadDescriptor();
    Api = nullptr;
    To.clear();
    From.clear();
  }
};

// Per thread, so lending needs no lock; made on a thread's first conversion
// and closed when the thread ends.
struct TDescriptorCache {
  TCachedDescriptor Slots[kCacheSlots];
  uint32_t Clock = 0;
  ~TDescriptorCache() {
    for (TCachedDescriptor& slot : Slots) slot.Close();
  }
};

TDescriptorCache& ThreadCache() {
  thread_local TDescriptorCache cache;
  return cache;
}

}  // namespace

const char* const* IconvLibraryNames = kDefaultLibraries;

bool LoadCharsetLibrary() {
  if (gApi.load(std::memory_order_acquire)) return true;
  auto* api = new TIconvApi;
  for (const char* const* name = IconvLibraryNames; name && *name; ++name) {
    if (!api->Library.Load({*name})) continue;
    if (!Bind(*api)) continue;
    TIconvApi* expected = nullptr;
    // Two threads may load at once; the one that publishes first is kept.
    if (!gApi.compare_exchange_strong(expected, api, std::memory_order_acq_rel)) delete api;
    return true;
  }
  delete api;
  return false;
}

void UnloadCharsetLibrary() {
  TIconvApi* api = gApi.exchange(nullptr, std::memory_order_acq_rel);
  if (!api) return;
  api->NextRetired = gRetired.load(std::memory_order_relaxed);
  while (!gRetired.compare_exchange_weak(api->NextRetired, api, std::memory_order_release)) {
  }
}

TCharsetConversion::TCharsetConversion(const std::string& toCharset, const std::string& fromCharset) {
  const TIconvApi* api = CurrentApi();
  if (!api) return;
  FApi = api;
  TDescriptorCache& cache = ThreadCache();
  const uint32_t now = ++cache.Clock;
  int victim = -1;
  for (int i = 0; i < kCacheSlots; ++i) {
    TCachedDescriptor& slot = cache.Slots[i];
    if (slot.Lent) continue;
    if (slot.Descriptor != BadDescriptor() && slot.Api == api && slot.To == toCharset && slot.From == fromCharset) {
      slot.Lent = true;
      slot.LastUse = now;
      FDescriptor = slot.Descriptor;
      FSlot = i;
      FState = csReady;
      return;
    }
    if (victim < 0 || slot.Descriptor == BadDescriptor() ||
        (cache.Slots[victim].Descriptor != BadDescriptor() && slot.LastUse < cache.Slots[victim].LastUse))
      victim = i;
  }
  const iconv_t cd = api->Open(toCharset.c_str(), fromCharset.c_str());
  if (cd == BadDescriptor()) {
    FState = csNoConversion;
    return;
  }
  FDescriptor = cd;
  FState = csReady;
  if (victim < 0) return;  // every slot lent (nested conversions): one of its own
  TCachedDescriptor& slot = cache.Slots[victim];
  slot.Close();
  slot.To = toCharset;
  slot.From = fromCharset;
  slot.Descriptor = cd;
  slot.Api = api;
  slot.LastUse = now;
  slot.Lent = true;
  FSlot = victim;
}

TCharsetConversion::~TCharsetConversion() {
  if (FState != csReady) return;
  const auto* api = static_cast<const TIconvApi*>(FApi);
  if (FSlot < 0) {
    api->Close(static_cast<iconv_t>(FDescriptor));
    return;
  }
  // Back to the initial shift state, so the next user starts clean.
  api->Convert(static_cast<iconv_t>(FDescriptor), nullptr, nullptr, nullptr, nullptr);
  ThreadCache().Slots[FSlot].Lent = false;
}

size_t TCharsetConversion::Convert(char** in, size_t* inLeft, char** out, size_t* outLeft) {
  return static_cast<const TIconvApi*>(FApi)->Convert(static_cast<iconv_t>(FDescriptor), in, inLeft, out, outLeft);
}

bool TCharsetConversion::ConvertAppend(char*& in, size_t& inLeft, std::string& out) {
  char buf[1024];
  while (inLeft > 0) {
    char* o = buf;
    size_t oLeft = sizeof(buf);
    const size_t r = Convert(&in, &inLeft, &o, &oLeft);
    const int err = errno;
    out.append(buf, sizeof(buf) - oLeft);
    if (r == static_cast<size_t>(-1) && err != E2BIG) {
      errno = err;
      return false;
    }
  }
  return true;
}

}  // namespace gs
