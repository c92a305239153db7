#include "db/DBMainUnitRows.h"

#include "Components/Lib/StringUnitText.h"
#include "db/DBMainUnitUsers.h"

namespace gs {

namespace dbrows {

int64_t TextToInt(const std::string& text) {
  const std::string t = Trim(text);
  if (t.empty()) return 0;
  char* end = nullptr;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  return end && *end == '\0' ? v : 0;
}

TField* TRowReader::Find(const char* column) {
  // Outwards from the column after the last one found: reads run mostly
  // forwards, with short steps back.
  TFields& fields = FQuery.Fields();
  const int32_t count = fields.Count();
  for (int32_t d = 0; d < count; ++d) {
    for (const int32_t i : {FNext + d, FNext - 1 - d}) {
      if (i < 0 || i >= count) continue;
      TField* field = fields[i];
      if (SameTextAscii(field->FieldName(), column)) {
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
    return field ? Trim(field->AsString()) : std::string();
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
