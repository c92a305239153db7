// The value forms shared by the accounts database rows (Users, Domains): how
// a column is read into a record field and how a field's value is bound.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "Components/Lib/UtilsUnit.h"
#include "db/DBInterface.h"
#include "db/RecordImage.h"

namespace gs {

// The value forms shared with the domain rows.
std::string DBColumnText(TDBQuery& query, const char* column);
int32_t DBColumnInt(TDBQuery& query, const char* column);
// A text value as it is written: NUL characters removed, trimmed at both ends.
std::string DBCleanText(const std::string& value);


namespace dbrows {

// Text to integer as the rows store numbers: leading blanks, a sign and
// digits; anything else (or nothing) gives 0.
int64_t TextToInt(const std::string& text);

// Reads columns of the query's current row by name. The columns are looked
// up from where the last one was found, since rows are read mostly in table
// order. A column that is missing or cannot be converted reads as 0 / "".
class TRowReader {
public:
  explicit TRowReader(TDBQuery& query) : FQuery(query) {}
  // Trimmed UTF-8 text.
  std::string Text(const char* column);
  // The column as a 32-bit integer.
  int32_t Int(const char* column);
  // A number kept as text, converted.
  int64_t TextInt(const char* column) { return TextToInt(Text(column)); }
  // True exactly for the text "1".
  bool Bool(const char* column) { return Text(column) == "1"; }

private:
  TField* Find(const char* column);
  TDBQuery& FQuery;
  int32_t FNext = 0;
};

// One value of a statement: bound as a number or as text.
struct TColumnValue {
  bool IsText = false;
  bool Skipped = false;
  bool Secret = false;
  int64_t Int = 0;
  std::string Str;
  static TColumnValue Number(int64_t v) {
    TColumnValue c;
    c.Int = v;
    return c;
  }
  static TColumnValue Text(const std::string& v);
  // '1'/'0' in an insert, the byte's decimal value in an update.
  static TColumnValue BoolText(uint8_t byte, bool insert) {
    return Text(insert ? (byte == 1 ? "1" : "0") : std::to_string(byte));
  }
  static TColumnValue Skip() {
    TColumnValue c;
    c.Skipped = true;
    return c;
  }
};

// Appends prefix and the value's marker, binding the value.
void AppendValue(TDBQueryBuilder& builder, const std::string& prefix, const TColumnValue& value);

// An integer field's value as unsigned 32 bits (enumerations and bytes zero-extended).
template <typename R, typename T, size_t O>
uint32_t LoadUnsigned(const R& record, TScalarField<R, T, O> field) {
  if constexpr (std::is_enum_v<T> || std::is_same_v<T, char>)
    return static_cast<uint8_t>(record.Get(field));
  else
    return static_cast<uint32_t>(record.Get(field));
}
// Keeps only the low bytes that fit the field.
template <typename R, typename T, size_t O>
void StoreInt(R& record, TScalarField<R, T, O> field, int64_t value) {
  if constexpr (std::is_enum_v<T> || std::is_same_v<T, char>)
    record.Set(field, static_cast<T>(static_cast<uint8_t>(value)));
  else
    record.Set(field, static_cast<T>(static_cast<std::make_unsigned_t<T>>(value)));
}

// ---- the plain column forms of a record field F, for a column table --------------

template <typename R>
struct TRecordColumn {
  const char* Name;
  void (*Read)(TRowReader&, const char*, R&);
  // insert: the statement is an INSERT (Booleans are written differently).
  TColumnValue (*Write)(const R&, bool insert);
  // Read also by the short account reads.
  bool InShort = false;
};

template <typename R, typename F>
void ReadInt(TRowReader& row, const char* column, R& r) {
  StoreInt(r, F{}, row.Int(column));
}
// The field's bits as a signed 32-bit value, which every kind's INTEGER takes.
template <typename R, typename F>
TColumnValue WriteInt(const R& r, bool) {
  return TColumnValue::Number(static_cast<int32_t>(LoadUnsigned(r, F{})));
}
template <typename R, typename F>
void ReadBool(TRowReader& row, const char* column, R& r) {
  r.Data()[F::kOffset] = row.Bool(column) ? 1 : 0;
}
template <typename R, typename F>
TColumnValue WriteBool(const R& r, bool insert) {
  return TColumnValue::BoolText(r.Data()[F::kOffset], insert);
}
template <typename R, typename F>
void ReadText(TRowReader& row, const char* column, R& r) {
  r.Set(F{}, row.Text(column));
}
template <typename R, typename F>
TColumnValue WriteText(const R& r, bool) {
  return TColumnValue::Text(r.Get(F{}));
}
// Dates as Julian day numbers; 0 is no date.
template <typename R, typename F>
void ReadDate(TRowReader& row, const char* column, R& r) {
  const int32_t jdn = row.Int(column);
  r.Set(F{}, jdn > 0 ? JulianDayToDate(jdn) : 0.0);
}
template <typename R, typename F>
TColumnValue WriteDate(const R& r, bool) {
  const double date = r.Get(F{});
  return TColumnValue::Number(date == 0 ? 0 : DateToJulianDay(date));
}
// A number kept as quoted text in a one-character column.
template <typename R, typename F>
void ReadTextInt(TRowReader& row, const char* column, R& r) {
  StoreInt(r, F{}, row.TextInt(column));
}
template <typename R, typename F>
TColumnValue WriteTextInt(const R& r, bool) {
  return TColumnValue::Text(std::to_string(LoadUnsigned(r, F{})));
}
template <typename R>
TColumnValue NotWritten(const R&, bool) {
  return TColumnValue::Skip();
}

#define GS_RECORD_COLUMN(Record, Name, Form, Field, InShort)                                          \
  ::gs::dbrows::TRecordColumn<Record> {                                                                \
    Name, ::gs::dbrows::Read##Form<Record, decltype(Field)>, ::gs::dbrows::Write##Form<Record, decltype(Field)>, \
        InShort                                                                                        \
  }

std::string FormatUserMissing(int32_t id);

}  // namespace dbrows
}  // namespace gs
