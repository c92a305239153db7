// The IMAP service's "invalidate" request as any bytes: the answer is empty
// for an empty command, "-1" for another command or a path outside the mail
// root, and "0" (no database here) for a journal below it; never a crash.
#include <cstdint>
#include <string>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "fuzz/FuzzHarness.h"
#include "imap/IMAPFolderSettings.h"
#include "imap/IMAPIndexCacheUnit.h"
#include "runtime/CommandUnitFiles.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static gs::TIMAPDBCacheService* const service = [] {
    gs::MailServer().Set(gs::TMailServer::MailPath, "/srv/mail/");
    gs::PublishIMAPFolderSettings(gs::MailServer());
    return new gs::TIMAPDBCacheService("", "", "fuzz");
  }();
  const std::string value(reinterpret_cast<const char*>(data), size);
  std::string result = "stale";
  service->PipeProc(value, result);
  const std::string command = gs::LowerCaseAscii(gs::Base64DecodeStr(gs::GetToken(value, 0, ';')));
  if (command.empty()) {
    FUZZ_CHECK(result.empty());
  } else if (command != "invalidate") {
    FUZZ_CHECK(result == "-1");
  } else {
    std::string path = gs::Base64DecodeStr(gs::GetToken(value, 1, ';'));
    for (char& c : path)
      if (c == '\\') c = '/';
    const bool below = path.find('\0') == std::string::npos && gs::PathIsBelow("/srv/mail/", path, true);
    FUZZ_CHECK(result == (below ? "0" : "-1"));
  }
  return 0;
}
