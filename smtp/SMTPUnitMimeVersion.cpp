#include "smtp/SMTPUnitMimeVersion.h"

#include <cstring>

namespace gs {

namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr char kExtensionPrefix[] = "X-";
constexpr int32_t kExtensionPrefixLength = 2;
constexpr int32_t kValueLength = 4;

}  // namespace

TMimeVersionHeaderDetection::TMimeVersionHeaderDetection(const std::string& Header, const std::string& Value)
    : FHeader(Header), FPattern(Header) {
  if (!Value.empty()) {
    FDetectValue = true;
    FValue = Value;
    FPattern += Value;
  }
  FHeaderLength = static_cast<int32_t>(FHeader.size());
  FValueLength = static_cast<int32_t>(FValue.size());
  FPatternLength = static_cast<int32_t>(FPattern.size());
}

bool TMimeVersionHeaderDetection::Match(char Input) {
  if (FRefused) return false;
  const int32_t seen = FLineCharacters++;
  if (FPatternPosition == 0 && FPatternLength > 0) {
    // The name stands at the start of the line, or after a whole "X-"; any
    // other header is not this one.
    const bool canStart = seen == 0 || (seen == kExtensionPrefixLength && FPrefixMatched == kExtensionPrefixLength);
    if (canStart && Upper(FPattern[0]) == Upper(Input)) {
      FPatternPosition = 1;
      return FPatternPosition == FPatternLength;
    }
    if (seen < kExtensionPrefixLength && FPrefixMatched == seen && Upper(Input) == kExtensionPrefix[seen]) {
      ++FPrefixMatched;
      return false;
    }
    FRefused = true;
    FIncorrectValueDetected = false;
    return false;
  }
  // Past the end the pattern character is the terminating NUL.
  const char expected = FPatternPosition < FPatternLength ? FPattern[FPatternPosition] : '\0';
  if (Upper(expected) == Upper(Input)) {
    ++FPatternPosition;
    return FPatternPosition == FPatternLength;
  }
  if (FPatternPosition < FHeaderLength) {
    FRefused = true;
    FIncorrectValueDetected = false;
    return false;
  }
  // Inside the value: the character is passed over and the value noted as
  // incorrect.
  FIncorrectValueDetected = true;
  return false;
}

bool TMimeVersionHeaderDetection::ValueIncomplete() const {
  return FDetectValue && FPatternPosition >= FHeaderLength && FPatternPosition < FPatternLength;
}

void TMimeVersionHeaderDetection::Reset() {
  FPatternPosition = 0;
  FLineCharacters = 0;
  FPrefixMatched = 0;
  FRefused = false;
}

TMimeVersionHeaderParser::TMimeVersionHeaderParser(bool Replace)
    : FMimeVersionHeaderDetection(kMimeVersionHeaderName, Replace ? std::string() : std::string(kMimeVersionValue)),
      FReplace(Replace) {}

void TMimeVersionHeaderParser::ResetLine() {
  FMimeVersionHeaderDetection.Reset();
  FReminder.clear();
  FMimeHeaderPosition = 0;
  FMimeVersionDetected = false;
}

void TMimeVersionHeaderParser::Add(std::vector<char>& Buffer, int32_t& DataLength) {
  Process(Buffer.data(), DataLength, FReplace ? &Buffer : nullptr);
}

void TMimeVersionHeaderParser::Add(const char* Data, int32_t DataLength) {
  if (FReplace) return;
  // Detect mode writes nothing.
  Process(const_cast<char*>(Data), DataLength, nullptr);
}

void TMimeVersionHeaderParser::Process(char* Data, int32_t& DataLength, std::vector<char>* Buffer) {
  if (!FInsideHeaders) return;
  for (int32_t i = 0; i < DataLength; ++i) {
    const char c = Data[i];
    if (c == '\n') {
      // A bare LF inside a line: nothing is matched or replaced across it
      // (a value running over it would take the next line with it).
      if (!FAtLineStart) {
        ResetLine();
        FSkipLine = true;
      }
      continue;
    }
    if (c == '\r') {
      if (FCR) {
        FInsideHeaders = false;
        break;
      }
      FCR = true;
      if (FReplace) {
        if (FMimeVersionDetected && Buffer) {
          i = ReplaceValue(*Buffer, DataLength, i);
          Data = Buffer->data();
        }
      } else if (!FIncorrectVersionDetected) {
        FIncorrectVersionDetected =
            FMimeVersionHeaderDetection.IncorrectValueDetected() || FMimeVersionHeaderDetection.ValueIncomplete();
      }
      ResetLine();
      FSkipLine = false;
      FAtLineStart = true;
      continue;
    }
    FCR = false;
    FAtLineStart = false;
    if (FSkipLine) continue;
    if (!FReplace) {
      FMimeVersionHeaderDetection.Match(c);
    } else if (FMimeVersionDetected) {
      if (FReminder.size() >= kMimeVersionLongestValue) {
        // Too long a value (a comment, say): left as it is.
        ResetLine();
        FSkipLine = true;
      } else {
        FReminder += c;
      }
    } else if (FMimeVersionHeaderDetection.Match(c)) {
      FMimeHeaderPosition = i;
      FMimeVersionDetected = true;
    }
  }
  ResetLine();
  // A line that goes on in the next block is not recognised there.
  FSkipLine = !FAtLineStart;
}

int32_t TMimeVersionHeaderParser::ReplaceValue(std::vector<char>& Buffer, int32_t& DataLength, int32_t Cr) {
  const int32_t p = FMimeHeaderPosition;
  // The old value: everything between the colon and the carriage return.
  const int32_t a = Cr - p - 1;
  const int32_t n = DataLength;
  if (n - p <= kValueLength) return Cr;
  const int32_t length = n - a + kValueLength;
  if (length > static_cast<int32_t>(Buffer.size())) Buffer.resize(length);
  std::memmove(Buffer.data() + p + 1 + kValueLength, Buffer.data() + p + 1 + a, n - (p + 1 + a));
  std::memcpy(Buffer.data() + p + 1, kMimeVersionValue, kValueLength);
  DataLength = length;
  return p + 1 + kValueLength;
}

}  // namespace gs
