// Modem answers as the GSM driver reads them: the end-of-answer test and the
// message listing take any bytes, and every listed entry is a line of the
// answer with its index.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "im/SMSClassUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  gs::SMSAnswerComplete(input);
  std::vector<std::string> list, indices;
  const bool ok = gs::SMSListing(input, list, indices);
  if (!ok && (!list.empty() || !indices.empty())) std::abort();
  if (indices.size() > list.size()) std::abort();
  for (size_t i = 0; i < indices.size(); ++i) {
    const std::string& entry = list[i];
    const std::string tail = ";" + indices[i];
    if (!entry.ends_with(tail)) std::abort();
    if (input.find(entry.substr(0, entry.size() - tail.size())) == std::string::npos) std::abort();
  }
  return 0;
}
