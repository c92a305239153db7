// The framework's door to regular expressions: 8-bit patterns and subjects,
// the framework's own option bits, PCRE2 underneath.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gs {

// Opaque compiled pattern; null means the pattern did not compile.
using TRegExHandle = void*;

// Option bits (anything else is accepted and ignored).
constexpr uint32_t REGEX_CASELESS = 0x1;
constexpr uint32_t REGEX_MULTILINE = 0x4;
constexpr uint32_t REGEX_DOTALL = 0x8;
// "$" matches only at the very end, not before a final line feed.
constexpr uint32_t REGEX_DOLLAR_ENDONLY = 0x20;
constexpr uint32_t REGEX_EXTENDED = 0x200;

TRegExHandle RegExCompile(const char* pattern, uint32_t options);
void RegExFree(TRegExHandle regex);

// Match codes: n > 0 a match with n capture pairs set (1 when no vector or the
// vector was too small), 0 no match, negative an execution error.
int32_t RegExExec(TRegExHandle regex, const char* subject);
int32_t RegExExecAt(TRegExHandle regex, const char* subject, int32_t startOffset,
                    int32_t* vector, int32_t vectorSize);

// RegExMatch and RegExReplace match the whole subject, zero bytes included;
// RegExExec and RegExExecAt stop at the first zero byte.
bool RegExMatch(const std::string& pattern, const std::string& subject, uint32_t options);
// RegExMatch with a bound on the matcher's work (PCRE2's match limit; 0
// keeps the library's own): 1 a match, 0 none, kRegExLimitReached when the
// bound stopped the search, another negative value for a pattern that does
// not compile or another error.
constexpr int32_t kRegExLimitReached = -47;
int32_t RegExSearchLimited(const std::string& pattern, const std::string& subject, uint32_t options,
                           uint32_t matchLimit);
std::string RegExReplace(const std::string& pattern, const std::string& subject,
                         const std::string& replacement, uint32_t options,
                         bool clearIfNoMatch, bool allReferences);

// A pattern compiled once (and JIT-compiled where the machine allows it) and
// then matched from any number of threads at once: the compiled pattern is
// never written after construction and each thread matches with match data
// of its own, so no lock is taken on the match path.
class TCompiledRegEx {
public:
  TCompiledRegEx(const char* pattern, uint32_t options);
  ~TCompiledRegEx();
  TCompiledRegEx(const TCompiledRegEx&) = delete;
  TCompiledRegEx& operator=(const TCompiledRegEx&) = delete;

  bool Compiled() const { return FCode != nullptr; }
  // True when the pattern matches somewhere in the length bytes at subject
  // (zero bytes included), as RegExMatch answers for the same pattern.
  bool Matches(const char* subject, size_t length) const;
  // Matches with a bound on the matcher's work (0: the library's own): 1 a
  // match, 0 none, kRegExLimitReached, or another negative value for a
  // pattern that did not compile or another error.
  int32_t Search(const char* subject, size_t length, uint32_t matchLimit) const;

private:
  TRegExHandle FCode = nullptr;
  bool FJit = false;
};

void InitializeRegEx();
void FinalizeRegEx();

}  // namespace gs
