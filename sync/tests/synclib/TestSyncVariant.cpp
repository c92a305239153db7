// An outside synchronisation library for the tests, built in several
// variants (one per set of exports, chosen by the SYNCLIB_* definitions).
// It accepts the password "secret", takes new passwords of four characters
// or more, lists the configuration file it was given, and records every
// call so the tests can read what the server handed over.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::mutex gLock;
std::string gCalls;
using TLogProc = void (*)(const char*, uint8_t);

void Record(const std::string& line) {
  std::lock_guard<std::mutex> guard(gLock);
  gCalls += line + "\n";
}
}  // namespace

EXPORT uint8_t Initialize(TLogProc log, const char* installPath) {
  Record(std::string("Initialize|") + installPath);
  log("test library started", 1);
#ifdef SYNCLIB_INIT_FAILS
  return 0;
#else
  return 1;
#endif
}

#ifdef SYNCLIB_INIT_EX
EXPORT uint8_t InitializeEx(TLogProc log, const char* installPath, const char* configPath) {
  Record(std::string("InitializeEx|") + installPath + "|" + configPath);
  log("test library started ex", 1);
  return 1;
}
#endif

EXPORT uint8_t Authenticate(const char* value, const char* pass) {
  Record(std::string("Authenticate|") + value + "|" + pass);
  return std::strcmp(pass, "secret") == 0;
}

#ifdef SYNCLIB_AUTH_EX
EXPORT uint8_t AuthenticateEx(const char* value, const char* pass, const char* ip, const char* protocol) {
  Record(std::string("AuthenticateEx|") + value + "|" + pass + "|" + ip + "|" + protocol);
  return std::strcmp(pass, "secret") == 0;
}
#endif

#ifdef SYNCLIB_CHANGE
EXPORT uint8_t ChangePassword(const char* value, const char* pass) {
  Record(std::string("ChangePassword|") + value + "|" + pass);
  return std::strlen(pass) >= 4;
}
#endif

#ifndef SYNCLIB_NO_EDIT
EXPORT uint8_t EditConfiguration(const char* file) {
  Record(std::string("EditConfiguration|") + file);
  return 1;
}
#endif

EXPORT const char* GetAccountList(const char* file, int32_t start, int32_t size, uint8_t* full) {
  Record("GetAccountList|" + std::string(file) + "|" + std::to_string(start) + "|" + std::to_string(size));
  if (std::strcmp(file, "none") == 0) return nullptr;
  *full = 1;
  return strdup(("<accounts>" + std::string(file) + "</accounts>").c_str());
}

EXPORT void DestroyString(const char* text) {
  Record(std::string("DestroyString|") + text);
  std::free(const_cast<char*>(text));
}

// The calls so far, one line each, and forgets them; the text stays the
// library's until the next call.
EXPORT const char* TestCalls() {
  std::lock_guard<std::mutex> guard(gLock);
  static std::string copy;
  copy = gCalls;
  gCalls.clear();
  return copy.c_str();
}
