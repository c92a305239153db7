#include "Components/Lib/RegEx.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

namespace gs {

namespace {

uint32_t TranslateOptions(uint32_t options) {
  uint32_t result = 0;
  if (options & REGEX_CASELESS) result |= PCRE2_CASELESS;
  if (options & REGEX_MULTILINE) result |= PCRE2_MULTILINE;
  if (options & REGEX_DOTALL) result |= PCRE2_DOTALL;
  if (options & REGEX_EXTENDED) result |= PCRE2_EXTENDED;
  if (options & REGEX_DOLLAR_ENDONLY) result |= PCRE2_DOLLAR_ENDONLY;
  return result;
}

// PCRE2 answers 0 when the match data was too small: still a match. Its
// no-match answer (-1) becomes 0 and every other error moves up by one.
int32_t ToMatchCode(int rc) {
  if (rc == 0) return 1;
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  if (rc < 0) return rc + 1;
  return rc;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

struct CodeDeleter {
  void operator()(void* code) const { RegExFree(code); }
};
using CodePtr = std::unique_ptr<void, CodeDeleter>;

}  // namespace

TRegExHandle RegExCompile(const char* pattern, uint32_t options) {
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern ? pattern : ""), PCRE2_ZERO_TERMINATED,
                       TranslateOptions(options), &errorCode, &errorOffset, nullptr);
}

void RegExFree(TRegExHandle regex) {
  if (regex) pcre2_code_free(static_cast<pcre2_code*>(regex));
}

int32_t RegExExec(TRegExHandle regex, const char* subject) {
  return RegExExecAt(regex, subject, 0, nullptr, 0);
}

namespace {

int32_t ExecOver(TRegExHandle regex, const char* text, size_t length, int32_t startOffset, int32_t* vector,
                 int32_t vectorSize) {
  if (!regex) return PCRE2_ERROR_NULL + 1;
  // A vector of N integers offers N/3 capture pairs, as the callers size it.
  const uint32_t pairs = (vector && vectorSize > 0) ? static_cast<uint32_t>(vectorSize / 3) : 0;
  MatchDataPtr matchData(pcre2_match_data_create(pairs > 0 ? pairs : 1, nullptr));
  if (!matchData) return PCRE2_ERROR_NOMEMORY + 1;
  if (startOffset < 0 || static_cast<PCRE2_SIZE>(startOffset) > length) return PCRE2_ERROR_BADOFFSET + 1;
  const int rc = pcre2_match(static_cast<pcre2_code*>(regex), reinterpret_cast<PCRE2_SPTR>(text), length,
                             static_cast<PCRE2_SIZE>(startOffset), 0, matchData.get(), nullptr);
  if (pairs == 0) return rc >= 0 ? 1 : ToMatchCode(rc);
  if (rc >= 0) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(matchData.get());
    const uint32_t set = rc == 0 ? pairs : static_cast<uint32_t>(rc);
    for (uint32_t i = 0; i < pairs; ++i) {
      const bool used = i < set && ovector[2 * i] != PCRE2_UNSET;
      vector[2 * i] = used ? static_cast<int32_t>(ovector[2 * i]) : -1;
      vector[2 * i + 1] = used ? static_cast<int32_t>(ovector[2 * i + 1]) : -1;
    }
  }
  return ToMatchCode(rc);
}

}  // namespace

int32_t RegExExecAt(TRegExHandle regex, const char* subject, int32_t startOffset, int32_t* vector,
                    int32_t vectorSize) {
  const char* text = subject ? subject : "";
  return ExecOver(regex, text, std::char_traits<char>::length(text), startOffset, vector, vectorSize);
}

// The whole string: a zero byte must not end the subject early, or a
// validator would pass the bytes after it unseen.
bool RegExMatch(const std::string& pattern, const std::string& subject, uint32_t options) {
  CodePtr code(RegExCompile(pattern.c_str(), options));
  if (!code) return false;
  return ExecOver(code.get(), subject.data(), subject.size(), 0, nullptr, 0) >= 1;
}

int32_t RegExSearchLimited(const std::string& pattern, const std::string& subject, uint32_t options,
                           uint32_t matchLimit) {
  const TCompiledRegEx code(pattern.c_str(), options);
  return code.Search(subject.data(), subject.size(), matchLimit);
}

std::string RegExReplace(const std::string& pattern, const std::string& subject, const std::string& replacement,
                         uint32_t options, bool clearIfNoMatch, bool allReferences) {
  std::string result = subject;
  CodePtr code(RegExCompile(pattern.c_str(), options));
  if (!code) return result;

  constexpr int32_t kVectorSize = 32;
  int32_t vector[kVectorSize];
  const int32_t n = ExecOver(code.get(), subject.data(), subject.size(), 0, vector, kVectorSize);
  if (n <= 0) return clearIfNoMatch ? std::string() : result;

  auto capture = [&](int32_t i) -> std::string {
    if (i >= kVectorSize / 3 || vector[2 * i] < 0) return std::string();
    return subject.substr(static_cast<size_t>(vector[2 * i]), static_cast<size_t>(vector[2 * i + 1] - vector[2 * i]));
  };

  if (replacement.find('$') == std::string::npos) {
    result.replace(static_cast<size_t>(vector[0]), static_cast<size_t>(vector[1] - vector[0]), replacement);
    return result;
  }

  result = replacement;
  for (int32_t i = 0; i <= n; ++i) {
    const std::string reference = "$" + std::to_string(i);
    const std::string text = i < n ? capture(i) : std::string();
    // Searching on after the inserted text ends the repetition even when a
    // capture holds the reference itself.
    size_t from = 0;
    for (;;) {
      const size_t at = result.find(reference, from);
      if (at == std::string::npos) break;
      result.replace(at, reference.size(), text);
      from = at + text.size();
      if (!allReferences) break;
    }
  }
  return result;
}

namespace {

// One match data block a thread, shared by every compiled pattern: a yes/no
// answer needs a single pair, and PCRE2 keeps its interpreter frames in the
// block, so a thread allocates them once.
struct TThreadMatchData {
  pcre2_match_data* Data = pcre2_match_data_create(1, nullptr);
  ~TThreadMatchData() { pcre2_match_data_free(Data); }
};

pcre2_match_data* ThreadMatchData() {
  thread_local TThreadMatchData block;
  return block.Data;
}

// The match context of a bounded search, made once per thread.
struct TThreadMatchContext {
  pcre2_match_context* Context = pcre2_match_context_create(nullptr);
  ~TThreadMatchContext() { pcre2_match_context_free(Context); }
};

pcre2_match_context* ThreadMatchContext(uint32_t matchLimit) {
  thread_local TThreadMatchContext block;
  if (block.Context) {
    pcre2_set_match_limit(block.Context, matchLimit);
    pcre2_set_depth_limit(block.Context, matchLimit);
  }
  return block.Context;
}

}  // namespace

TCompiledRegEx::TCompiledRegEx(const char* pattern, uint32_t options) : FCode(RegExCompile(pattern, options)) {
  if (FCode) FJit = pcre2_jit_compile(static_cast<pcre2_code*>(FCode), PCRE2_JIT_COMPLETE) == 0;
}

TCompiledRegEx::~TCompiledRegEx() { RegExFree(FCode); }

bool TCompiledRegEx::Matches(const char* subject, size_t length) const {
  if (!FCode) return false;
  pcre2_match_data* matchData = ThreadMatchData();
  if (!matchData) return false;
  const auto* code = static_cast<const pcre2_code*>(FCode);
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject ? subject : "");
  // The JIT's own entry skips the checks pcre2_match makes for options a
  // compiled pattern cannot have. Its machine stack is small: a subject it
  // cannot finish is matched again by the interpreter, whose frames live on
  // the heap, so the answer is the one an uncompiled pattern gives.
  int rc = FJit ? pcre2_jit_match(code, text, length, 0, 0, matchData, nullptr) : PCRE2_ERROR_JIT_BADOPTION;
  if (rc < PCRE2_ERROR_NOMATCH) rc = pcre2_match(code, text, length, 0, PCRE2_NO_JIT, matchData, nullptr);
  return rc >= 0;
}

int32_t TCompiledRegEx::Search(const char* subject, size_t length, uint32_t matchLimit) const {
  if (!FCode) return -2;
  pcre2_match_data* matchData = ThreadMatchData();
  pcre2_match_context* context = matchLimit > 0 ? ThreadMatchContext(matchLimit) : nullptr;
  if (!matchData || (matchLimit > 0 && !context)) return -1;
  const auto* code = static_cast<const pcre2_code*>(FCode);
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject ? subject : "");
  int rc = FJit ? pcre2_jit_match(code, text, length, 0, 0, matchData, context) : PCRE2_ERROR_JIT_BADOPTION;
  // As in Matches: what the JIT cannot finish goes to the interpreter, but a
  // limit the JIT reached stands.
  if (rc < PCRE2_ERROR_NOMATCH && rc != PCRE2_ERROR_MATCHLIMIT)
    rc = pcre2_match(code, text, length, 0, PCRE2_NO_JIT, matchData, context);
  if (rc >= 0) return 1;
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT) return kRegExLimitReached;
  return -1;
}

void InitializeRegEx() {}
void FinalizeRegEx() {}

}  // namespace gs
