#include "Components/Lib/iconvunit.h"

#include <cerrno>
#include <string_view>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/MiscUnit.h"
#include "Components/Lib/StringUnit.h"

namespace gs {

namespace {

TCSBoolean* gInitFailureLogged = nullptr;
TCSAnsiString* gLastFailedPair = nullptr;

struct TAlias {
  std::string_view Name;
  std::string_view Becomes;
};

constexpr TAlias kAliases[] = {
    {"gb2312", "gbk"},       {"gb18030", "gbk"},      {"x-gbk", "gbk"},
    {"unicode", "ucs-2le"},  {"ks_c_5601-1987", "euc-kr"}, {"8859-1", "iso-8859-1"},
    {"iso-8859-8-i", "iso-8859-8"}, {"big5", "big5-hkscs"},
};

// The charset part of a lower-cased name through the alias table, in place.
// Conversions run often: the lengths sort out most names without a compare.
void ApplyAlias(std::string& name, size_t partLength) {
  const std::string_view part(name.data(), partLength);
  for (const TAlias& a : kAliases)
    if (a.Name.size() == partLength && a.Name[0] == part[0] && part == a.Name) {
      name.replace(0, partLength, a.Becomes);
      return;
    }
}

bool HasIgnoreSuffix(const std::string& charset) { return charset.find("//ignore") != std::string::npos; }

}  // namespace

bool LoadIconv() {
  if (LoadCharsetLibrary()) return true;
  LogError(kIconvCannotLoadText);
  return false;
}

void UnloadIconv() { UnloadCharsetLibrary(); }

void NormalizeCharset(std::string& Charset) {
  // One pass: lower-case, and note where the charset part ends.
  const size_t n = Charset.size();
  size_t part = n;
  for (size_t i = 0; i < n; ++i) {
    const char c = Charset[i];
    if (c >= 'A' && c <= 'Z') Charset[i] = static_cast<char>(c + ('a' - 'A'));
    else if (c == '/' && part == n) part = i;
  }
  ApplyAlias(Charset, part);
}

std::string IconvConvert(std::string FromCharset, std::string ToCharset, const std::string& Data) {
  if (!LoadIconv()) {
    if (gInitFailureLogged && gInitFailureLogged->TestSet()) LogError(kIconvNotInitializedText);
    return Data;
  }
  NormalizeCharset(FromCharset);
  NormalizeCharset(ToCharset);
  // UTF-32 input gets a zero character; other input is read in place.
  const bool utf32 = FromCharset == "utf-32";
  std::string padded;
  if (utf32) padded = Data + std::string(4, '\0');
  const std::string& input = utf32 ? padded : Data;

  TCharsetConversion conversion(ToCharset, FromCharset);
  if (!conversion.Ok()) {
    if (gLastFailedPair && gLastFailedPair->TestSet(FromCharset + "/" + ToCharset))
      LogErrorFmt(kIconvCannotInitConversionText, {FromCharset, ToCharset});
    return input;
  }

  std::string output(input.size() * 5, '\0');
  char* in = const_cast<char*>(input.data());  // iconv does not write through it
  size_t inLeft = input.size();
  char* out = output.data();
  size_t outLeft = output.size();
  bool ok = conversion.Convert(&in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1);
  if (!ok && HasIgnoreSuffix(ToCharset)) {
    // glibc skips what "//ignore" lets it skip but still reports EILSEQ; the
    // conversion is good when it went on to the end of the input. A text cut
    // inside a multibyte character (EINVAL) converts up to the cut.
    for (;;) {
      if (inLeft == 0 || errno == EINVAL) {
        ok = true;
        break;
      }
      if (errno != EILSEQ) break;
      const size_t before = inLeft;
      ok = conversion.Convert(&in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1);
      if (ok || inLeft == before) break;  // done, or stuck at a sequence it cannot skip
    }
  }
  if (!ok) return Data;
  output.resize(output.size() - outLeft);
  return output;
}

void InitializeIconvUnit() {
  gInitFailureLogged = new TCSBoolean();
  gLastFailedPair = new TCSAnsiString();
}

void FinalizeIconvUnit() {
  delete gLastFailedPair;
  gLastFailedPair = nullptr;
  delete gInitFailureLogged;
  gInitFailureLogged = nullptr;
  UnloadIconv();
}

}  // namespace gs
