// The framework's door to regular expressions: 8-bit patterns and subjects,
// the framework's own option bits, PCRE2 underneath.
#pragma once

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
std::string RegExReplace(const std::string& pattern, const std::string& subject,
                         const std::string& replacement, uint32_t options,
                         bool clearIfNoMatch, bool allReferences);

void InitializeRegEx();
void FinalizeRegEx();

}  // namespace gs
