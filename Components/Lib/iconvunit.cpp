#include "Components/Lib/iconvunit.h"

#include <dlfcn.h>
#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/MiscUnit.h"
#include "Components/Lib/StringUnit.h"

namespace gs {

namespace {

constexpr const char* kDefaultLibraries[] = {"libc.so.6", nullptr};

struct TIconvApi {
  void* Handle;
  decltype(&iconv_open) Open;
  decltype(&iconv) Convert;
  decltype(&iconv_close) Close;
};

// Published once and kept: conversions running in other threads hold on to it.
std::atomic<TIconvApi*> gApi{nullptr};
TCSBoolean* gInitFailureLogged = nullptr;
TCSAnsiString* gLastFailedPair = nullptr;

struct TAlias {
  const char* Name;
  const char* Becomes;
};

constexpr TAlias kAliases[] = {
    {"gb2312", "gbk"},       {"gb18030", "gbk"},      {"x-gbk", "gbk"},
    {"unicode", "ucs-2le"},  {"ks_c_5601-1987", "euc-kr"}, {"8859-1", "iso-8859-1"},
    {"iso-8859-8-i", "iso-8859-8"}, {"big5", "big5-hkscs"},
};

std::string Alias(const std::string& name) {
  for (const TAlias& a : kAliases)
    if (name == a.Name) return a.Becomes;
  return name;
}

TIconvApi* Bind(void* handle) {
  auto* api = new TIconvApi{handle, nullptr, nullptr, nullptr};
  api->Open = reinterpret_cast<decltype(&iconv_open)>(dlsym(handle, "libiconv_open"));
  if (api->Open) {
    api->Convert = reinterpret_cast<decltype(&iconv)>(dlsym(handle, "libiconv"));
    api->Close = reinterpret_cast<decltype(&iconv_close)>(dlsym(handle, "libiconv_close"));
  } else {
    api->Open = reinterpret_cast<decltype(&iconv_open)>(dlsym(handle, "iconv_open"));
    api->Convert = reinterpret_cast<decltype(&iconv)>(dlsym(handle, "iconv"));
    api->Close = reinterpret_cast<decltype(&iconv_close)>(dlsym(handle, "iconv_close"));
  }
  if (api->Open && api->Convert && api->Close) return api;
  delete api;
  return nullptr;
}

void FreeApi(TIconvApi* api) {
  if (!api) return;
  dlclose(api->Handle);
  delete api;
}

bool HasIgnoreSuffix(const std::string& charset) { return charset.find("//ignore") != std::string::npos; }

}  // namespace

const char* const* IconvLibraryNames = kDefaultLibraries;

bool LoadIconv() {
  if (gApi.load(std::memory_order_acquire)) return true;
  for (const char* const* name = IconvLibraryNames; name && *name; ++name) {
    void* handle = dlopen(*name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) continue;
    TIconvApi* api = Bind(handle);
    if (!api) {
      dlclose(handle);
      continue;
    }
    TIconvApi* expected = nullptr;
    // Two threads may load at once; the one that publishes first is kept.
    if (!gApi.compare_exchange_strong(expected, api, std::memory_order_acq_rel)) FreeApi(api);
    return true;
  }
  LogError(kIconvCannotLoadText);
  return false;
}

void UnloadIconv() { FreeApi(gApi.exchange(nullptr)); }

void NormalizeCharset(std::string& Charset) {
  for (char& c : Charset)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  const size_t slash = Charset.find('/');
  Charset = slash == std::string::npos ? Alias(Charset) : Alias(Charset.substr(0, slash)) + Charset.substr(slash);
}

std::string IconvConvert(std::string FromCharset, std::string ToCharset, const std::string& Data) {
  if (!LoadIconv()) {
    if (gInitFailureLogged && gInitFailureLogged->TestSet()) LogError(kIconvNotInitializedText);
    return Data;
  }
  const TIconvApi* api = gApi.load(std::memory_order_acquire);
  NormalizeCharset(FromCharset);
  NormalizeCharset(ToCharset);
  std::string input = Data;
  if (FromCharset == "utf-32") input.append(4, '\0');

  const iconv_t cd = api->Open(ToCharset.c_str(), FromCharset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    if (gLastFailedPair && gLastFailedPair->TestSet(FromCharset + "/" + ToCharset))
      LogErrorFmt(kIconvCannotInitConversionText, {FromCharset, ToCharset});
    return input;
  }

  std::string output(input.size() * 5, '\0');
  char* in = input.data();
  size_t inLeft = input.size();
  char* out = output.data();
  size_t outLeft = output.size();
  bool ok = api->Convert(cd, &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1);
  // glibc skips what "//ignore" lets it skip but still reports EILSEQ; the
  // conversion is good when it went on to the end of the input.
  while (!ok && errno == EILSEQ && HasIgnoreSuffix(ToCharset)) {
    if (inLeft == 0) {
      ok = true;
      break;
    }
    const size_t before = inLeft;
    ok = api->Convert(cd, &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1);
    if (!ok && inLeft == before) break;  // stuck: not a skippable sequence
  }
  api->Close(cd);
  if (!ok) return Data;
  output.resize(output.size() - outLeft);
  return output;
}

void InitializeIconvUnit() {
  gInitFailureLogged = new TCSBoolean();
  gLastFailedPair = new TCSAnsiString();
}

void FinalizeIconvUnit() {
  delete gLastFailedPair;
  gLastFailedPair = nullptr;
  delete gInitFailureLogged;
  gInitFailureLogged = nullptr;
  UnloadIconv();
}

}  // namespace gs
