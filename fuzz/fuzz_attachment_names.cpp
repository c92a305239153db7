// Attachment names from outside turned into file names: the base name alone
// and the whole way from a Content-Disposition parameter (quoted, encoded
// words, RFC 2231 continuations) to a file saved in a folder. The name is
// always one plain file name, and the file always lands in that folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "mime/MailParser.h"
#include "mime/MailParserHelperUnit.h"

namespace {

namespace fs = std::filesystem;

void CheckBaseName(const std::string& base) {
  FUZZ_CHECK(!base.empty() && base != "." && base != "..");
  for (const char c : base) {
    const auto u = static_cast<uint8_t>(c);
    FUZZ_CHECK(u >= 32 && u != 127 && c != '/' && c != '\\' && c != ':');
  }
}

}  // namespace

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckBaseName(gs::AttachmentBaseName(input));

  // The input as the parameters of the attachment's disposition.
  const std::string message = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                              "Content-Type: application/octet-stream\r\n"
                              "Content-Disposition: attachment; " + input + "\r\n\r\nDATA\r\n--b--\r\n";
  gs::TRetained<gs::TMailParser> msg(
      gs::TMailParser::Parse(new gs::TStreamReader(new gs::TStringStream(message), true), true, false));
  gs::TMailParserAttachments list(msg.get(), "", nullptr);
  const std::string folder = gs::fuzz::ScratchFolder();
  for (int32_t i = 0; i < list.Count(); ++i) {
    gs::TMailParserAttachment* item = list.Item(i);
    const std::string base = gs::AttachmentBaseName(item->Name);
    CheckBaseName(base);
    try {
      if (!list.ExtractItem(item, folder, true, false, false, i)) continue;
    } catch (const gs::Exception&) {
      continue;  // a name longer than the file system takes
    }
    FUZZ_CHECK(item->FileName == folder + base);
    struct stat st {};
    FUZZ_CHECK(lstat(item->FileName.c_str(), &st) == 0 && S_ISREG(st.st_mode));
  }
  // Nothing but plain files directly in the folder; cleared for the next input.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    FUZZ_CHECK(entry.symlink_status().type() == fs::file_type::regular);
    fs::remove(entry.path(), ec);
  }
  return 0;
}
