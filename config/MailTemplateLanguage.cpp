/*
 * Parses template text into a tree of elements and fills that tree from a map of variables.
 * NextToken cuts the text at braces, ParseLevel turns the tokens into elements and calls itself
 * for blocks, and MaterializeTo later walks the result, looking up each named element's variable
 * and appending to one output string. Parsing lower-cases element names and the map lower-cases
 * its keys, which is what makes lookups ignore ASCII case. Filling is const and keeps its state in
 * the context and the output string.
 */
#include "config/MailTemplateLanguage.h"

#include "Components/Lib/StringUnitTrim.h"

namespace gs {

namespace {

// Bytes outside ASCII fail this test whatever the locale, so a tag with an accented letter in its
// name stays literal text.
bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string Lower(std::string_view s) { return LowerCaseAscii(std::string(s)); }

// "{" + prefix + name + "}" where every byte of name passes allowed.
template <class Allowed>
bool MatchTag(std::string_view token, std::string_view prefix, Allowed allowed, std::string& name) {
  // The 3 stands for two braces and at least one byte of name: "{}" and "{optional }" are both too
  // short and so are no tags.
  if (token.size() < prefix.size() + 3 || token.front() != '{' || token.back() != '}') return false;
  if (token.substr(1, prefix.size()) != prefix) return false;
  // For "{optional Name}", 15 bytes with a prefix of 9, the name starts at 10 and has 15 - 9 - 2 =
  // 4 bytes.
  const std::string_view inner = token.substr(1 + prefix.size(), token.size() - prefix.size() - 2);
  for (char c : inner)
    if (!allowed(c)) return false;
  name.assign(inner);
  return true;
}

}  // namespace

// Copies the stretches between special characters whole. run marks the first byte not yet written:
// for "a<b" the loop writes "a" and "&lt;" and sets run to 2, and the last append adds "b".
void AppendHTMLEscaped(std::string& out, std::string_view text) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&#39;"; break;
      // Goes on with the for loop, leaving run alone so that the pending stretch grows.
      default: continue;
    }
    out.append(text.data() + run, i - run);
    out += entity;
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

// ---- variables ---------------------------------------------------------------------

TVarItem* TVarList::Add(std::unique_ptr<TVarItem> item) {
  // The returned pointer stays good while the list grows, since the vector moves only the owning
  // pointers and not the items.
  List.push_back(std::move(item));
  return List.back().get();
}

TVarItem* TVarMap::Add(const std::string& name, std::unique_ptr<TVarItem> item) {
  // Assigning to the slot frees an earlier item of the same name, so pointers handed out for that
  // item must no longer be used.
  auto& slot = Map[LowerCaseAscii(name)];
  slot = std::move(item);
  return slot.get();
}

TVarString* TVarMap::AddString(const std::string& name, std::string value, bool trusted) {
  return static_cast<TVarString*>(Add(name, std::make_unique<TVarString>(std::move(value), trusted)));
}

TVarList* TVarMap::AddList(const std::string& name) {
  return static_cast<TVarList*>(Add(name, std::make_unique<TVarList>()));
}

TVarItem* TVarMap::Get(std::string_view name) const { return GetLower(Lower(name)); }

// The map's transparent hash and comparison let it search by string_view without building a
// string. A name with capitals finds nothing here; Get lowers it first.
TVarItem* TVarMap::GetLower(std::string_view lowerName) const {
  const auto it = Map.find(lowerName);
  return it == Map.end() ? nullptr : it->second.get();
}

// ---- elements ----------------------------------------------------------------------

TElement::TElement(std::string AVarName, bool AGate)
    : VarName(std::move(AVarName)), LowerName(Lower(VarName)), Gate(AGate) {}

void TTextElement::Materialize(const TVarItem* VarItem, const TMaterializeContext& Ctx, std::string& out) const {
  // A list or map under this name counts as no value, so it prints nothing by itself.
  const TVarString* value =
      VarItem && VarItem->Kind() == TVarKind::String ? static_cast<const TVarString*>(VarItem) : nullptr;
  const bool escape = Ctx.EscapeHTML && !(value && value->Trusted);
  // The processor is called even without a value, with an empty string, and may supply text of its
  // own. Escaping comes after it, so markup it adds to an untrusted value is escaped as well.
  if (Ctx.Preproc) {
    const std::string done = Ctx.Preproc->DoIt(value ? value->Val : std::string());
    if (escape) AppendHTMLEscaped(out, done);
    else out += done;
  } else if (value) {
    if (escape) AppendHTMLEscaped(out, value->Val);
    else out += value->Val;
  }
}

void TStaticElement::Materialize(const TVarItem*, const TMaterializeContext& Ctx, std::string& out) const {
  // Literal text is the template's own markup, so it is not escaped even when EscapeHTML is set.
  if (Ctx.Preproc) out += Ctx.Preproc->DoIt(TextData);
  else out += TextData;
}

void TOptionalElement::Materialize(const TVarItem* VarItem, const TMaterializeContext& Ctx, std::string& out) const {
  // Receives the surrounding map rather than its own variable, because MaterializeTo handles gated
  // elements that way.
  if (VarItem && VarItem->Kind() == TVarKind::Map)
    MultiElement.MaterializeTo(static_cast<const TVarMap*>(VarItem), Ctx, out);
}

void TDynamicElement::Materialize(const TVarItem* VarItem, const TMaterializeContext& Ctx, std::string& out) const {
  if (!VarItem || VarItem->Kind() != TVarKind::List) return;
  for (const auto& item : static_cast<const TVarList*>(VarItem)->List)
    if (item && item->Kind() == TVarKind::Map) MultiElement.MaterializeTo(static_cast<const TVarMap*>(item.get()), Ctx, out);
}

TMultiElement::TMultiElement() = default;
TMultiElement::~TMultiElement() = default;

void TMultiElement::MaterializeTo(const TVarMap* VarMap, const TMaterializeContext& Ctx, std::string& out) const {
  for (const auto& element : Elements) {
    // Static elements have an empty LowerName, so they skip the lookup and get null.
    const TVarItem* var =
        VarMap && !element->LowerName.empty() ? VarMap->GetLower(element->LowerName) : nullptr;
    // An empty string or empty list hides the block, while a map variable shows it, since a map
    // never reports itself empty.
    if (element->Gate) {
      // The variable only decides whether the block shows.
      if (var && !var->IsEmpty()) element->Materialize(VarMap, Ctx, out);
    } else {
      element->Materialize(var, Ctx, out);
    }
  }
}

std::string TMultiElement::Materiaze(const TVarMap* VarMap, TStringProcessor* Preproc, bool EscapeHTML) const {
  std::string out;
  MaterializeTo(VarMap, TMaterializeContext{Preproc, EscapeHTML}, out);
  return out;
}

// ---- parsing -------------------------------------------------------------------------

std::string_view TTemplateParser::NextToken(std::string_view& Data) {
  if (Data.empty()) return {};
  size_t end;
  // "Hi {Name}!" comes out as "Hi ", "{Name}" and "!". The end is at least 1 in both branches, so
  // an empty token can only mean that the text is used up, which ParseLevel relies on to stop.
  if (Data.front() == '{') {
    const size_t close = Data.find('}', 1);
    end = close == std::string_view::npos ? Data.size() : close + 1;
  } else {
    end = Data.find('{');
    if (end == std::string_view::npos) end = Data.size();
  }
  // The token is a view into the caller's text and lives only as long as that text.
  const std::string_view token = Data.substr(0, end);
  Data.remove_prefix(end);
  return token;
}

// A space is not allowed in the name, so "{optional X}" cannot be taken for a variable although
// ParseLevel tries this match first.
bool TTemplateParser::MatchVariable(std::string_view Token, std::string& Name) {
  return MatchTag(Token, "", [](char c) { return IsAsciiLetter(c) || c == ':' || c == '*'; }, Name);
}

bool TTemplateParser::MatchOptional(std::string_view Token, std::string& Name) {
  return MatchTag(Token, "optional ", IsAsciiLetter, Name);
}

bool TTemplateParser::MatchDynamic(std::string_view Token, std::string& Name) {
  return MatchTag(Token, "dynamic ", IsAsciiLetter, Name);
}

void TTemplateParser::ParseElements(TMultiElement& Target, std::string_view& Data, std::string_view Closer) {
  ParseLevel(Target, Data, Closer, 0);
}

// Data is a copy of the view, so the caller's own view is not advanced.
void TTemplateParser::Parse(TMultiElement& Target, std::string_view Data) { ParseLevel(Target, Data, {}, 0); }

void TTemplateParser::ParseLevel(TMultiElement& Target, std::string_view& Data, std::string_view Closer,
                                 size_t depth) {
  std::string name;
  for (;;) {
    const std::string_view token = NextToken(Data);
    if (token.empty()) return;
    // Only the innermost open block's closer is compared: in "{optional A}x{/dynamic}y{/optional}"
    // the "{/dynamic}" becomes literal text inside the block.
    if (!Closer.empty() && token == Closer) return;
    if (token.front() == '{') {
      if (MatchVariable(token, name)) {
        Target.Elements.push_back(std::make_unique<TTextElement>(name));
        continue;
      }
      // The top level is depth 0, so 64 blocks can be open inside each other; at depth 64 a
      // further opener falls through to the literal text below.
      if (depth < kMaxTemplateNesting) {
        if (MatchOptional(token, name)) {
          auto block = std::make_unique<TOptionalElement>(name);
          // The nested call advances the same Data, so this level resumes just behind the block's
          // closer.
          ParseLevel(block->MultiElement, Data, kOptionalCloser, depth + 1);
          Target.Elements.push_back(std::move(block));
          continue;
        }
        if (MatchDynamic(token, name)) {
          auto block = std::make_unique<TDynamicElement>(name);
          ParseLevel(block->MultiElement, Data, kDynamicCloser, depth + 1);
          Target.Elements.push_back(std::move(block));
          continue;
        }
      }
    }
    // Copies the token, so the finished tree does not depend on the source text.
    Target.Elements.push_back(std::make_unique<TStaticElement>(std::string(token)));
  }
}

}  // namespace gs
