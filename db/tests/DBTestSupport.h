// Helpers of the database tests: debug-log capture at a chosen level.
#pragma once

#include <string>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"

namespace gs::test {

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
