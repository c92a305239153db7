// Mail templates from outside bytes: the tokens cut from the text join back
// to it, literal runs hold no "{" and brace tokens no "}" before their end;
// the parsed tree fills from a variable tree (nested lists and maps) with
// every untrusted value escaped: it gives the same text as the same tree
// holding the escaped values as trusted ones.
#include <cstdint>
#include <string>

#include "config/MailTemplateLanguage.h"
#include "fuzz/FuzzCheck.h"

namespace {

using namespace gs;

std::unique_ptr<TVarMap> Vars(int depth, bool preEscaped) {
  auto map = std::make_unique<TVarMap>();
  for (const char* name : {"a", "Name", "x:y", "*"}) {
    if (preEscaped) map->AddString(name, "&lt;&amp;&quot;&#39;&gt;", true);
    else map->AddString(name, "<&\"'>");
  }
  map->AddString("trusted", "T", true);
  map->AddString("empty", "");
  if (depth < 3) {
    TVarList* list = map->AddList("list");
    for (int i = 0; i < 3; ++i) list->Add(Vars(depth + 1, preEscaped));
    map->Add("map", Vars(depth + 1, preEscaped));
  }
  return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string_view rest = text;
  std::string joined;
  for (std::string_view token; !(token = TTemplateParser::NextToken(rest)).empty();) {
    if (token.front() == '{') {
      const size_t close = token.find('}');
      FUZZ_CHECK(close == std::string_view::npos ? rest.empty() : close == token.size() - 1);
    } else {
      FUZZ_CHECK(token.find('{') == std::string_view::npos);
    }
    joined += token;
  }
  FUZZ_CHECK(joined == text);

  static const std::unique_ptr<TVarMap> raw = Vars(0, false);
  static const std::unique_ptr<TVarMap> escaped = Vars(0, true);
  TMultiElement root;
  TTemplateParser::Parse(root, text);
  FUZZ_CHECK(root.Materiaze(raw.get(), nullptr, true) == root.Materiaze(escaped.get(), nullptr, false));
  return 0;
}
