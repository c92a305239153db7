// Unit MimeHeaders: the header block of a MIME part: header lines with
// lazily converted value objects, parameters with RFC 2231 joins, and the
// index by canonical header name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Components/Lib/TypesUnit.h"

namespace gs {

class TMimePart;

// Drops the one reference an owner holds.
struct TReleaser {
  void operator()(TRetainableObject* obj) const { TRetainableObject::Release(obj); }
};
template <class T>
using TRetained = std::unique_ptr<T, TReleaser>;

// One name=value parameter; names found by parsing are trimmed and lower-case,
// values decoded.
class THeaderAttribute : public TRetainableObject {
public:
  THeaderAttribute(std::string aName, std::string aValue) : Name(std::move(aName)), Value(std::move(aValue)) {}
  // Appends "; name=\"value\"", the value one UTF-8 Q word when it needs it.
  void AppendAttribute(std::string& headerLine) const;

  std::string Name;
  std::string Value;
};

// The value of one header line: the wire text (folded, encoded words,
// parameters) and, on demand, its decoded form and its parameters.
class THeaderValue : public TRetainableObject {
public:
  THeaderValue(const std::string& aFormatted, TMimePart* aOwner);
  ~THeaderValue() override;

  // A new value of this class parsed from wire text.
  static THeaderValue* Parse(const std::string& aValue, TMimePart* aOwner);

  virtual void ParseValue(const std::string& text);
  virtual void ParseAttributes();
  virtual void BuildValue() {}
  virtual void AppendAttributes();
  virtual void SetValue(const std::string& text);
  virtual std::string GetValue();
  virtual std::string GetFormatted();
  virtual void SetFormatted(const std::string& text);
  virtual std::string PrimaryValue();

  THeaderAttribute* AttributeItem(const std::string& name);
  std::string AttributeValue(const std::string& name);
  void SetAttribute(const std::string& aName, const std::string& aValue, bool doNotModify = false);

  static std::string Unfold(const std::string& text);
  static std::string Fold(const std::string& text) { return text; }
  std::string Format(const std::string& text);
  std::string Unformat(const std::string& text);

  std::string Value() { return GetValue(); }
  std::string Formatted() { return GetFormatted(); }
  bool Modified() const { return FModified; }
  void SetModified(bool value) { FModified = value; }
  // Parsed on first use.
  const std::vector<TRetained<THeaderAttribute>>& Attributes();
  TMimePart* MimeOwner() const { return FMimeOwner; }

protected:
  // Empty text, no attributes: the start of every Parse.
  explicit THeaderValue(TMimePart* aOwner) : FMimeOwner(aOwner) {}
  template <class T>
  static T* ParseAs(const std::string& aValue, TMimePart* aOwner) {
    T* v = new T(aOwner);
    try {
      v->ParseValue(aValue);
    } catch (...) {
      Release(v);
      throw;
    }
    return v;
  }
  // Parses from the current wire text; never rebuilds it first, so a
  // BuildValue may call it.
  void EnsureAttributes() {
    if (FAttributesParsed) return;
    const bool modified = FModified;
    FModified = false;
    ParseAttributes();
    FModified = modified;
  }
  // Adds, replaces or removes one attribute without touching FModified.
  void PutAttribute(const std::string& aName, const std::string& aValue);

  std::string FValue;
  bool FModified = false;
  bool FAttributesParsed = false;
  std::vector<TRetained<THeaderAttribute>> FAttributes;
  TMimePart* FMimeOwner = nullptr;
};

// One header line: the name carries its colon and the blank after it.
class THeaderItem : public TRetainableObject {
public:
  // Takes aValue over.
  THeaderItem(std::string aName, THeaderValue* aValue) : Name(std::move(aName)), FValue(aValue) {}
  // A new value of the class the header name selects (defined with those
  // classes, MimeHeaderValues.cpp).
  static THeaderValue* CreateHeaderValue(const std::string& name, const std::string& value, TMimePart* aOwner);
  std::string Line();
  THeaderValue* Value() const { return FValue.get(); }

  std::string Name;

private:
  TRetained<THeaderValue> FValue;
};

// The items of one canonical name, in order of addition; not owned.
class THeaderItems {
public:
  THeaderItem* GetFirst() const { return FItems.empty() ? nullptr : FItems.front(); }
  THeaderItem* GetIth(int32_t i) const { return FItems.at(static_cast<size_t>(i)); }
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  std::vector<THeaderItem*>& Items() { return FItems; }

private:
  std::vector<THeaderItem*> FItems;
};

class TMimeHeaders : public TRetainableObject {
public:
  TMimeHeaders() = default;
  ~TMimeHeaders() override;

  // Takes the item over.
  void Add(THeaderItem* item);
  void AddValue(const std::string& headerName, THeaderValue* value) { Add(new THeaderItem(headerName, value)); }
  THeaderItems* Get(const std::string& headerName) const;
  void Delete(const std::string& headerName, bool doFree);
  // Unlinks the item; the caller takes it over.
  void DeleteObject(THeaderItem* item);
  // The lines of the headers whose names are (or, with exclude, are not)
  // among the blank-separated words of filter; each line ends with CR LF.
  std::string GetFilteredHeaders(const std::string& filter, bool exclude);
  std::string GetAllHeaders() { return GetFilteredHeaders(std::string(), false); }
  const std::vector<TRetained<THeaderItem>>& GetHeadersList() const { return FAllHeaders; }
  THeaderItems* GetIterator() const;

private:
  std::vector<TRetained<THeaderItem>> FAllHeaders;
  std::unordered_map<std::string, std::unique_ptr<THeaderItems>> FHeaders;
};

// No value set from outside may add a header line. A value with no encoded
// form (a MIME type, a boundary, an address) keeps the text before its first
// CR, LF or NUL: no valid value holds one, and what comes before is what a
// careless writer meant (a NUL-terminated string).
std::string CutAtLineBreak(const std::string& value);
// Wire text set from outside: every line break becomes CR LF followed by a
// blank or tab (a fold), empty continuation lines and NUL bytes go, so the
// text stays within its header line.
std::string FoldBareLineBreaks(const std::string& text);

// The charset of part's Content-Type, or of its root's when its own names
// none. Defined with the part tree (MimeStructure.cpp), which sits above the
// header block.
std::string MimePartCharset(TMimePart* part);

class THeaderTools {
public:
  // Trimmed of bytes 0..32, ASCII lowered.
  static std::string CanonicalizeHeader(const std::string& header);
  // Encoded words decoded; raw 8-bit text read in the charset of the owner's
  // (or its root's) Content-Type (MimePartCharset).
  static std::string DecodeHeaderValue(const std::string& aValue, TMimePart* aOwner);
  // 32 lower-case hex digits of a random MD5.
  static std::string GenerateBoundary();
  static std::string GenerateMessageId(const std::string& domain);
};

}  // namespace gs
