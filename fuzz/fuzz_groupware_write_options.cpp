// Groupware option strings, request options and field lists from outside
// bytes. The input is cut at "\n--\n" into: the caller's option text, the
// calling code's own option text, request options with a name to read, and
// a field list. A client's text never switches on a key that skips a check,
// text past 255 characters is never seen, and a caller's field list yields
// only known columns without "_" and with at most 255 characters.
#include <cstdint>
#include <string>
#include <vector>

#include "db/StructureUnit.h"
#include "fuzz/FuzzGroupwareDefinitions.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "groupware/sessions/GWWriteParams.h"

namespace {

constexpr const char* kDefinitions =
    "<calendar><schema><CREATETABLE>CREATE TABLE gw_items (\n"
    "  ITM_ID VARCHAR(12) NOT NULL PRIMARY KEY,\n  EvnTitle VARCHAR(255),\n  EvnStamp DATETIME,\n"
    "  EvnCount INTEGER\n)</CREATETABLE></schema></calendar>";

bool SameOptions(const gs::TGWWriteOptions& a, const gs::TGWWriteOptions& b) {
  return a.XParams == b.XParams && a.Now == b.Now && a.ForceReplace == b.ForceReplace &&
         a.AllowDuplicity == b.AllowDuplicity && a.NoEditCounter == b.NoEditCounter && a.NoRecovery == b.NoRecovery &&
         a.ItemList == b.ItemList && a.Expand == b.Expand && a.NoGAL == b.NoGAL && a.IgnoreRights == b.IgnoreRights &&
         a.ReadRightIsEnough == b.ReadRightIsEnough && a.Notif == b.Notif && a.CopyRenameTo == b.CopyRenameTo;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace gs;
  fuzz::LoadGroupwareDefinitions(kDefinitions, "gw;;;;7");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts = fuzz::CutAtMarks(text, 5);
  parts.resize(5);
  const std::string& sent = parts[0];

  const TGWWriteOptions client = ReadWriteOptions(sent, std::string(), false);
  FUZZ_CHECK(client.XParams.empty() && !client.IgnoreRights && !client.ReadRightIsEnough && !client.AllowDuplicity);
  if (sent.size() > 255) {
    FUZZ_CHECK(SameOptions(client, ReadWriteOptions(sent.substr(0, 255), std::string(), false)));
    FUZZ_CHECK(SameOptions(ReadWriteOptions(sent, std::string(), true),
                           ReadWriteOptions(sent.substr(0, 255), std::string(), true)));
  }
  const TGWWriteOptions own = ReadWriteOptions(sent, parts[1], false);
  const TGWWriteOptions ownAlone = ReadWriteOptions(std::string(), parts[1], false);
  FUZZ_CHECK(own.XParams == ownAlone.XParams && own.IgnoreRights == ownAlone.IgnoreRights &&
             own.AllowDuplicity == ownAlone.AllowDuplicity);
  FUZZ_CHECK(client.Notif.find(';') == std::string::npos);

  (void)RequestOption(parts[2], parts[3]);
  (void)RequestOption(parts[2], parts[3], true);

  TDBParamList list;
  ParseParamString(parts[4], list, true, false, false);
  for (const TDBParam& p : list) {
    FUZZ_CHECK(!p.Field.empty() && p.Field.size() <= 255);
    FUZZ_CHECK(p.Field.find('_') == std::string::npos);
    FUZZ_CHECK(p.FieldType == ColumnFieldType(p.Field) && p.FieldType != ftUnknown);
  }
  return 0;
}
