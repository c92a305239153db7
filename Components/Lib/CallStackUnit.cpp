/*
 * Builds the text of a call stack from raw return addresses: backtrace collects them, FrameLine
 * turns one into module, symbol and offsets through dladdr, and Demangled makes C++ names
 * readable. A part that cannot be found is left out, down to the bare address.
 */
#include "Components/Lib/CallStackUnit.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace gs {

namespace {

constexpr int kMaxFrames = 64;

std::string Demangled(const char* name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && plain ? plain : name;
  // __cxa_demangle allocates its result with malloc; on failure plain is null, which free accepts.
  std::free(plain);
  return result;
}

std::string FrameLine(void* address) {
  Dl_info info{};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "[%p]", address);
  if (!dladdr(address, &info) || !info.dli_fname) return buffer;
  std::string line = info.dli_fname;
  const char* base = info.dli_fname;
  if (const char* slash = std::strrchr(base, '/')) line = slash + 1;
  char offset[48];
  // The offset counts from the module's load base, so it stays comparable between runs that load
  // the module elsewhere.
  std::snprintf(offset, sizeof offset, "+0x%zx ",
                static_cast<size_t>(static_cast<char*>(address) - static_cast<char*>(info.dli_fbase)));
  line += offset;
  if (info.dli_sname) {
    std::snprintf(offset, sizeof offset, "+0x%zx ",
                  static_cast<size_t>(static_cast<char*>(address) - static_cast<char*>(info.dli_saddr)));
    line += Demangled(info.dli_sname) + offset;
  }
  return line + buffer;
}

}  // namespace

std::string GetExceptionCallStack() {
  if (!std::current_exception()) return std::string();
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  std::string text;
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) {
    if (!text.empty()) text += "\r\n";
    text += FrameLine(frames[i]);
  }
  return text;
}

}  // namespace gs
