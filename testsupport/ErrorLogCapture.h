// Routes LogError into a list for the lifetime of the object (one at a time).
#pragma once

#include <string>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"

namespace gs::test {

class TErrorLogCapture {
public:
  TErrorLogCapture() {
    Current() = this;
    ErrorLogCallback = [](const char* text) {
      Current()->Lines.emplace_back(text);
      return true;
    };
  }
  ~TErrorLogCapture() {
    ErrorLogCallback = nullptr;
    Current() = nullptr;
  }
  TErrorLogCapture(const TErrorLogCapture&) = delete;
  TErrorLogCapture& operator=(const TErrorLogCapture&) = delete;

  std::vector<std::string> Lines;

private:
  static TErrorLogCapture*& Current() {
    static TErrorLogCapture* current = nullptr;
    return current;
  }
};

}  // namespace gs::test
