// Connection texts, data-source texts, SQL fragments, sort lists and SQL
// date texts over arbitrary bytes: never crash or hang, and what the checks
// let through stays within what they promise.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "db/DBInterface.h"
#include "db/DBTypes.h"
#include "fuzz/FuzzHarness.h"

GS_FUZZ_START_UNITS()

namespace {

bool CleanField(const std::string& s) {
  if (s.find_first_of(";|") != std::string::npos) return false;
  return s.empty() || (static_cast<uint8_t>(s.front()) > 32 && static_cast<uint8_t>(s.back()) > 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const uint8_t mode = data[0];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = input.find('\0');
  const std::string a = input.substr(0, nul);
  const std::string b = nul == std::string::npos ? std::string() : input.substr(nul + 1);

  // Connection texts: a parsed text rebuilt from its fields parses the same.
  gs::TDBConnectionString r;
  gs::ParseConnectionString(a, r);
  if (CleanField(r.Name) && CleanField(r.User) && CleanField(r.Host)) {
    gs::TDBConnectionString again;
    gs::ParseConnectionString(r.Name + ";" + r.User + ";;" + r.Host + ";" + gs::IntToStrA(r.Type_) + ";" +
                                  gs::IntToStrA(r.Driver + 1),
                              again);
    if (again.Name != r.Name || again.User != r.User || again.Host != r.Host || again.Type_ != r.Type_ ||
        again.Driver != r.Driver)
      std::abort();
  }
  const std::string masked = gs::MaskConnectionString(a);
  if (gs::CountChar(masked, ';') != gs::CountChar(a, ';') || gs::CountChar(masked, '|') != gs::CountChar(a, '|'))
    std::abort();
  gs::ConnectionStringDBType(a);
  // A built text has its six fields and keeps its password; a field that
  // would carry a separator is refused.
  try {
    const std::string built = gs::DSNToConnectionString(a, "u", b, b);
    if (gs::CountChar(built, ';') != 5 || built.find('|') != std::string::npos) std::abort();
    gs::TDBConnectionString fromDSN;
    gs::ParseConnectionString(built, fromDSN);
    if (fromDSN.Pass != b) std::abort();
  } catch (const gs::EDatabaseError&) {
  }

  // SQL fragments: a passed fragment passes again unchanged; a rejected one
  // is emptied.
  const gs::TDBType kind = static_cast<gs::TDBType>(mode % gs::kDBTypeCount);
  gs::TDBDetails details;
  gs::GetDBDetails(kind, details);
  std::string sql = a;
  if (gs::SanitizeDBSQL(sql, kind, details, (mode & 0x10) != 0, false)) {
    std::string twice = sql;
    if ((mode & 0x10) == 0 && (!gs::SanitizeDBSQL(twice, kind, details, false, false) || twice != sql))
      std::abort();
  } else if (!sql.empty()) {
    std::abort();
  }
  std::string orderBy = a;
  gs::SanitizeOrderBy(orderBy);
  if (orderBy != a && orderBy != "1") std::abort();
  const std::string safe = gs::SafeOrderBy(a, {"id", "name", "U_Mailbox"});
  for (char c : safe)
    if (!gs::IsWordChar(c) && c != '_' && c != ' ' && c != ',') std::abort();

  try {
    gs::TDBConnection::SQLDateTimeToTDateTime(a);
  } catch (const gs::EConvertError&) {
  }
  bool found = false;
  gs::SQLColumnFieldType(b, a, found);
  gs::WrapDBPassword(a, false);
  gs::EscapeLikePattern(a, kind);
  return 0;
}
