#include "versit/VersitUnit.h"

#include <algorithm>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringItems.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "crypto/MD5.h"
#include "versit/VersitNameIndex.h"

namespace gs {

namespace {

constexpr char kExtensionPrefix[] = "X-";
constexpr char kTextWord[] = "TEXT";

bool IsExtensionName(std::string_view name) { return name.substr(0, 2) == kExtensionPrefix; }

}  // namespace

// The base and the lists start empty: nothing to clear.
TXVersitParser::TXVersitParser() = default;

TXVersitParser::TXVersitParser(const std::string& Obj) : TXVersitParser() { TXVersitParser::SetVersit(Obj); }

void TXVersitParser::ClearVersit(bool DataOnly) {
  TVersitParser::ClearVersit(DataOnly);
  if (DataOnly) return;
  X.clear();
  X_Attributes.clear();
  X_Groups.clear();
}

bool TXVersitParser::SetVersit(const std::string& Obj, bool Embedded, bool SetPlain) {
  const bool result = TVersitParser::SetVersit(Obj, Embedded, SetPlain);
  RememberExtensions();
  return result;
}

std::string TXVersitParser::GetVersit(bool Recreate) {
  RestoreExtensions();
  return TVersitParser::GetVersit(Recreate);
}

// The MD5 of a value is taken only for a property that has a parameter to
// remember: most have none. A grouped name (ITEM1.X-ABLABEL) is judged by
// its key, so grouped extension properties are kept too.
void TXVersitParser::RememberExtensions() {
  const std::vector<std::string>& related = X_Related.Names();
  // The length and first byte of each listed name, as one bit of 256: most
  // keys share them with none (NOTE does with NAME; TITLE, BDAY and EMAIL
  // with none) and are not compared with any name.
  const auto mark = [](std::string_view name) -> size_t {
    return name.empty() ? 0 : (name.size() * 32 + (static_cast<uint8_t>(name[0]) & 31)) & 255;
  };
  uint64_t relatedMarks[4] = {};
  for (const std::string& name : related) relatedMarks[mark(name) / 64] |= uint64_t{1} << (mark(name) % 64);
  for (const TVersitItem& item : Data.Items) {
    const std::string_view key = VersitKeyView(item.Name);
    const size_t keyMark = mark(key);
    const bool extension =
        IsExtensionName(key) ||
        ((relatedMarks[keyMark / 64] >> (keyMark % 64) & 1) &&
         std::any_of(related.begin(), related.end(), [&](const std::string& name) {
           return name.size() == key.size() && !key.empty() && name[0] == key[0] && name == key;
         }));
    const bool grouped = !extension && key.size() != item.Name.size();
    if (!extension && !grouped && item.Attributes.empty()) continue;  // nothing of it to remember
    if (extension) {
      TVersitAttribute& entry = AppendVersitEntry(X);
      entry.Name = item.Name;
      entry.Value = item.Encoding == veBase64 ? Base64EncodeStr(item.Value) : item.Value;
    }
    // The value whose MD5 identifies the property, taken once it is needed.
    const std::string& identity = extension ? X.back().Value : item.Value;
    std::string hash;
    auto hashed = [&]() -> const std::string& {
      if (hash.empty()) hash = MD5String(identity, true);
      return hash;
    };
    if (extension && item.Encoding == veBase64)
      AddXAttribute(kVersitEncodingParam, kVersitBase64Word, item.Name, hashed());
    for (const TVersitAttribute& a : item.Attributes)
      if (extension || IsExtensionName(a.Name)) AddXAttribute(a.Name, a.Value, item.Name, hashed());
    if (grouped) AddVersitAttribute(X_Groups, std::string(), std::string(), item.Name, hashed());
  }
}

namespace {

// Adds the words of Words (comma-separated) that the property's TYPE does
// not list yet to it, or gives the property a TYPE of them.
void MergeTypeWords(TXVersitParser& parser, TVersitItem& item, const std::string& words) {
  for (TVersitAttribute& a : item.Attributes) {
    if (!SameTextAscii(a.Name, kVersitTypeParam) || a.Value.empty()) continue;
    ForEachTrimmedItem(words, ',', [&](std::string_view word) {
      bool listed = false;
      ForEachTrimmedItem(a.Value, ',', [&](std::string_view have) { listed = listed || SameTextAscii(have, word); });
      if (!listed) a.Value.append(",").append(word);
    });
    return;
  }
  parser.AddAttribute(item, kVersitTypeParam, words, veNone, true);
}

}  // namespace

void TXVersitParser::RestoreExtensions() {
  for (const TVersitAttribute& entry : X)
    if (!entry.Name.empty()) AddItem(entry.Name, entry.Value, veNone);
  for (const TVersitAttribute& a : X_Attributes) {
    // By key: a parameter of ITEM1.EMAIL goes back to the rebuilt EMAIL of
    // the same value.
    const PVersitItem item = FindItem(ItemKeyName(a.PropName), nullptr, a.PropMD5);
    if (!item) continue;
    if (SameTextAscii(a.Name, kVersitTypeParam)) {
      MergeTypeWords(*this, *item, a.Value);
      continue;
    }
    AddAttribute(*item, a.Name, a.Value, veNone, true);
    // A value that is not text (VALUE=URI, BINARY, DATE...) is written as it
    // was read, without text escaping; one holding a line break (or another
    // control byte) is escaped still, or its lines would come back as
    // properties of their own.
    if (a.Name == kVersitValueParam && !SameTextAscii(a.Value, kTextWord) && !HasVersitControlByte(item->Value))
      item->Encoding = vePlain;
  }
  for (const TVersitAttribute& g : X_Groups) {
    const PVersitItem item = FindItem(ItemKeyName(g.PropName), nullptr, g.PropMD5);
    // One already grouped (a second property of that value) keeps its group.
    if (item && ItemKeyView(item->Name).size() == item->Name.size()) item->Name = g.PropName;
  }
}

int32_t TXVersitParser::FindX(const std::string& Name, bool Delete, bool AllOccurrences) {
  int32_t found = -1;
  for (size_t i = 0; i < X.size(); ++i) {
    if (X[i].Name != Name) continue;
    found = static_cast<int32_t>(i);
    if (Delete) X[i].Name.clear();
    if (!AllOccurrences) break;
  }
  return found;
}

bool TXVersitParser::DeleteX(const std::string& Name, bool AllOccurrences) {
  return FindX(Name, true, AllOccurrences) >= 0;
}

std::string TXVersitParser::TakeMappedValue(const std::string& Name, PVersitItem* pItem) {
  PVersitItem item = nullptr;
  std::string value = GetItemValue(Name, false, &item);
  if (item) DeleteX(Name, true);
  if (pItem) *pItem = item;
  return value;
}

std::string TXVersitParser::TakeHTMLText(const std::string& Name) {
  PVersitItem item = nullptr;
  std::string value = TakeMappedValue(Name, &item);
  if (item && !IsHTMLText(*item)) value.clear();
  return value;
}

bool IsHTMLText(const TVersitItem& Item) {
  return LowerCaseAscii(TVersitParser::GetAttributeValue(Item, kVersitFmtTypeParam)) == kVersitHTMLType;
}

void TXVersitParser::AddHTMLText(const std::string& Name, const std::string& Text) {
  if (const PVersitItem item = AddItem(Name, Text, veNone)) AddAttribute(*item, kVersitFmtTypeParam, kVersitHTMLType);
}

bool TXVersitParser::AttributeExists(const std::string& Name, const std::string& PropName,
                                     const std::string& PropHash) const {
  return std::any_of(X_Attributes.begin(), X_Attributes.end(), [&](const TVersitAttribute& a) {
    return a.Name == Name && a.PropName == PropName && a.PropMD5 == PropHash;
  });
}

void TXVersitParser::AttributesChangeHash(const std::string& PropName, const std::string& OldHash,
                                          const std::string& NewHash) {
  for (TVersitAttributeList* list : {&X_Attributes, &X_Groups})
    for (TVersitAttribute& a : *list)
      if (a.PropName == PropName && a.PropMD5 == OldHash) a.PropMD5 = NewHash;
}

void TXVersitParser::AddXAttribute(const std::string& Name, const std::string& Value, const std::string& PropName,
                                   const std::string& PropMD5, TVersitEncoding Encoding) {
  AddVersitAttribute(X_Attributes, Name, Value, PropName, PropMD5, Encoding);
}

TVersitAttribute* AddVersitAttribute(TVersitAttributeList& List, const std::string& Name, const std::string& Value,
                                     const std::string& PropName, const std::string& PropMD5,
                                     TVersitEncoding Encoding) {
  return &List.emplace_back(TVersitAttribute{Name, Value, PropName, PropMD5, Encoding});
}

}  // namespace gs
