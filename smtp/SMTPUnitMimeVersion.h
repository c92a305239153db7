// Part of unit SMTPUnit; include SMTPUnit.h.
// Finds the "MIME-Version:" header while a message file is read in blocks:
// in detect mode it reports a header whose value is not " 1.0", in replace
// mode it rewrites a short value to " 1.0" inside the block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gs {

inline constexpr const char* kMimeVersionHeaderName = "MIME-VERSION:";
inline constexpr const char* kMimeVersionValue = " 1.0";
// A value longer than this is not replaced.
inline constexpr size_t kMimeVersionLongestValue = 11;

// Matches one header line, character by character (ASCII case ignored),
// from its start: the name exactly, or "X-" and the name; then, when a value
// is part of the pattern, the value, whose mismatching characters are passed
// over and noted.
class TMimeVersionHeaderDetection {
public:
  TMimeVersionHeaderDetection() : TMimeVersionHeaderDetection(kMimeVersionHeaderName, std::string()) {}
  TMimeVersionHeaderDetection(const std::string& Header, const std::string& Value);

  // True when Input completed the whole pattern.
  bool Match(char Input);
  // The name matched and the value did not (yet).
  bool ValueIncomplete() const;
  bool IncorrectValueDetected() const { return FIncorrectValueDetected; }
  // A new line starts.
  void Reset();

private:
  std::string FHeader;
  int32_t FHeaderLength = 0;
  std::string FValue;
  int32_t FValueLength = 0;
  bool FIncorrectValueDetected = false;
  bool FDetectValue = false;
  std::string FPattern;
  int32_t FPatternLength = 0;
  int32_t FPatternPosition = 0;
  // Characters seen on the line, and whether it can no longer match.
  int32_t FLineCharacters = 0;
  int32_t FPrefixMatched = 0;
  bool FRefused = false;
};

class TMimeVersionHeaderParser {
public:
  explicit TMimeVersionHeaderParser(bool Replace);
  TMimeVersionHeaderParser(const TMimeVersionHeaderParser&) = delete;
  TMimeVersionHeaderParser& operator=(const TMimeVersionHeaderParser&) = delete;

  // Processes the first DataLength bytes of Buffer, the next block of the
  // message. Replace mode may rewrite them, growing Buffer and DataLength.
  void Add(std::vector<char>& Buffer, int32_t& DataLength);
  // Detect mode over bytes that are not changed.
  void Add(const char* Data, int32_t DataLength);

  bool IncorrectVersionDetected() const { return FIncorrectVersionDetected; }
  // The empty line after the headers has been seen: nothing more to do.
  bool HeadersDone() const { return !FInsideHeaders; }

private:
  void Process(char* Data, int32_t& DataLength, std::vector<char>* Buffer);
  void ResetLine();
  // Rewrites the value that ends at the carriage return at index Cr;
  // returns the index the carriage return moved to.
  int32_t ReplaceValue(std::vector<char>& Buffer, int32_t& DataLength, int32_t Cr);

  bool FCR = false;
  TMimeVersionHeaderDetection FMimeVersionHeaderDetection;
  bool FMimeVersionDetected = false;
  std::string FReminder;
  bool FInsideHeaders = true;
  bool FIncorrectVersionDetected = false;
  int32_t FMimeHeaderPosition = 0;
  bool FReplace = false;
  // The current line started in an earlier block or is past its value:
  // the rest of it is not looked at.
  bool FSkipLine = false;
  bool FAtLineStart = true;
};

}  // namespace gs
