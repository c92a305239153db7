// Routes log lines into a list for the lifetime of the object (one capture
// of each kind at a time).
#pragma once

#include <mutex>
#include <string>
#include <utility>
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

  // A copy of the lines so far: the hooks run on whatever thread logs, so
  // the list is only read and written under its lock.
  std::vector<std::string> Lines() const {
    std::lock_guard guard(Lock());
    return FLines;
  }
  void Clear() {
    std::lock_guard guard(Lock());
    FLines.clear();
  }

protected:
  void Add(std::string line) {
    std::lock_guard guard(Lock());
    FLines.push_back(std::move(line));
  }
  static TCapture*& Current() {
    static TCapture* current = nullptr;
    return current;
  }

private:
  // One lock for every capture of the kind, never one on the stack: a test's
  // capture lies where a later test keeps locks of its own, and the thread
  // sanitizer, told of no mutex's end, would join the two into one.
  static std::mutex& Lock() {
    static constinit std::mutex lock;
    return lock;
  }
  std::vector<std::string> FLines;
};

// LogError.
class TErrorLogCapture : public TLineCaptureBase<TErrorLogCapture> {
public:
  // The hook set before (the runtime's log writer, where it runs) comes back.
  TErrorLogCapture() : FPrevious(ErrorLogCallback) {
    ErrorLogCallback = [](const char* text) {
      Current()->Add(text);
      return true;
    };
  }
  ~TErrorLogCapture() { ErrorLogCallback = FPrevious; }

private:
  TLogCallback FPrevious;
};

// The lower units' WriteLogLine hook (which the runtime points at the central
// log writer), as "source: message".
class TLogLineHookCapture : public TLineCaptureBase<TLogLineHookCapture> {
public:
  TLogLineHookCapture() : FPrevious(RuntimeHooks().WriteLogLine) {
    RuntimeHooks().WriteLogLine = [](uint32_t, uint32_t, const std::string& source, const std::string& msg, uint32_t,
                                     uint32_t) { Current()->Add(source + ": " + msg); };
  }
  ~TLogLineHookCapture() { RuntimeHooks().WriteLogLine = FPrevious; }

private:
  decltype(TRuntimeHooks::WriteLogLine) FPrevious;
};

}  // namespace gs::test
