// The MIME-Version header parser over arbitrary blocks: detect mode reads
// them without harm; replace mode changes nothing after the end of the
// headers, keeps the number of lines, and every line it changes is a
// (X-)MIME-Version header that now says " 1.0".
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "smtp/SMTPUnitMimeVersion.h"

namespace {

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Cuts at CR alone, so the LF of a CR LF pair stays at the front of the next piece: "a\r\nb" gives
// "a" and "\nb". The text after the last CR is always added, even when empty.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t cr; (cr = text.find('\r', start)) != std::string::npos; start = cr + 1)
    lines.push_back(text.substr(start, cr - start));
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks a block size from 1 to 97 (100 gives 4), so a header can be split between
  // two Add calls.
  const size_t blockSize = 1 + data[0] % 97;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  gs::TMimeVersionHeaderParser detect(false);
  gs::TMimeVersionHeaderParser replace(true);
  std::string output;
  for (size_t at = 0; at < input.size(); at += blockSize) {
    const std::string block = input.substr(at, blockSize);
    detect.Add(block.data(), static_cast<int32_t>(block.size()));
    std::vector<char> buffer(block.begin(), block.end());
    int32_t length = static_cast<int32_t>(buffer.size());
    replace.Add(buffer, length);
    // Checked before the append below, which reads length bytes from the buffer.
    FUZZ_CHECK(length >= 0 && static_cast<size_t>(length) <= buffer.size());
    output.append(buffer.data(), length);
  }

  // The tail starts at the blank line itself and is matched from the back of the output, since a
  // changed header may shift its offset.
  const size_t end = input.find("\r\n\r\n");
  if (end != std::string::npos) {
    const std::string tail = input.substr(end);
    FUZZ_CHECK(output.size() >= tail.size() && output.compare(output.size() - tail.size(), tail.size(), tail) == 0);
  }
  const std::vector<std::string> before = Lines(input), after = Lines(output);
  // Equal counts keep after[i] in range below.
  FUZZ_CHECK(before.size() == after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    // Lines leaves the LF in front, so it comes off before the whole line is compared, in any
    // letter case.
    std::string line = after[i];
    while (!line.empty() && line[0] == '\n') line.erase(0, 1);
    line = Upper(line);
    FUZZ_CHECK(line == "MIME-VERSION: 1.0" || line == "X-MIME-VERSION: 1.0");
  }
  return 0;
}
