#include "groupware/records/CalendarCoreSQL.h"

#include <string_view>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/ThreadLocks.h"
#include "crypto/MD5.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/GWResultText.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"
#include "platform/RandomSource.h"

namespace gs {

namespace {

constexpr const char* kIDLockTag = "CalendarCore_1002";
constexpr const char* kTokenLockTag = "CalendarCore_1351";
constexpr const char* kTokenTimeFormat = "hhnnss";
constexpr const char* kInsertFormat = "Insert Into %s %s";
constexpr const char* kUpdateFormat = "Update %s Set %s";
constexpr const char* kWhere = " Where ";
constexpr const char* kUpdateWord = "update";
constexpr const char* kSetWord = " set ";
constexpr const char* kFromWord = " from ";
constexpr const char* kFromLine = "\nfrom ";
constexpr size_t kIDLength = 12;
// Ids one process makes per value of the time field: the counter's 12 bits.
constexpr uint32_t kIDsPerStep = 0x1000;
constexpr size_t kTokenRandomBytes = 16;

// Under thread lock 0. The counter's start and the high 4 bits of every id
// are drawn once per process, so two processes that make ids in the same
// two seconds part in those bits or, sharing them, rarely meet in the count.
struct TIDState {
  bool Drawn;
  uint16_t Counter;
  uint16_t ProcessBits;
  uint32_t Step;        // the time field of the latest id
  uint32_t UsedInStep;  // ids made with that time field
};
constinit TIDState gIDs = {};
// Under thread lock 0.
constinit int32_t gTokenCounter = 1;

std::string LowerHexEven(uint32_t value) { return LowerCaseAscii(IntToHexEven(value)); }

}  // namespace

// ---- identifiers and tokens ----------------------------------------------------------------

std::string GroupwareIDText(uint32_t FileDate, uint32_t Rest) {
  std::string text = LowerHexEven(FileDate) + LowerHexEven(Rest & 0xFFFF);
  if (text.size() < kIDLength) text.insert(0, kIDLength - text.size(), '0');
  return text;
}

std::string NewGroupwareID() {
  const uint32_t now = static_cast<uint32_t>(DateTimeToFileDate(NowLocal()));
  uint32_t step = 0, rest = 0;
  {
    TThreadLockGuard guard(0, kIDLockTag);
    if (!gIDs.Drawn) {
      const uint32_t drawn = RandomValue<uint32_t>();
      gIDs.Counter = static_cast<uint16_t>(drawn & 0xFFF);
      gIDs.ProcessBits = static_cast<uint16_t>((drawn >> 12) & 0xF);
      gIDs.Drawn = true;
    }
    // The time field never goes back (a clock set back reuses none), and
    // past 4096 ids in one step it runs ahead of the clock until the clock
    // catches up.
    if (now > gIDs.Step) {
      gIDs.Step = now;
      gIDs.UsedInStep = 0;
    } else if (gIDs.UsedInStep >= kIDsPerStep) {
      ++gIDs.Step;
      gIDs.UsedInStep = 0;
    }
    ++gIDs.UsedInStep;
    ++gIDs.Counter;
    step = gIDs.Step;
    rest = (static_cast<uint32_t>(gIDs.ProcessBits) << 12) | (gIDs.Counter & 0xFFFu);
  }
  return GroupwareIDText(step, rest);
}

void ResetGroupwareIDs() {
  TThreadLockGuard guard(0, kIDLockTag);
  gIDs = TIDState{};
}

std::string NewUniqueToken() {
  int32_t count = 0;
  {
    TThreadLockGuard guard(0, kTokenLockTag);
    count = ++gTokenCounter;
  }
  std::string random(kTokenRandomBytes, '\0');
  RandomBytes(random.data(), random.size());
  // The random bytes carry the token; the counter and the time only vary
  // the digest's input further.
  const std::string text = IntToHexEven(static_cast<uint32_t>(count)) + StrToHex(random, true) +
                           FormatDateTimeAnsi(kTokenTimeFormat, NowLocal());
  return MD5String(text, true);
}

// ---- SQL building ----------------------------------------------------------------------------

std::string BuildSetClause(const TDBParamList& List) {
  const TDBDetails details = GWDBDetails();
  std::string out;
  for (const TDBParam& param : List) {
    if (!out.empty()) out += ',';
    out += param.Field;
    out += '=';
    out += SQLFieldValue(param.Value, param.FieldType, details);
  }
  return out;
}

std::string BuildInsertClause(const TDBParamList& List) {
  if (List.empty()) return std::string();
  const TDBDetails details = GWDBDetails();
  std::string columns, values;
  for (const TDBParam& param : List) {
    if (!columns.empty()) {
      columns += ',';
      values += ',';
    }
    columns += param.Field;
    values += SQLFieldValue(param.Value, param.FieldType, details);
  }
  return "(" + columns + ") VALUES (" + values + ")";
}

std::string BuildItemSQL(std::string& SQL, const std::string& FieldString, std::string& ItemID,
                         const std::string& Table, const std::string& IDColumn, std::string ExtraParams,
                         bool ForceInsert, const std::string& WhereSuffix) {
  // Key and link columns (names with "_") enter only through ExtraParams.
  TDBParamList list;
  ParseParamString(FieldString, list, true, false, false);
  SQL.clear();
  if (ItemID.empty() || ForceInsert) {
    if (!IDColumn.empty()) {
      if (ItemID.empty()) ItemID = NewGroupwareID();
      ExtraParams += "&" + IDColumn + "=" + URLEncode(ItemID);
    }
    ParseParamString(ExtraParams, list, false, true, false);
    SQL = FormatAnsi(kInsertFormat, {Table, BuildInsertClause(list)});
  } else {
    ParseParamString(ExtraParams, list, false, true, false);
    if (!list.empty()) {
      const std::string assignments = BuildSetClause(list) + kWhere + IDColumn + " = '" +
                                      EscapeSQLString(ItemID, GWDBDetails(), false) + "'" + WhereSuffix;
      SQL = FormatAnsi(kUpdateFormat, {Table, assignments});
    }
  }
  return SQL;
}

std::string AddUpdateSetClause(const std::string& SQL, const std::string& Assignment) {
  const std::string_view text = TrimView(SQL);
  const std::string_view first = text.substr(0, text.find(' '));
  if (!SameTextAscii(first, kUpdateWord)) return SQL;
  const size_t set = LowerCaseAscii(SQL).find(kSetWord);
  if (set == std::string::npos) return SQL;
  std::string out = SQL;
  out.insert(set + std::string_view(kSetWord).size(), Assignment + ",");
  return out;
}

std::string SQLAndCondition(const std::string& Condition, bool Plain) {
  if (Condition.empty()) return std::string();
  return Plain ? "And " + Condition : "And (" + Condition + ")";
}

std::string AppendMissingColumns(const std::string& Required, const std::string& Select) {
  if (Required.empty()) return std::string();
  const std::string lower = LowerCaseAscii(Select);
  size_t from = lower.find(kFromWord);
  if (from == std::string::npos) from = lower.find(kFromLine);
  const size_t blank = lower.find(' ');
  std::string list;
  if (from != std::string::npos && blank != std::string::npos && blank < from) list = lower.substr(blank, from - blank);
  // A placeholder written against a column name is an item of its own.
  std::string split;
  for (const char c : list) {
    if (c == '%') split += ',';
    split += c;
  }
  TAnsiStringArray items;
  SplitToArray(split, ',', items, true);
  TAnsiStringArray required;
  SplitToArray(Required, ',', required, true);
  std::string out;
  for (const std::string& column : required) {
    if (column.empty()) continue;
    const std::string name = LowerCaseAscii(column);
    bool present = false;
    for (const std::string& item : items) present = present || item == name;
    if (!present) out += ", " + column;
  }
  return out;
}

}  // namespace gs
