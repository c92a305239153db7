// Groupware replies and folder titles from outside bytes: any reply parses
// without fault, every column its header names is found, rows past the end
// and columns not named read as empty; any title becomes an IMAP folder
// name of printable ASCII only.
#include <cstdint>
#include <string>

#include "Components/Lib/StringUnitText.h"
#include "accounts/AccountUnitSave.h"
#include "fuzz/FuzzCheck.h"
#include "runtime/CommandUnitFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string text(reinterpret_cast<const char*>(data), size);
  TGroupwareResultTable table;
  if (table.Parse(text)) {
    std::string header = text.substr(0, text.find('\n'));
    if (!header.empty() && header.back() == '\r') header.pop_back();
    for (const std::string& name : SplitText(header, '&')) {
      if (!name.empty()) FUZZ_CHECK(table.HasColumn(name));
      for (size_t row = 0; row < table.Rows(); ++row) table.Field(row, name);
    }
    FUZZ_CHECK(table.Field(table.Rows(), "UsrEmail").empty());
    if (!table.HasColumn("no such column\x01")) FUZZ_CHECK(table.Field(0, "no such column\x01").empty());
  } else {
    FUZZ_CHECK(table.Rows() == 0);
  }
  for (const char c : ModifiedUTF7FolderName(text)) FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
  return 0;
}
