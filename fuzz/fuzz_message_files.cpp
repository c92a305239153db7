// Message files of arbitrary bytes: header lines added, changed and removed
// (by name and by mask), dot-stuffing added and taken off again, the body
// text read. The body after the header must come through every edit as it was.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "mime/MimeUnit.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string file = gs::fuzz::ScratchFolder() + "m.eml", out = gs::fuzz::ScratchFolder() + "o.eml";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  std::string block;
  FUZZ_CHECK(gs::ReadFileHeaderBlock(file, block));
  FUZZ_CHECK(text.compare(0, block.size(), block) == 0);
  const std::string body = text.substr(block.size());

  FUZZ_CHECK(gs::AddFileHeader(file, "X-F: ", text.substr(0, 64), out, false) == out);
  std::string edited = ReadAll(out);
  FUZZ_CHECK(edited.ends_with(body));
  FUZZ_CHECK(gs::ChangeFileHeader(file, "Subject: ", "s\r\nBcc: x", true, out, false, false) == out);
  FUZZ_CHECK(ReadAll(out).ends_with(body));
  FUZZ_CHECK(ReadAll(out).find("\nBcc: x") == std::string::npos || text.find("\nBcc: x") != std::string::npos);
  FUZZ_CHECK(gs::RemoveFileHeader(file, "*", out, true) == out);
  FUZZ_CHECK(ReadAll(out).ends_with(body));

  FUZZ_CHECK(gs::CopyFileWithDotStuffing(file, false, out));
  FUZZ_CHECK(gs::CopyFileWithDotStuffing(out, true, gs::fuzz::ScratchFolder() + "back"));
  FUZZ_CHECK(ReadAll(gs::fuzz::ScratchFolder() + "back") == text);

  std::string bodyText;
  int32_t lines = 0;
  bool truncated = false;
  gs::GetMessageBodyText(file, bodyText, 16, lines, "", nullptr, false, false, false, nullptr, false, false, nullptr,
                         &truncated, true);
  FUZZ_CHECK(bodyText.size() <= 16);
  return 0;
}
