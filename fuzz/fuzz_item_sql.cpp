// A parameter string from outside bytes turned into the INSERT or UPDATE of
// one item (the input: flags byte, then the field string, the extra
// parameter string and the item id cut at "\n--\n"). Whatever the input,
// the statement names only columns of the table definition, and every value
// in it is null, a whole number for the number column, or a closed string
// literal in which quotes (and, for MySQL, back slashes) are escaped.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "db/StructureUnit.h"
#include "fuzz/FuzzGroupwareDefinitions.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/GroupwareRecordsSettings.h"

namespace {

constexpr const char* kDefinitions =
    "<calendar><schema><CREATETABLE>CREATE TABLE gw_items (\n"
    "  ITM_ID VARCHAR(12) NOT NULL PRIMARY KEY,\n  GRP_ID VARCHAR(12),\n  EvnTitle VARCHAR(255),\n"
    "  Color VARCHAR(20),\n  EvnCount INTEGER\n)</CREATETABLE></schema></calendar>";
const char* const kColumns[] = {"itm_id", "grp_id", "evntitle", "color", "evncount"};
constexpr const char* kNumberColumn = "evncount";

int gKind = -1;

// Sets the calendar up for MySQL (back slashes escaped) or SQLite.
void UseKind(bool mysql) {
  if (gKind == int(mysql)) return;
  gKind = mysql;
  using namespace gs;
  fuzz::LoadGroupwareDefinitions(kDefinitions, mysql ? "gw;;;;3" : "gw;;;;7");
}

bool KnownColumn(const std::string& name) {
  const std::string lower = gs::LowerCaseAscii(name);
  for (const char* column : kColumns)
    if (lower == column) return true;
  return false;
}

// The end of the literal that starts at p; npos when none starts there.
size_t LiteralEnd(const std::string& s, size_t p, bool magic, bool number) {
  if (s.compare(p, 4, "null") == 0) return p + 4;
  if (p < s.size() && s[p] == '\'') {
    for (size_t i = p + 1; i < s.size(); ++i) {
      if (magic && s[i] == '\\') {
        ++i;
      } else if (s[i] == '\'') {
        if (i + 1 < s.size() && s[i + 1] == '\'') ++i;
        else return i + 1;
      }
    }
    return std::string::npos;
  }
  if (!number) return std::string::npos;
  size_t i = p;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  const size_t digits = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  return i > digits ? i : std::string::npos;
}

// A column name at p, up to stop; checked against the definition.
size_t ColumnEnd(const std::string& s, size_t p, const std::string& stops, std::string& name) {
  const size_t end = s.find_first_of(stops, p);
  FUZZ_CHECK(end != std::string::npos && end > p);
  name = s.substr(p, end - p);
  FUZZ_CHECK(KnownColumn(name));
  return end;
}

void CheckInsert(const std::string& sql, bool magic) {
  const std::string prefix = "Insert Into gw_items ";
  FUZZ_CHECK(sql.compare(0, prefix.size(), prefix) == 0);
  if (sql.size() == prefix.size()) return;
  size_t p = prefix.size();
  FUZZ_CHECK(sql[p] == '(');
  std::vector<std::string> names;
  for (;;) {
    std::string name;
    p = ColumnEnd(sql, p + 1, ",)", name);
    names.push_back(gs::LowerCaseAscii(name));
    if (sql[p] == ')') break;
  }
  const std::string values = ") VALUES (";
  FUZZ_CHECK(sql.compare(p, values.size(), values) == 0);
  p += values.size() - 1;
  for (size_t i = 0; i < names.size(); ++i) {
    p = LiteralEnd(sql, p + 1, magic, names[i] == kNumberColumn);
    FUZZ_CHECK(p != std::string::npos && p < sql.size());
    FUZZ_CHECK(sql[p] == (i + 1 < names.size() ? ',' : ')'));
  }
  FUZZ_CHECK(p + 1 == sql.size());
}

void CheckUpdate(const std::string& sql, bool magic) {
  const std::string prefix = "Update gw_items Set ";
  const std::string where = " Where ITM_ID = ";
  FUZZ_CHECK(sql.compare(0, prefix.size(), prefix) == 0);
  size_t p = prefix.size();
  for (;;) {
    std::string name;
    p = ColumnEnd(sql, p, "=", name);
    p = LiteralEnd(sql, p + 1, magic, gs::LowerCaseAscii(name) == kNumberColumn);
    FUZZ_CHECK(p != std::string::npos && p < sql.size());
    if (sql[p] != ',') break;
    ++p;
  }
  FUZZ_CHECK(sql.compare(p, where.size(), where) == 0);
  p = LiteralEnd(sql, p + where.size(), magic, false);
  FUZZ_CHECK(p == sql.size());
}

}  // namespace

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size == 0) return 0;
  const bool mysql = data[0] & 1;
  const bool force = data[0] & 2;
  UseKind(mysql);
  const std::vector<std::string> parts =
      fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), 3);
  const std::string extra = parts.size() > 1 ? parts[1] : std::string();
  std::string id = parts.size() > 2 ? parts[2] : std::string();
  const bool insert = id.empty() || force;
  std::string sql;
  BuildItemSQL(sql, parts[0], id, "gw_items", "ITM_ID", extra, force, "");
  FUZZ_CHECK(!id.empty());
  if (insert) CheckInsert(sql, mysql);
  else if (!sql.empty()) CheckUpdate(sql, mysql);
  return 0;
}
