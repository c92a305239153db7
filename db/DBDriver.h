// What the common connection and query (DBInterface) need of a database
// driver: a connection object and a query object per client library.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "Components/Lib/StringUnit.h"
#include "db/DBTypes.h"
#include "platform/DataFields.h"
#include "platform/VclBase.h"

namespace gs {

// The statement text of an SQL list: its lines joined by line breaks.
inline std::string SQLText(const TAnsiStrings& lines) {
  std::string out;
  for (int32_t i = 0; i < lines.Count(); ++i) {
    if (i > 0) out += "\r\n";
    out += lines[i];
  }
  return out;
}

// The index of value in a table of setting names (-1 when absent).
template <size_t N>
int32_t SettingIndex(const char* const (&names)[N], const std::string& value) {
  for (size_t i = 0; i < N; ++i)
    if (value == names[i]) return static_cast<int32_t>(i);
  return -1;
}

class TDBDriverQuery;

// One parameter of a query builder.
struct TDBQueryParam {
  enum TKind : uint8_t { pkInteger, pkInt64, pkString, pkBoolean, pkPointer };
  TKind Kind = pkInteger;
  int64_t Int = 0;
  std::string Str;
  bool Secret = false;  // shown masked wherever SQL text with values is written
};

// A query's statement text. Every change clears its marks, so whoever set
// a mark knows that the text is still the one it marked without comparing
// the text again.
class TDBStatementList : public TAnsiStringList {
public:
  enum TMark : uint8_t {
    smBuilt = 1,     // holds the text the query builder made last
    smPrepared = 2,  // the driver's kept statement was prepared from it
  };
  void Changing() override {
    FMarks = 0;
    TAnsiStringList::Changing();
  }
  bool Marked(TMark mark) const { return FMarks & mark; }
  void Mark(TMark mark) { FMarks = static_cast<uint8_t>(FMarks | mark); }

private:
  uint8_t FMarks = 0;
};

class TDBDriverConnection : public TObject {
public:
  virtual void ApplySettings(const TDBDriverSettings& settings) = 0;
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  virtual bool IsConnected() const = 0;
  virtual std::unique_ptr<TDBDriverQuery> CreateQuery() = 0;
  // What the common connection settles beyond a text's fields, handed on
  // with them and again before every connect: the driver in use and the
  // kind's details. ODBC reads both (its wide entry points, the driver
  // manager's cursor library); the other drivers have one form only.
  virtual void ApplyOptions(TDBDriver /*driver*/, const TDBDetails& /*details*/) {}
  // The client library's number of the last error; -1 where the driver
  // keeps none.
  virtual int32_t ErrNo() const { return -1; }
};

// One statement with its current row. Values reach the statement only as
// bound parameters (Prepare, then the Bind calls, then OpenPrepared or
// ExecPrepared); Open and ExecSQL run text that holds no values.
class TDBDriverQuery : public TObject {
public:
  virtual TDBStatementList& SQL() = 0;
  virtual void Open() = 0;
  virtual void ExecSQL() = 0;
  virtual int64_t AffectedRows() const = 0;
  virtual bool GetEOF() = 0;
  virtual bool Next() = 0;
  virtual int32_t MoveBy(int32_t index) = 0;
  virtual TFields& Fields() = 0;
  virtual void Close() = 0;

  virtual void Prepare() = 0;
  // Parameters by 1-based position or by name (without its prefix).
  virtual void BindString(int32_t position, const std::string& value) = 0;
  virtual void BindInt64(int32_t position, int64_t value) = 0;
  virtual void BindString(const std::string& name, const std::string& value) = 0;
  virtual void BindInt64(const std::string& name, int64_t value) = 0;
  // Integer and string parameters bound by position, the first to 1.
  virtual void BindParams(std::span<const TDBQueryParam> params);
  virtual void OpenPrepared() = 0;
  virtual void ExecPrepared() = 0;
  // A statement run row after row in one call where the driver keeps it:
  // when the statement kept from the last run of the same text can take
  // every one of params, it is prepared and they are bound as Prepare and
  // BindParams would, and the answer is True. Otherwise nothing is done:
  // False, and the caller makes the single calls (which refuse what this
  // one passed over: a text holding a zero byte, a kind other than integer
  // and string).
  virtual bool PrepareKept(std::span<const TDBQueryParam> /*params*/) { return false; }
  // ExecPrepared, then Close.
  virtual void ExecKept() {
    ExecPrepared();
    Close();
  }

  // Drivers whose client runs transactions through its own calls (ODBC,
  // Firebird) do so and answer True; the others answer False and the
  // common layer runs the SQL statements instead.
  virtual bool StartTransaction() { return false; }
  virtual bool CommitTransaction() { return false; }
  virtual bool RollbackTransaction() { return false; }
  // ODBC statements only: their cursor becomes forward-only.
  virtual void SetForwardOnlyCursorType() {}
};

// What every driver's query holds the same way: the statement text, the
// current row's fields and the rows the last statement affected. Parameters
// by name are refused ("Named parameters are not supported") unless the
// driver binds them.
class TDBDriverQueryBase : public TDBDriverQuery {
public:
  TDBStatementList& SQL() final { return FSQL; }
  int64_t AffectedRows() const final { return FAffectedRows; }
  TFields& Fields() final { return FFields; }
  TField* FieldByName(const std::string& name) { return FFields.FieldByName(name); }

  using TDBDriverQuery::BindInt64;
  using TDBDriverQuery::BindString;
  void BindString(const std::string& name, const std::string& value) override;
  void BindInt64(const std::string& name, int64_t value) override;

protected:
  TDBStatementList FSQL;
  TFields FFields;
  int64_t FAffectedRows = 0;
};

}  // namespace gs
