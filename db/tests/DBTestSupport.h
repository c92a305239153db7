// Helpers of the database tests: debug-log capture at a chosen level, and
// connections and queries made from connection texts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "db/DBInterface.h"

namespace gs::test {

// An open connection from a connection text (no switch to a backup).
inline std::unique_ptr<TDBConnection> OpenConnection(const std::string& text) {
  auto c = std::make_unique<TDBConnection>("", dbtDefault);
  c->SetConnectionString(text);
  c->Open(false);
  return c;
}

inline std::unique_ptr<TDBQuery> NewQuery(TDBConnection& c) {
  auto q = std::make_unique<TDBQuery>();
  q->Connection = &c;
  return q;
}

// Runs one statement, opened (rows) or executed, without a retry.
inline void RunSQL(TDBQuery& q, const std::string& sql, bool open = false) {
  q.SQL().Clear();
  q.SQL().Add(sql);
  q.ExecSQL(open, false, false, false);
}

// Routes LogDebug into a list and sets the debug level for the lifetime of
// the object (one at a time).
class TDebugLogCapture {
public:
  explicit TDebugLogCapture(int32_t level) {
    Current() = this;
    DebugLogLevel = level;
    DebugLogCallback = [](const char* text) {
      Current()->Lines.emplace_back(text);
      return true;
    };
  }
  ~TDebugLogCapture() {
    DebugLogCallback = nullptr;
    DebugLogLevel = 0;
    Current() = nullptr;
  }
  TDebugLogCapture(const TDebugLogCapture&) = delete;
  TDebugLogCapture& operator=(const TDebugLogCapture&) = delete;

  // The number of lines that contain part.
  size_t Count(const std::string& part) const {
    size_t n = 0;
    for (const std::string& line : Lines) n += line.find(part) != std::string::npos;
    return n;
  }
  std::string All() const {
    std::string out;
    for (const std::string& line : Lines) out += line + "\n";
    return out;
  }

  std::vector<std::string> Lines;

private:
  static TDebugLogCapture*& Current() {
    static TDebugLogCapture* current = nullptr;
    return current;
  }
};

}  // namespace gs::test
