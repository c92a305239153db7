// The string list classes.
#include "Components/Lib/StringUnitLists.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>

#include "Components/Lib/StringItems.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "platform/Streams.h"

namespace gs {

namespace {

constexpr const char* kListIndexError = "List index out of bounds (%d)";
constexpr const char* kSortedListError = "Operation not allowed on sorted list";
constexpr const char* kDuplicateString = "String list does not allow duplicates";
constexpr const char* kFCreateError = "Cannot create file \"%s\". %s";
constexpr const char* kLineBreak = "\r\n";
// Clear keeps the array of a list this small.
constexpr size_t kKeptItems = 16;

[[noreturn]] void ListError(const char* message, int32_t data) { throw EStringListError(FormatAnsi(message, {data})); }
[[noreturn]] void ListError(const char* message) { throw EStringListError(message); }

// Holds an update open for the lifetime of the guard.
class TUpdateGuard {
public:
  // EndUpdate runs from the destructor, so the update count is restored even when the guarded work
  // throws.
  explicit TUpdateGuard(TAnsiStrings& list) : FList(list) { FList.BeginUpdate(); }
  ~TUpdateGuard() { FList.EndUpdate(); }
  TUpdateGuard(const TUpdateGuard&) = delete;
  TUpdateGuard& operator=(const TUpdateGuard&) = delete;

private:
  TAnsiStrings& FList;
};

// Zero is left out on purpose: the loops that skip blanks rely on it to stop at the end of a C
// string. Bytes above 127 are not blank, whether char is signed or not.
inline bool IsBlank(char c) { return c >= 1 && c <= 32; }

}  // namespace

// ---- TAnsiStrings ----------------------------------------------------------

void TAnsiStrings::AssignTo(TAnsiStrings& dest) const { dest.Assign(*this); }

void TAnsiStrings::Assign(const TAnsiStrings& source) {
  // Without this test, Clear would empty the source before its items were read.
  if (&source == this) return;
  TUpdateGuard update(*this);
  Clear();
  // The flags travel with the characters, so a character the source has not marked as set does not
  // become marked here.
  FDefined = source.FDefined;
  FDelimiter = source.FDelimiter;
  FQuoteChar = source.FQuoteChar;
  FNameValueSeparator = source.FNameValueSeparator;
  AddStrings(source);
}

int32_t TAnsiStrings::GetCapacity() const { return GetCount(); }
// A list kind that keeps no objects can leave this and PutObject as they are: reads give null and
// writes are dropped, so AddObject, Exchange and Move still work on the strings alone.
TObject* TAnsiStrings::GetObject(int32_t) const { return nullptr; }
void TAnsiStrings::PutObject(int32_t, TObject*) {}
void TAnsiStrings::SetCapacity(int32_t) {}
void TAnsiStrings::SetUpdateState(bool) {}

// Each item is fetched once, measured, then joined. The last item gets a line break too: "a" and
// "b" give 6 bytes, and a list holding one empty string gives a lone break, which keeps it
// distinct from an empty list.
std::string TAnsiStrings::GetTextStr() const {
  const int32_t count = GetCount();
  std::vector<std::string> items;
  items.reserve(static_cast<size_t>(count));
  size_t size = 0;
  for (int32_t i = 0; i < count; ++i) {
    items.push_back(Get(i));
    size += items.back().size() + 2;
  }
  std::string out;
  out.reserve(size);
  for (const std::string& item : items) out.append(item).append(kLineBreak);
  return out;
}

void TAnsiStrings::Put(int32_t index, const std::string& s) {
  // Delete takes the object away with the string, so it is fetched first and handed back to
  // InsertObject.
  TObject* object = GetObject(index);
  Delete(index);
  InsertObject(index, s, object);
}

// Splits at CR, LF or CR LF. "a\r\nb\n\nc" gives a, b, an empty item and c. A break at the very
// end adds no empty item, so the output of GetTextStr reads back to the same number of items, as
// long as no item holds a break or a zero byte.
void TAnsiStrings::SetTextStr(const std::string& value) {
  TUpdateGuard update(*this);
  Clear();
  const char* p = value.c_str();  // the text ends at its first zero byte
  while (*p) {
    const char* start = p;
    while (*p && *p != '\r' && *p != '\n') ++p;
    Add(std::string(start, p));
    // Testing CR first and LF second takes CR LF as one break, while LF CR counts as two and
    // yields an empty item between them.
    if (*p == '\r') ++p;
    if (*p == '\n') ++p;
  }
}

void TAnsiStrings::SetText(const char* text) { SetTextStr(text ? std::string(text) : std::string()); }

int32_t TAnsiStrings::CompareStrings(const std::string& s1, const std::string& s2) const {
  return CompareStrLocale(s1, s2, true);
}

int32_t TAnsiStrings::Add(const std::string& s) {
  const int32_t index = GetCount();
  Insert(index, s);
  return index;
}

int32_t TAnsiStrings::AddObject(const std::string& s, TObject* object) {
  // The object goes to the index that Add reports, not to the old count, because a descendant's
  // Add may place the string elsewhere.
  const int32_t index = Add(s);
  PutObject(index, object);
  return index;
}

void TAnsiStrings::AddStrings(const TAnsiStrings& strings) {
  TUpdateGuard update(*this);
  const int32_t count = strings.GetCount();  // read once: adding a list to itself stops at its old end
  for (int32_t i = 0; i < count; ++i) AddObject(strings.Get(i), strings.GetObject(i));
}

void TAnsiStrings::Exchange(int32_t index1, int32_t index2) {
  TUpdateGuard update(*this);
  // The first string and object are saved before Put overwrites them. Put keeps the object already
  // at the index, so each object needs its own PutObject.
  const std::string s = Get(index1);
  TObject* object = GetObject(index1);
  Put(index1, Get(index2));
  PutObject(index1, GetObject(index2));
  Put(index2, s);
  PutObject(index2, object);
}

// The caller owns the returned array. The extra byte copies the terminating zero, so an empty list
// gives an array holding just that zero.
std::unique_ptr<char[]> TAnsiStrings::GetText() const {
  const std::string text = GetTextStr();
  auto out = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(out.get(), text.c_str(), text.size() + 1);
  return out;
}

// A linear search in which equality is whatever CompareStrings says, so a descendant's case rule
// applies here as well. It gives -1 when nothing matches.
int32_t TAnsiStrings::IndexOf(const std::string& s) const {
  const int32_t count = GetCount();
  for (int32_t i = 0; i < count; ++i)
    if (CompareStrings(Get(i), s) == 0) return i;
  return -1;
}

int32_t TAnsiStrings::IndexOfName(const std::string& name) const {
  const char sep = SeparatorChar();
  const int32_t count = GetCount();
  for (int32_t i = 0; i < count; ++i) {
    const std::string item = Get(i);
    // The name ends at the first separator: with '=' as separator, "a=b=c" has the name "a". An
    // item without a separator has no name and cannot match, not even an empty name.
    const size_t p = item.find(sep);
    if (p != std::string::npos && CompareStrings(item.substr(0, p), name) == 0) return i;
  }
  return -1;
}

int32_t TAnsiStrings::IndexOfObject(const TObject* object) const {
  const int32_t count = GetCount();
  for (int32_t i = 0; i < count; ++i)
    if (GetObject(i) == object) return i;
  return -1;
}

void TAnsiStrings::InsertObject(int32_t index, const std::string& s, TObject* object) {
  Insert(index, s);
  PutObject(index, object);
}

void TAnsiStrings::LoadFromFile(const std::string& fileName) {
  // Names as every file function takes them: either delimiter, system code page.
  TFileStream file(NativePath(fileName, false), fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

// The whole stream is gathered before it is split, so a CR LF that falls across two reads still
// counts as one break. The old items stay until reading is over, because only SetTextStr clears
// them.
void TAnsiStrings::LoadFromStream(TStream& stream) {
  TUpdateGuard update(*this);
  std::string data;
  char buffer[65536];
  for (int32_t n; (n = stream.Read(buffer, sizeof buffer)) > 0;) data.append(buffer, static_cast<size_t>(n));
  SetTextStr(data);
}

void TAnsiStrings::SaveToFile(const std::string& fileName) const {
  // The one safe save of the file layer: a failed save never leaves the old
  // file cut short, and a symbolic link keeps pointing at the saved file.
  TStringStream text;
  SaveToStream(text);
  if (!SaveStringToFile(text.DataString(), fileName, false, false, false, true))
    throw EFCreateError(FormatAnsi(kFCreateError, {fileName, SysErrorMessage(GetLastOsError())}));
}

void TAnsiStrings::SaveToStream(TStream& stream) const {
  const std::string text = GetTextStr();
  // WriteBuffer takes a 32-bit count, so a longer text goes out in pieces: 3,000,000,000 bytes are
  // written as 2,147,483,647 and then 852,516,353.
  for (size_t done = 0; done < text.size();) {
    const auto n = static_cast<int32_t>(std::min<size_t>(text.size() - done, INT32_MAX));
    stream.WriteBuffer(text.data() + done, n);
    done += static_cast<size_t>(n);
  }
}

// newIndex is the position in the finished list, since the item is removed before it is inserted.
// Moving 0 to 2 in a, b, c leaves b, c, then inserts at 2 and gives b, c, a.
void TAnsiStrings::Move(int32_t curIndex, int32_t newIndex) {
  if (curIndex == newIndex) return;
  TUpdateGuard update(*this);
  const std::string s = Get(curIndex);
  TObject* object = GetObject(curIndex);
  Delete(curIndex);
  InsertObject(newIndex, s, object);
}

// SetUpdateState is called while the count is still 0, and EndUpdate lowers the count before its
// own call. TAnsiStringList depends on this order: Changing and Changed stay silent while an
// update is open. Calls may nest, and only the outermost pair reports.
void TAnsiStrings::BeginUpdate() {
  if (FUpdateCount == 0) SetUpdateState(true);
  ++FUpdateCount;
}

void TAnsiStrings::EndUpdate() {
  --FUpdateCount;
  if (FUpdateCount == 0) SetUpdateState(false);
}

// Compares the exact strings, not through CompareStrings, so case matters here even in a list that
// ignores it elsewhere. Objects are not compared.
bool TAnsiStrings::Equals(const TAnsiStrings& strings) const {
  const int32_t count = GetCount();
  if (count != strings.GetCount()) return false;
  for (int32_t i = 0; i < count; ++i)
    if (Get(i) != strings.Get(i)) return false;
  return true;
}

std::unique_ptr<TAnsiStringsEnumerator> TAnsiStrings::GetEnumerator() {
  return std::make_unique<TAnsiStringsEnumerator>(*this);
}

std::string TAnsiStrings::CommaText() const {
  // The comma and double quote are in force only during the call. The flags are saved with the
  // characters, so asking for the comma text does not mark either character as set.
  const uint8_t oldDefined = FDefined;
  const char oldDelimiter = FDelimiter, oldQuote = FQuoteChar;
  FDelimiter = ',';
  FQuoteChar = '"';
  FDefined |= sdDelimiter | sdQuoteChar;
  std::string out = DelimitedText();
  FDefined = oldDefined;
  FDelimiter = oldDelimiter;
  FQuoteChar = oldQuote;
  return out;
}

// Unlike CommaText, this leaves the comma and the double quote as the list's lasting settings.
void TAnsiStrings::SetCommaText(const std::string& value) {
  SetDelimiter(',');
  SetQuoteChar('"');
  SetDelimitedText(value);
}

std::string TAnsiStrings::DelimitedText() const {
  const int32_t count = GetCount();
  const char quote = QuoteCharValue();
  const char delimiter = DelimiterChar();
  // A single empty item would otherwise give an empty text, the same as a list with no items; the
  // pair of quotes tells them apart.
  if (count == 1 && Get(0).empty()) return std::string(2, quote);
  std::string out;
  for (int32_t i = 0; i < count; ++i) {
    const std::string item = Get(i);
    // With no zero byte, find gives npos and the minimum turns that into the item's size. Only the
    // bytes before a zero decide whether quotes are needed, though the whole item is written.
    const size_t end = std::min(item.find('\0'), item.size());
    bool needsQuote = false;
    for (size_t k = 0; k < end && !needsQuote; ++k)
      needsQuote = IsBlank(item[k]) || item[k] == quote || item[k] == delimiter;
    if (needsQuote) {
      out.push_back(quote);
      for (char c : item) {
        // With the double quote as quote character, the item a "b" is written as "a ""b""", and
        // SetDelimitedText turns each doubled quote back into one.
        if (c == quote) out.push_back(quote);
        out.push_back(c);
      }
      out.push_back(quote);
    } else {
      out.append(item);
    }
    out.push_back(delimiter);
  }
  // Removes the delimiter written after the last item. Items "a" and "" first give "a,," and end
  // as "a,", which SetDelimitedText reads back as two items.
  if (!out.empty()) out.pop_back();
  return out;
}

// Blanks separate unquoted items just as the delimiter does: with a comma as delimiter, "a b,c"
// gives a, b and c. An item that contains a blank must therefore be quoted, which DelimitedText
// takes care of.
void TAnsiStrings::SetDelimitedText(const std::string& value) {
  TUpdateGuard update(*this);
  Clear();
  const char quote = QuoteCharValue();
  const char delimiter = DelimiterChar();
  const char* p = value.c_str();  // the text ends at its first zero byte
  while (IsBlank(*p)) ++p;
  while (*p) {
    std::string item;
    if (*p == quote) {
      ++p;
      // If the closing quote is absent, the item runs to the end of the text and is still added.
      while (*p) {
        if (*p == quote) {
          if (p[1] != quote) {
            ++p;
            break;
          }
          ++p;  // a doubled quote stands for one
        }
        item.push_back(*p++);
      }
    } else {
      // The scan compares bytes as unsigned, so those above 127 count as text and not as the end
      // of the item.
      const char* start = p;
      while (static_cast<uint8_t>(*p) > 32 && *p != delimiter) ++p;
      item.assign(start, p);
    }
    Add(item);
    while (IsBlank(*p)) ++p;
    if (*p == delimiter) {
      // A delimiter that ends the text has an empty item after it. The loop would stop without
      // adding it, so it is added here.
      if (p[1] == '\0') Add(std::string());
      ++p;
      while (IsBlank(*p)) ++p;
    }
  }
}

// Reading through this getter also stores the character and marks it as set, and Assign then
// carries that mark to other lists. QuoteChar and GetNameValueSeparator behave the same way.
char TAnsiStrings::Delimiter() const {
  FDelimiter = DelimiterChar();
  FDefined |= sdDelimiter;
  return FDelimiter;
}

void TAnsiStrings::SetDelimiter(char value) {
  FDelimiter = value;
  FDefined |= sdDelimiter;
}

char TAnsiStrings::QuoteChar() const {
  FQuoteChar = QuoteCharValue();
  FDefined |= sdQuoteChar;
  return FQuoteChar;
}

void TAnsiStrings::SetQuoteChar(char value) {
  FQuoteChar = value;
  FDefined |= sdQuoteChar;
}

char TAnsiStrings::GetNameValueSeparator() const {
  FNameValueSeparator = SeparatorChar();
  FDefined |= sdNameValueSeparator;
  return FNameValueSeparator;
}

void TAnsiStrings::SetNameValueSeparator(char value) {
  FNameValueSeparator = value;
  FDefined |= sdNameValueSeparator;
}

// The position counts from one. Position 3 of "abc" gives "c" and position 4 gives an empty
// string; position 0 wraps to a huge unsigned number and so gives an empty string too.
std::string TAnsiStrings::TextFrom(const std::string& item, size_t from) {
  return from - 1 < item.size() ? item.substr(from - 1) : std::string();
}

std::string TAnsiStrings::GetName(int32_t index) const {
  const std::string item = Get(index);
  const size_t p = item.find(GetNameValueSeparator());
  return p == std::string::npos ? std::string() : item.substr(0, p);
}

std::string TAnsiStrings::GetValue(const std::string& name) const {
  const int32_t index = IndexOfName(name);
  // Adding 2 skips the name and its one-character separator in one-based counting: for "key=val"
  // the name has 3 characters and the value starts at position 5.
  return index < 0 ? std::string() : TextFrom(Get(index), name.size() + 2);
}

void TAnsiStrings::SetValue(const std::string& name, const std::string& value) {
  StoreValue(IndexOfName(name), name, value);
}

// An empty value means removal, so a name with an empty value is not stored this way. A negative
// index stands for a name not found: nothing to remove, or a new item to add.
void TAnsiStrings::StoreValue(int32_t index, const std::string& name, const std::string& value) {
  if (value.empty()) {
    if (index >= 0) Delete(index);
    return;
  }
  // Put replaces an existing item, so a blank one is added first to give it an index.
  if (index < 0) index = Add(std::string());
  Put(index, name + GetNameValueSeparator() + value);
}

std::string TAnsiStrings::GetValueFromIndex(int32_t index) const {
  // A negative index, such as the -1 of a failed search, gives an empty string instead of the
  // index error that Get raises in TAnsiStringList.
  if (index < 0) return std::string();
  return TextFrom(Get(index), GetName(index).size() + 2);
}

void TAnsiStrings::SetValueFromIndex(int32_t index, const std::string& value) {
  // The name is read only when it will be written back. A negative index with a value adds an item
  // with an empty name, such as "=x" when the separator is '='.
  StoreValue(index, index >= 0 && !value.empty() ? GetName(index) : std::string(), value);
}

// ---- TAnsiStringList -------------------------------------------------------

TAnsiStringList::~TAnsiStringList() {
  // The handlers are dropped first, so nothing that runs during the rest of the destruction can
  // call them.
  FOnChange = nullptr;
  FOnChanging = nullptr;
}

void TAnsiStringList::CheckIndex(int32_t index) const {
  if (index < 0 || index >= GetCount()) ListError(kListIndexError, index);
}

// The reference points into the array and holds only until the list is next changed. Get returns a
// copy for callers that need to keep the string.
const std::string& TAnsiStringList::Item(int32_t index) const {
  CheckIndex(index);
  return FList[static_cast<size_t>(index)].FString;
}

std::string TAnsiStringList::Get(int32_t index) const { return Item(index); }

TObject* TAnsiStringList::GetObject(int32_t index) const {
  CheckIndex(index);
  return FList[static_cast<size_t>(index)].FObject;
}

void TAnsiStringList::Put(int32_t index, const std::string& s) {
  // Replacing a string in place could break the order that Find depends on. PutObject has no such
  // check because objects play no part in the order.
  if (FSorted) ListError(kSortedListError);
  CheckIndex(index);
  Changing();
  FList[static_cast<size_t>(index)].FString = s;
  Changed();
}

void TAnsiStringList::PutObject(int32_t index, TObject* object) {
  CheckIndex(index);
  Changing();
  FList[static_cast<size_t>(index)].FObject = object;
  Changed();
}

void TAnsiStringList::SetCapacity(int32_t newCapacity) {
  // Never below the count: the items must stay in the array.
  FCapacity = std::max(newCapacity, GetCount());
  // The storage itself grows at least twofold so that long runs of adds
  // move the items only a few times; Capacity reports the stepped figure.
  if (static_cast<size_t>(FCapacity) > FList.capacity())
    FList.reserve(std::max(static_cast<size_t>(FCapacity), FList.capacity() * 2));
}

// Steps the reported capacity from 0 to 4, 8, 12, 28, 44, 60, 76, then 95: by 4 up to 8, by 16 up
// to 64, and by a quarter above that.
void TAnsiStringList::Grow() {
  int32_t delta = 4;
  if (FCapacity > 64)
    delta = FCapacity / 4;
  else if (FCapacity > 8)
    delta = 16;
  SetCapacity(FCapacity + delta);
}

void TAnsiStringList::SetUpdateState(bool updating) {
  if (updating)
    Changing();
  else
    Changed();
}

int32_t TAnsiStringList::CompareStrings(const std::string& s1, const std::string& s2) const {
  return CompareStrLocale(s1, s2, !FCaseSensitive);
}

int32_t TAnsiStringList::Add(const std::string& s) { return AddObject(s, nullptr); }

// An unsorted list appends without looking for duplicates, so FDuplicates has effect only when
// sorted. Find sets the index even when it finds nothing, and that is where the new item belongs.
int32_t TAnsiStringList::AddObject(const std::string& s, TObject* object) {
  int32_t index;
  if (!FSorted) {
    index = GetCount();
  } else if (Find(s, index)) {
    // The index of the item already there is returned. The object passed in is not stored, so its
    // owner must still look after it.
    if (FDuplicates == dupIgnore) return index;
    if (FDuplicates == dupError) ListError(kDuplicateString);
  }
  InsertItem(index, s, object);
  return index;
}

void TAnsiStringList::Insert(int32_t index, const std::string& s) { InsertObject(index, s, nullptr); }

void TAnsiStringList::InsertObject(int32_t index, const std::string& s, TObject* object) {
  if (FSorted) ListError(kSortedListError);
  // An index equal to the count is allowed and appends.
  if (index < 0 || index > GetCount()) ListError(kListIndexError, index);
  InsertItem(index, s, object);
}

// Adding and inserting both end here. The index is not checked again: it must come from Find, from
// the count or from the check in InsertObject.
void TAnsiStringList::InsertItem(int32_t index, const std::string& s, TObject* object) {
  Changing();
  if (GetCount() == FCapacity) Grow();
  FList.insert(FList.begin() + index, TAnsiStringItem{s, object});
  Changed();
}

void TAnsiStringList::Delete(int32_t index) {
  CheckIndex(index);
  Changing();
  FList.erase(FList.begin() + index);
  Changed();
}

void TAnsiStringList::Exchange(int32_t index1, int32_t index2) {
  CheckIndex(index1);
  CheckIndex(index2);
  Changing();
  std::swap(FList[static_cast<size_t>(index1)], FList[static_cast<size_t>(index2)]);
  Changed();
}

void TAnsiStringList::Clear() {
  if (FList.empty()) return;
  Changing();
  // A small array stays for the next items: a list emptied and filled again
  // (a statement's text, row after row) allocates nothing for it. A large
  // one is given back. Capacity reports 0 either way and steps up as before.
  if (FList.capacity() > kKeptItems)
    std::vector<TAnsiStringItem>().swap(FList);
  else
    FList.clear();
  FCapacity = 0;
  Changed();
}

// Deletes the attached objects, which Clear and Delete leave alone. An object must therefore be
// attached to no more than one item, and nothing else may own it.
void TAnsiStringList::ClearAndFree() {
  for (TAnsiStringItem& item : FList) {
    delete item.FObject;
    // Clear can call the OnChanging handler while the items are still in the list, so a handler
    // must find null there and not a deleted object.
    item.FObject = nullptr;
  }
  Clear();
}

// A binary search that is valid only while the items are in CompareStrings order. When the string
// is absent, index is its insertion point: looking for b in a, c ends with low at 1.
bool TAnsiStringList::Find(const std::string& s, int32_t& index) const {
  bool found = false;
  int32_t low = 0;
  int32_t high = GetCount() - 1;
  while (low <= high) {
    const int32_t mid = low + (high - low) / 2;
    const int32_t c = CompareStrings(FList[static_cast<size_t>(mid)].FString, s);
    if (c < 0) {
      low = mid + 1;
    } else {
      high = mid - 1;
      if (c == 0) {
        found = true;
        // Since high is now mid - 1, this ends the search at the match. With dupAccept it goes on
        // to the left and ends at the first of the equal items: in a, b, b, c the result for b is
        // 1.
        if (FDuplicates != dupAccept) low = mid;
      }
    }
  }
  index = low;
  return found;
}

int32_t TAnsiStringList::IndexOf(const std::string& s) const {
  if (!FSorted) return TAnsiStrings::IndexOf(s);
  int32_t index;
  return Find(s, index) ? index : -1;
}

void TAnsiStringList::Sort() {
  // A list flagged as sorted is already in order, so a caller that needs a new order must clear
  // FSorted first, as SetCaseSensitive does.
  if (FSorted || GetCount() < 2) return;
  Changing();
  // std::sort does not keep equal strings in their former order. Each object moves with its
  // string.
  std::sort(FList.begin(), FList.end(), [this](const TAnsiStringItem& a, const TAnsiStringItem& b) {
    return CompareStrings(a.FString, b.FString) < 0;
  });
  Changed();
}

void TAnsiStringList::CustomSort(const TAnsiStringListSortCompare& compare) {
  if (FSorted || GetCount() < 2) return;
  Changing();
  QuickSort(0, GetCount() - 1, compare);
  Changed();
}

// The comparison must give 0 for an item against itself, since that is what stops the two inner
// scans at the pivot. It must not change the list.
void TAnsiStringList::QuickSort(int32_t low, int32_t high, const TAnsiStringListSortCompare& compare) {
  // The comparison takes indexes, so the pivot is tracked as it moves.
  while (low < high) {
    int32_t i = low, j = high, pivot = low + (high - low) / 2;
    while (i <= j) {
      while (compare(*this, i, pivot) < 0) ++i;
      while (compare(*this, j, pivot) > 0) --j;
      if (i <= j) {
        if (i != j) std::swap(FList[static_cast<size_t>(i)], FList[static_cast<size_t>(j)]);
        // In 3, 1, 2 the pivot is index 1. The first swap gives 1, 3, 2 and moves the pivot's
        // value to index 0, so the index follows it; otherwise later comparisons would be made
        // against 3.
        if (pivot == i)
          pivot = j;
        else if (pivot == j)
          pivot = i;
        ++i;
        --j;
      }
    }
    // Recurse into the smaller side so the stack stays logarithmic.
    if (j - low < high - i) {
      if (low < j) QuickSort(low, j, compare);
      low = i;
    } else {
      if (i < high) QuickSort(i, high, compare);
      high = j;
    }
  }
}

void TAnsiStringList::SetSorted(bool value) {
  if (FSorted == value) return;
  // Sorting comes before the flag is set, because Sort does nothing on a list already flagged.
  // Turning the flag off leaves the items in their present order.
  if (value) Sort();
  FSorted = value;
}

void TAnsiStringList::SetCaseSensitive(bool value) {
  if (FCaseSensitive == value) return;
  // Set before sorting because CompareStrings reads it. Items that become equal when case no
  // longer counts are kept, whatever FDuplicates says.
  FCaseSensitive = value;
  if (FSorted) {
    FSorted = false;  // Sort only orders an unsorted list
    Sort();
    FSorted = true;
  }
}

// The separator, duplicate and case settings stay in force after the call. Repeated items are
// dropped only if the list is sorted, as AddObject ignores FDuplicates otherwise.
void TAnsiStringList::SetCommaText(const std::string& s, char separator) {
  SetDelimiter(separator);
  FDuplicates = dupIgnore;
  SetCaseSensitive(false);
  SetDelimitedText(s);
}

std::string TAnsiStringList::ColumnList() const {
  std::string out;
  for (const TAnsiStringItem& item : FList) {
    // The test looks at the text so far, not at the position, so empty items at the front leave no
    // semicolon: "" and "a" give "a", while "a", "" and "b" give "a;;b".
    if (!out.empty()) out += ';';
    out += item.FString;
  }
  return out;
}

void TAnsiStringList::Changed() {
  if (UpdateCount() == 0 && FOnChange) FOnChange(this);
}

void TAnsiStringList::Changing() {
  if (UpdateCount() == 0 && FOnChanging) FOnChanging(this);
}

// The items are pieces of one text and are joined with no line breaks: "ab" and "cd" give "abcd".
std::string TStringBufferList::GetTextStr() const {
  size_t size = 0;
  for (int32_t i = 0; i < GetCount(); ++i) size += Item(i).size();
  std::string out;
  out.reserve(size);
  for (int32_t i = 0; i < GetCount(); ++i) out.append(Item(i));
  return out;
}

// ---- TAnsiStringsEnumerator ------------------------------------------------

bool TAnsiStringsEnumerator::MoveNext() {
  // The count is read on each call, and at the end the index stays on the last item, so further
  // calls keep returning false.
  if (FIndex >= FStrings.Count() - 1) return false;
  ++FIndex;
  return true;
}

// ---- lists from and to separated text -------------------------------------------

bool SplitToList(const std::string& s, char separator, TAnsiStrings& list, bool trim) {
  list.Clear();
  // Items go through Add, so a sorted list orders them and applies its duplicate rule. No update
  // is opened here; a caller that wants a single pair of change events must hold one around the
  // call.
  return SplitItems(s, separator, trim, [&](std::string item) { list.Add(item); });
}

bool SplitToList(const std::string& s, char separator, std::unique_ptr<TAnsiStringList>& list, bool trim) {
  // A null pointer gets a new list that the caller then owns; an existing list is reused and keeps
  // its settings, losing only its items.
  if (!list) list = std::make_unique<TAnsiStringList>();
  return SplitToList(s, separator, static_cast<TAnsiStrings&>(*list), trim);
}

std::string JoinStrings(const TAnsiStrings& list, const std::string& separator, bool dropLastSeparator) {
  return JoinItems(list, separator, dropLastSeparator);
}

}  // namespace gs
