// What the common connection and query (DBInterface) need of a database
// driver: a connection object and a query object per client library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Components/Lib/StringUnit.h"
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

// The fields of a connection text as the driver applies them.
struct TDBDriverSettings {
  std::string Name, User, Pass, Host;
};

class TDBDriverQuery;

class TDBDriverConnection : public TObject {
public:
  virtual void ApplySettings(const TDBDriverSettings& settings) = 0;
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  virtual bool IsConnected() const = 0;
  virtual std::unique_ptr<TDBDriverQuery> CreateQuery() = 0;
};

// One statement with its current row. Values reach the statement only as
// bound parameters (Prepare, then the Bind calls, then OpenPrepared or
// ExecPrepared); Open and ExecSQL run text that holds no values.
class TDBDriverQuery : public TObject {
public:
  virtual TAnsiStringList& SQL() = 0;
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
  virtual void OpenPrepared() = 0;
  virtual void ExecPrepared() = 0;

  // Drivers whose client runs transactions through its own calls (ODBC,
  // Firebird) do so and answer True; the others answer False and the
  // common layer runs the SQL statements instead.
  virtual bool StartTransaction() { return false; }
  virtual bool CommitTransaction() { return false; }
  virtual bool RollbackTransaction() { return false; }
  // ODBC statements only: their cursor becomes forward-only.
  virtual void SetForwardOnlyCursorType() {}
};

}  // namespace gs
