// A notification plug-in for the tests: answers "initialize" with the text
// given at build time, accepts "objchanged" unless its flags are 7 (then it
// answers null), and counts what it hands out and gets back.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {
std::mutex gLock;
std::string gLastCall;
std::atomic<int> gOutstanding{0};
std::atomic<int> gFreed{0};

const char* Answer(const char* text) {
  ++gOutstanding;
  return strdup(text);
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* ExternalNotificationFunction(const char* name,
                                                                               const char* params) {
  {
    std::lock_guard<std::mutex> guard(gLock);
    gLastCall = std::string(name) + "|" + params;
  }
  if (std::strcmp(name, "initialize") == 0) return Answer(GS_INITIALIZE_ANSWER);
  if (std::strcmp(name, "objchanged") == 0) {
    const char* flags = std::strstr(params, "&flags=");
    if (flags && std::strcmp(flags, "&flags=7") == 0) return nullptr;
    return Answer("1");
  }
  return Answer("");
}

__attribute__((visibility("default"))) void ExternalNotificationFreeResult(const char* result) {
  --gOutstanding;
  ++gFreed;
  std::free(const_cast<char*>(result));
}

// For the tests: the last call as "name|params" (copied into buffer), the
// answers not yet given back and those freed.
__attribute__((visibility("default"))) void TestNotificationLastCall(char* buffer, size_t size) {
  std::lock_guard<std::mutex> guard(gLock);
  std::snprintf(buffer, size, "%s", gLastCall.c_str());
}
__attribute__((visibility("default"))) int TestNotificationOutstanding() { return gOutstanding; }
__attribute__((visibility("default"))) int TestNotificationFreed() { return gFreed; }
}
