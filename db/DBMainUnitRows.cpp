#include "db/DBMainUnitRows.h"

#include <cstring>

#include "Components/Lib/StringUnitText.h"

namespace gs {

namespace dbrows {

namespace {
// Up to this many columns a row's names are searched rather than hashed.
constexpr int32_t kScannedColumns = 8;
}  // namespace

int64_t TextToInt(const std::string& text) {
  const std::string t = Trim(text);
  if (t.empty()) return 0;
  char* end = nullptr;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  return end && *end == '\0' ? v : 0;
}

TField* TRowReader::Find(const char* column) {
  TFields& fields = FQuery.Fields();
  const int32_t count = fields.Count();
  const std::string_view name(column);
  // The column after the last one found, where the search below starts
  // (most reads follow the table's order); a name spelt as asked is told
  // without folding case.
  if (FNext < count) {
    TField* next = fields[FNext];
    const std::string& nextName = next->FieldName();
    if (nextName.size() == name.size() &&
        (std::memcmp(nextName.data(), name.data(), name.size()) == 0 || SameTextAscii(nextName, name))) {
      ++FNext;
      return next;
    }
  }
  // A wide row (the accounts rows have dozens of columns) by the fields'
  // name table; a name that several columns share, as a short row, by
  // the search below.
  if (count > kScannedColumns) {
    const int32_t i = fields.UniqueIndexOf(name);
    if (i == TFields::kNoField) return nullptr;
    if (i >= 0) {
      FNext = i + 1;
      return fields[i];
    }
  }
  // Outwards from the column after the last one found: reads run mostly
  // forwards, with short steps back.
  for (int32_t d = 0; d < count; ++d) {
    for (const int32_t i : {FNext + d, FNext - 1 - d}) {
      if (i < 0 || i >= count) continue;
      TField* field = fields[i];
      if (SameTextAscii(field->FieldName(), name)) {
        FNext = i + 1;
        return field;
      }
    }
    if (FNext + d >= count && FNext - 1 - d < 0) break;
  }
  return nullptr;
}

std::string TRowReader::Text(const char* column) {
  try {
    TField* field = Find(column);
    if (!field) return {};
    // A value with nothing to trim is handed on, not copied again.
    std::string text = field->AsString();
    const std::string_view trimmed = TrimView(text);
    return trimmed.size() == text.size() ? text : std::string(trimmed);
  } catch (const std::exception&) {
    return {};
  }
}

int32_t TRowReader::Int(const char* column) {
  try {
    TField* field = Find(column);
    return field ? field->AsInteger() : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

TColumnValue TColumnValue::Text(const std::string& v) {
  TColumnValue c;
  c.IsText = true;
  c.Str = DBCleanText(v);
  return c;
}

void AppendValue(TDBQueryBuilder& builder, const std::string& prefix, const TColumnValue& value) {
  const std::string part = ReplaceFlags(prefix, "%", "%%", rfReplaceAll) + "%s";
  if (!value.IsText)
    builder.Append(part, {value.Int});
  else if (value.Secret)
    builder.AppendSecret(part, value.Str);
  else
    builder.Append(part, {value.Str});
}

std::string FormatUserMissing(int32_t id) { return "Account row " + std::to_string(id) + " does not exist"; }

}  // namespace dbrows

std::string DBCleanText(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value)
    if (c != '\0') out += c;
  return Trim(out);
}

std::string DBColumnText(TDBQuery& query, const char* column) { return dbrows::TRowReader(query).Text(column); }
int32_t DBColumnInt(TDBQuery& query, const char* column) { return dbrows::TRowReader(query).Int(column); }

}  // namespace gs
