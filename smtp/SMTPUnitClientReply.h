// Part of unit SMTPUnit; include SMTPUnit.h.
// Assembling one SMTP reply from what a server sends, for the client
// session of recipient verification: continuation lines ("250-...") are
// kept in the raw text only; the reply ends with its last line (code, then
// a space or nothing), however the bytes arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gs {

// A reply longer than this is refused rather than buffered without end.
inline constexpr size_t kSMTPReplyMax = 65536;

class TSMTPReplyReader {
public:
  enum TState { rsMore, rsDone, rsTooLong };
  // Takes the next bytes; rsDone once the last line arrived (later bytes
  // are not taken).
  TState Feed(const char* Data, size_t Size);
  TState State() const { return FState; }
  // Every line received, CR LF ended.
  const std::string& Raw() const { return FRaw; }
  // The last line with its CR LF ("" before it arrived).
  const std::string& Working() const { return FWorking; }
  // The first digit of the last line's code, 0 when it is not a number.
  int32_t ReplyClass() const;
  void Reset() { *this = TSMTPReplyReader(); }

private:
  std::string FRaw;
  std::string FWorking;
  size_t FLineStart = 0;
  TState FState = rsMore;
};

}  // namespace gs
