// Values as the database clients hand them back, over arbitrary bytes and
// lengths: Firebird's row buffers (fixed and varying text, scaled numbers,
// date-times), ODBC's bound column buffers, MariaDB's row texts, and the
// conversions of the fields that hold them. Never a crash or an overread;
// text never longer than the buffer it came from.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "db/DBValueField.h"
#include "db/FBLSimple.h"
#include "db/mysqldb.h"
#include "db/odbcdb.h"
#include "fuzz/FuzzCheck.h"

namespace {

// Every conversion of a field; a value that cannot convert raises.
void ReadAll(const gs::TField& field) {
  for (int i = 0; i < 5; ++i) {
    try {
      switch (i) {
        case 0: field.AsString(); break;
        case 1: field.AsInteger(); break;
        case 2: field.AsLargeInt(); break;
        case 3: field.AsFloat(); break;
        case 4: field.AsDateTime(); break;
      }
    } catch (const gs::Exception&) {
    }
  }
}

// The client's own types for a Firebird column, by a byte.
constexpr short kFirebirdTypes[] = {SQL_TEXT,  SQL_VARYING, SQL_SHORT,     SQL_LONG,      SQL_INT64,
                                    SQL_FLOAT, SQL_DOUBLE,  SQL_D_FLOAT,   SQL_BOOLEAN,   SQL_TIMESTAMP,
                                    SQL_TYPE_DATE, SQL_TYPE_TIME, SQL_BLOB, 32000};

void Firebird(uint8_t selector, const std::string& bytes) {
  if (bytes.size() < 4) return;
  XSQLVAR var{};
  const short type = kFirebirdTypes[selector % std::size(kFirebirdTypes)];
  var.sqltype = static_cast<short>(type | (selector & 0x80 ? 1 : 0));
  // The client describes a length of 0..32767 and a scale of -18..0; the
  // driver allocates the length (with the varying prefix) and a zero.
  uint16_t declared = 0;
  std::memcpy(&declared, bytes.data(), sizeof(declared));
  var.sqllen = static_cast<ISC_SHORT>(declared & 0x7FFF);
  var.sqlscale = static_cast<short>(-(bytes[2] % 19));
  var.sqlsubtype = static_cast<short>(static_cast<uint8_t>(bytes[3]) % 8);
  const bool text = type == SQL_TEXT || type == SQL_VARYING;
  if (!text) var.sqllen = 16;
  std::vector<char> data(static_cast<size_t>(var.sqllen) + (type == SQL_VARYING ? sizeof(ISC_USHORT) : 0) + 1, 0);
  std::memcpy(data.data(), bytes.data() + 4, std::min(data.size(), bytes.size() - 4));
  short null = selector & 0x40 ? -1 : 0;
  var.sqldata = data.data();
  var.sqlind = &null;
  gs::TFireBirdField field("f");
  gs::StoreFirebirdColumn(var, field, [](const ISC_QUAD&) { return std::string("blob"); });
  if (text && !field.IsNull()) FUZZ_CHECK(field.AsString().size() <= static_cast<size_t>(var.sqllen));
  ReadAll(field);
}

void ODBC(uint8_t selector, const std::string& bytes) {
  using Q = gs::TOEQuery;
  const Q::TColumnKind kinds[] = {Q::ckText, Q::ckInt, Q::ckDouble, Q::ckDateTime, Q::ckBinary};
  const Q::TColumnKind kind = kinds[selector % std::size(kinds)];
  if (bytes.size() < sizeof(SQLLEN)) return;
  Q::TBinding binding;
  std::memcpy(&binding.Indicator, bytes.data(), sizeof(SQLLEN));
  // Buffers as the driver sizes them: the type's size, or text with room
  // for its closing zero.
  const std::string rest = bytes.substr(sizeof(SQLLEN));
  switch (kind) {
    case Q::ckInt: binding.Buffer.resize(sizeof(SQLBIGINT)); break;
    case Q::ckDouble: binding.Buffer.resize(sizeof(double)); break;
    case Q::ckDateTime: binding.Buffer.resize(sizeof(SQL_TIMESTAMP_STRUCT)); break;
    default: binding.Buffer.resize(rest.size() + 1); break;
  }
  std::memcpy(binding.Buffer.data(), rest.data(), std::min(binding.Buffer.size(), rest.size()));
  gs::TDBValueField field("f");
  Q::StoreBound(binding, kind, field);
  if ((kind == Q::ckText || kind == Q::ckBinary) && !field.IsNull())
    FUZZ_CHECK(field.AsString().size() <= binding.Buffer.size());
  ReadAll(field);
}

void MariaDB(uint8_t selector, const std::string& bytes) {
  const auto kind = static_cast<gs::TMySQLField::TFieldKind>(selector % (gs::TMySQLField::fkString + 1));
  gs::TMySQLField field("f", kind, static_cast<uint32_t>(bytes.size()));
  // Text that is no value of the column's kind raises, as the driver's
  // fetch does; the text is kept either way.
  try {
    field.Store(selector & 0x80 ? nullptr : bytes.data(), bytes.size());
  } catch (const gs::Exception&) {
  }
  if (!field.IsNull()) FUZZ_CHECK(field.AsString() == bytes);
  ReadAll(field);
}

void ValueField(uint8_t selector, const std::string& bytes) {
  gs::TDBValueField field("f");
  int64_t whole = 0;
  double real = 0;
  std::memcpy(&whole, bytes.data(), std::min(sizeof(whole), bytes.size()));
  std::memcpy(&real, bytes.data(), std::min(sizeof(real), bytes.size()));
  switch (selector % 5) {
    case 0: field.SetNull(); break;
    case 1: field.SetString(bytes); break;
    case 2: field.SetInt64(whole); break;
    case 3: field.SetDouble(real); break;
    case 4: field.SetDateTime(real); break;
  }
  ReadAll(field);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 70000) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0] % 4) {
    case 0: Firebird(data[1], bytes); break;
    case 1: ODBC(data[1], bytes); break;
    case 2: MariaDB(data[1], bytes); break;
    case 3: ValueField(data[1], bytes); break;
  }
  return 0;
}
