// Groupware logins and WebDAV / free-busy addresses from outside bytes. The
// input is cut at "\n--\n" into: a name selector and name, the method info
// ("name|challenge|..."), the response, then the URL parts (address,
// folder path, item, attachment). The superuser is configured; a session
// is made only for "anyone" or the superuser with a response its method
// accepts, and is logged out again. Account names are not tried: a failed
// account login waits three seconds by design.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzHarness.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWLogin.h"
#include "groupware/sessions/GWOwnerQueries.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"

namespace {

constexpr char kSuper[] = "gwadmin";
constexpr char kPassword[] = "s3cret";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gs::MailServer().Set(gs::TMailServer::GroupwareAdminUser, kSuper);
  gs::MailServer().Set(gs::TMailServer::GroupwareAdminPassword, kPassword);
  gs::MailServer().Set(gs::TMailServer::CalendarWebDAVURL, "https://dav.example.com/root/");
  gs::PublishMailServerSettings();
  gs::PublishGroupwareSessionsSettings(gs::MailServer());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts = fuzz::CutAtMarks(text, 8);
  parts.resize(8);
  // The first byte picks the empty name, the superuser or "anyone".
  const uint8_t pick = parts[0].empty() ? 0 : static_cast<uint8_t>(parts[0][0]) % 3;
  const std::string name = pick == 1 ? std::string(kSuper) : pick == 2 ? std::string("anyone") : std::string();
  const std::string id = LoginUser(name, parts[2], "127.0.0.1", parts[1]);
  if (!id.empty()) {
    TGWSessionRef s = GetSessionObject(id, false, false);
    FUZZ_CHECK(s);
    FUZZ_CHECK(s->Super == (name == kSuper));
    FUZZ_CHECK(s->Anonymous == (name.empty() || name == "anyone"));
    FUZZ_CHECK(s->Super || s->Anonymous);
    FUZZ_CHECK(LogoutUser(id));
  }
  // Without method info the response is the password itself.
  if (name == kSuper && parts[1].empty()) FUZZ_CHECK(id.empty() == (parts[2] != kPassword));

  const std::string base = "https://dav.example.com";
  for (const std::string& url : {GetWebDAVURL(parts[3], parts[4], parts[5], parts[6], !parts[7].empty()),
                                 GetFreeBusyURL(parts[3])}) {
    FUZZ_CHECK(url.rfind(base + "/", 0) == 0);
    FUZZ_CHECK(url.find('\\') == std::string::npos);
    for (unsigned char c : url.substr(base.size())) FUZZ_CHECK(c > ' ' && c < 0x7F);
  }
  return 0;
}
