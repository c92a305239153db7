// An outside synchronisation library for the tests: accepts the password
// "lib-secret" for any login, takes new passwords of six characters or more,
// and remembers what each authentication was given.
#include <cstring>
#include <mutex>
#include <string>

namespace {
std::mutex gLock;
std::string gCalls;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) unsigned char AuthenticateEx(const char* authModeValue, const char* pass,
                                                                    const char* remoteIP, const char* protocol) {
  std::lock_guard<std::mutex> guard(gLock);
  gCalls += std::string(authModeValue) + "|" + remoteIP + "|" + protocol + "\n";
  return std::strcmp(pass, "lib-secret") == 0 ? 1 : 0;
}

// Changes the password of the login; passwords shorter than six
// characters are refused.
__attribute__((visibility("default"))) unsigned char ChangePasswordEx(const char*, const char* pass) {
  return std::strlen(pass) >= 6 ? 1 : 0;
}

// The calls so far, one line each; the text stays the library's.
__attribute__((visibility("default"))) const char* TestLibraryCalls() {
  std::lock_guard<std::mutex> guard(gLock);
  static std::string copy;
  copy = gCalls;
  return copy.c_str();
}

}  // extern "C"
