// Groupware replies and folder titles from outside bytes: any reply parses
// without fault, every column its header names is found, rows past the end
// and columns not named read as empty; any title becomes an IMAP folder
// name of printable ASCII only. The IMAP link's readers of folder info,
// folder lists, item lists and last errors take the same bytes: never more
// items than rows, no size outside file folders, no calendar fields on
// contacts; any name gets a groupware form.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitText.h"
#include "accounts/AccountUnitSave.h"
#include "fuzz/FuzzCheck.h"
#include "imap/IMAPGWLinks.h"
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

  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  TGWFolderInfoRow info;
  if (ReadGWFolderInfo(text, info)) FUZZ_CHECK(info.Typ != 0);
  std::vector<TGWFolderListRow> folders;
  if (ReadGWFolderList(text, folders)) FUZZ_CHECK(folders.size() < lines);
  for (const char type : {'E', 'F', 'C'}) {
    TGWFolderItemArray items;
    if (!ReadGWItemList(text, type, true, items)) FUZZ_CHECK(items.empty());
    FUZZ_CHECK(items.size() < lines);
    for (const TGWFolderItem& item : items) {
      if (type != 'F') FUZZ_CHECK(item.size == 0);
      if (type == 'C') FUZZ_CHECK(item.imip_uid.empty() && item.tk_flags == 0);
    }
  }
  int32_t code = 0;
  std::string errorText;
  ReadGWLastError(text, code, errorText);
  FUZZ_CHECK(errorText.size() < text.size() || errorText.empty());
  const std::string name = GWFolderName(text);
  FUZZ_CHECK(!name.empty() && name.find('/') == std::string::npos);
  return 0;
}
