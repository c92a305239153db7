// Unit MailTemplateLanguage: the curly-brace language of server-made mail.
//
// A template is text with three kinds of tag: "{Name}" inserts a variable,
// "{optional Name}...{/optional}" shows its block only while the variable
// has a value, "{dynamic Name}...{/dynamic}" repeats its block once per item
// of a list. The caller fills one tree of variables per message; a parsed
// template is never changed by filling it, so one serves any number of
// messages (from several threads, as long as the processor allows it).
//
// Any brace token that is not one of these tags stays literal text (style
// sheets, "{Dynamic x}", a closer without its opener, a lone "{"); parsing
// never fails. Blocks nest; the end of the text closes every open block.
// Openers nested deeper than kMaxTemplateNesting stay literal text, so a
// hostile template cannot exhaust the stack.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace gs {

inline constexpr size_t kMaxTemplateNesting = 64;

inline constexpr const char* kOptionalCloser = "{/optional}";
inline constexpr const char* kDynamicCloser = "{/dynamic}";

// ---- variables ---------------------------------------------------------------

enum class TVarKind : uint8_t { String, List, Map };

class TVarItem {
public:
  virtual ~TVarItem() = default;
  virtual bool IsEmpty() const { return false; }
  TVarKind Kind() const { return FKind; }

protected:
  explicit TVarItem(TVarKind kind) : FKind(kind) {}

private:
  TVarKind FKind;
};

// A text value. In HTML templates a value is inserted HTML-escaped unless it
// is marked trusted (markup the server itself ships, such as localised texts).
class TVarString : public TVarItem {
public:
  explicit TVarString(std::string AVal, bool ATrusted = false)
      : TVarItem(TVarKind::String), Val(std::move(AVal)), Trusted(ATrusted) {}
  bool IsEmpty() const override { return Val.empty(); }

  std::string Val;
  bool Trusted;
};

// Items walked by a repeated block; each is a TVarMap (others print nothing).
class TVarList : public TVarItem {
public:
  TVarList() : TVarItem(TVarKind::List) {}
  bool IsEmpty() const override { return List.empty(); }
  TVarItem* Add(std::unique_ptr<TVarItem> item);

  std::vector<std::unique_ptr<TVarItem>> List;
};

// Named variables; names compared without regard to ASCII case. Never empty.
class TVarMap : public TVarItem {
public:
  TVarMap() : TVarItem(TVarKind::Map) {}

  // Stores item under name, replacing (and freeing) what was there; returns it.
  TVarItem* Add(const std::string& name, std::unique_ptr<TVarItem> item);
  // Shorthands for the common leaves.
  TVarString* AddString(const std::string& name, std::string value, bool trusted = false);
  TVarList* AddList(const std::string& name);
  TVarItem* Get(std::string_view name) const;
  // Lookup by a name already lower-cased (the parsed templates keep theirs so).
  TVarItem* GetLower(std::string_view lowerName) const;
  size_t Count() const { return Map.size(); }

private:
  struct THash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<TVarItem>, THash, std::equal_to<>> Map;
};

// ---- the output hook -----------------------------------------------------------

// Transforms every piece of output: each static run and each variable value,
// separately.
class TStringProcessor {
public:
  virtual ~TStringProcessor() = default;
  virtual std::string DoIt(const std::string& S) = 0;
};

// ---- elements --------------------------------------------------------------------

struct TMaterializeContext {
  TStringProcessor* Preproc = nullptr;
  // HTML templates escape untrusted values.
  bool EscapeHTML = false;
};

class TMultiElement;

class TElement {
public:
  explicit TElement(std::string AVarName = std::string(), bool AGate = false);
  virtual ~TElement() = default;
  // Appends the element's text for its variable (null when there is none).
  virtual void Materialize(const TVarItem* VarItem, const TMaterializeContext& Ctx, std::string& out) const = 0;

  // As written in the template; LowerName is the lookup key.
  const std::string VarName;
  const std::string LowerName;
  // An optional block: materialised with the surrounding map, and only
  // while its variable has a value.
  const bool Gate;
};

// A variable reference.
class TTextElement : public TElement {
public:
  using TElement::TElement;
  void Materialize(const TVarItem* VarItem, const TMaterializeContext& Ctx, std::string& out) const override;
};

// A run of literal text.
class TStaticElement : public TElement {
public:
  explicit TStaticElement(std::string AText) : TextData(std::move(AText)) {}
  void Materialize(const TVarItem* VarItem, const TMaterializeContext& Ctx, std::string& out) const override;

  const std::string TextData;
};

// The elements of a template or of a block, in template order.
class TMultiElement {
public:
  TMultiElement();
  ~TMultiElement();
  TMultiElement(const TMultiElement&) = delete;
  TMultiElement& operator=(const TMultiElement&) = delete;

  std::string Materiaze(const TVarMap* VarMap, TStringProcessor* Preproc, bool EscapeHTML = false) const;
  void MaterializeTo(const TVarMap* VarMap, const TMaterializeContext& Ctx, std::string& out) const;

  std::vector<std::unique_ptr<TElement>> Elements;
};

// A block shown while its variable exists and is not empty; the block sees
// the same variables as the level around it.
class TOptionalElement : public TElement {
public:
  explicit TOptionalElement(std::string AVarName) : TElement(std::move(AVarName), true) {}
  void Materialize(const TVarItem* VarItem, const TMaterializeContext& Ctx, std::string& out) const override;

  TMultiElement MultiElement;
};

// A block repeated once per item of its list variable, each item (a map)
// being the only variables the block sees.
class TDynamicElement : public TElement {
public:
  using TElement::TElement;
  void Materialize(const TVarItem* VarItem, const TMaterializeContext& Ctx, std::string& out) const override;

  TMultiElement MultiElement;
};

// ---- parsing ------------------------------------------------------------------------

class TTemplateParser {
public:
  // Parses tokens from the front of Data into Target until Data is used up
  // or a token equals Closer (consumed, not stored); empty Closer for the
  // top level.
  static void ParseElements(TMultiElement& Target, std::string_view& Data, std::string_view Closer);
  // The whole text as a template.
  static void Parse(TMultiElement& Target, std::string_view Data);
  // The next token, removed from Data; empty when Data is used up. A token
  // starting with "{" runs to the first "}" (or the end); any other runs up
  // to the next "{" (or the end).
  static std::string_view NextToken(std::string_view& Data);
  // "{Name}" with Name of letters, ":" and "*".
  static bool MatchVariable(std::string_view Token, std::string& Name);
  // "{optional Name}" / "{dynamic Name}" with Name of letters.
  static bool MatchOptional(std::string_view Token, std::string& Name);
  static bool MatchDynamic(std::string_view Token, std::string& Name);

private:
  static void ParseLevel(TMultiElement& Target, std::string_view& Data, std::string_view Closer, size_t depth);
};

// Appends text with & < > " ' written as entities.
void AppendHTMLEscaped(std::string& out, std::string_view text);

}  // namespace gs
