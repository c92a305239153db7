// Routes log lines into a list for the lifetime of the object (one capture
// of each kind at a time).
#pragma once

#include <string>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/RuntimeHooks.h"

namespace gs::test {

// The hooks are plain functions: they reach the capture through Current().
template <typename TCapture>
class TLineCaptureBase {
public:
  TLineCaptureBase() { Current() = static_cast<TCapture*>(this); }
  ~TLineCaptureBase() { Current() = nullptr; }
  TLineCaptureBase(const TLineCaptureBase&) = delete;
  TLineCaptureBase& operator=(const TLineCaptureBase&) = delete;

  std::vector<std::string> Lines;

protected:
  static TCapture*& Current() {
    static TCapture* current = nullptr;
    return current;
  }
};

// LogError.
class TErrorLogCapture : public TLineCaptureBase<TErrorLogCapture> {
public:
  TErrorLogCapture() {
    ErrorLogCallback = [](const char* text) {
      Current()->Lines.emplace_back(text);
      return true;
    };
  }
  ~TErrorLogCapture() { ErrorLogCallback = nullptr; }
};

// The lower units' WriteLogLine hook (which the runtime points at the central
// log writer), as "source: message".
class TLogLineHookCapture : public TLineCaptureBase<TLogLineHookCapture> {
public:
  TLogLineHookCapture() : FPrevious(RuntimeHooks().WriteLogLine) {
    RuntimeHooks().WriteLogLine = [](uint32_t, uint32_t, const std::string& source, const std::string& msg, uint32_t,
                                     uint32_t) { Current()->Lines.push_back(source + ": " + msg); };
  }
  ~TLogLineHookCapture() { RuntimeHooks().WriteLogLine = FPrevious; }

private:
  decltype(TRuntimeHooks::WriteLogLine) FPrevious;
};

}  // namespace gs::test
