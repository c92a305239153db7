#include "groupware/records/GWResultText.h"

#include <array>
#include <bit>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "config/ConfigServices.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarDB.h"
#include "mime/MimeUnitText.h"
#include "runtime/CommandUnitCore.h"

namespace gs {

namespace {

constexpr char kFieldEnd = '&';
constexpr char kPairMark = '=';
constexpr const char* kLineEnd = "\r\n";
// The longest column name a parameter entry keeps.
constexpr size_t kMaxFieldName = 255;
// The longest field that GetResultField decodes on the stack.
constexpr size_t kShortField = 256;

bool IsLowerCaseOf(std::string_view lower, std::string_view name) {
  if (lower.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A name that can only stand for a column: letters, digits and "_", not
// starting with a digit.
bool IsPlainColumnName(std::string_view name) {
  if (name.empty() || name.size() > kMaxFieldName || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

// Whether a table definition ("CREATE TABLE name (column type ..., ...)")
// defines the column: the first word of one of its top-level items, table
// constraints aside.
bool DefinesColumn(std::string_view definition, std::string_view column) {
  static constexpr std::string_view kConstraintWords[] = {"constraint", "primary", "unique", "foreign",
                                                          "check",      "key",     "index"};
  size_t at = definition.find('(');
  if (at == std::string_view::npos) return false;
  int depth = 1;
  size_t itemStart = ++at;
  for (; at <= definition.size() && depth > 0; ++at) {
    const char c = at < definition.size() ? definition[at] : ')';
    if (c == '(') {
      ++depth;
      continue;
    }
    if (c == ')' && --depth > 0) continue;
    if (c != ',' && c != ')') continue;
    if (depth > 1) continue;
    const std::string_view item = TrimView(definition.substr(itemStart, at - itemStart));
    itemStart = at + 1;
    const std::string_view word = item.substr(0, item.find_first_of(" \t\r\n("));
    bool constraint = false;
    for (const std::string_view keyword : kConstraintWords) constraint = constraint || SameTextAscii(word, keyword);
    if (!constraint && SameTextAscii(word, column)) return true;
  }
  return false;
}

// The number of bits set in each byte value.
constexpr auto kBitCounts = [] {
  std::array<uint8_t, 256> counts{};
  for (unsigned b = 0; b < 256; ++b) counts[b] = static_cast<uint8_t>(std::popcount(b));
  return counts;
}();

// Field k (from 0) of a row split at "&", trimmed; empty past the last.
// Trimming each field is trimming the row as well: no "&" is trimmed away.
// One pass: far from the field the "&"s of 64 bytes are counted at once;
// near it those of 16 bytes are taken as bits, dropped one by one up to the
// field's start, and the next one ends it.
std::string_view RowField(std::string_view row, int32_t k) {
  const char* bytes = row.data();
  const size_t n = row.size();
  int32_t before = k;  // "&"s still to pass before the field starts
  size_t at = 0;
#if defined(__SSE2__)
  const __m128i amp = _mm_set1_epi8(kFieldEnd);
  const auto matches = [&](size_t from) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + from)), amp);
  };
  for (; before > 0 && at + 64 <= n; at += 64) {
    // Each match is -1 in its byte: the negated sum counts them, and the
    // sums of absolute differences from zero add the bytes up.
    const __m128i lanes = _mm_add_epi8(_mm_add_epi8(matches(at), matches(at + 16)),
                                       _mm_add_epi8(matches(at + 32), matches(at + 48)));
    const __m128i sums = _mm_sad_epu8(_mm_sub_epi8(_mm_setzero_si128(), lanes), _mm_setzero_si128());
    const int32_t count = _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
    if (count >= before) break;
    before -= count;
  }
  // Bit j for each "&" among the 16 bytes from From, or the fewer up to the
  // row's end (the last 16 read again where the row has them).
  const auto bits = [&](size_t from) -> uint32_t {
    if (from + 16 <= n) return static_cast<uint32_t>(_mm_movemask_epi8(matches(from)));
    if (n >= 16) return static_cast<uint32_t>(_mm_movemask_epi8(matches(n - 16))) >> (16 - (n - from));
    uint32_t found = 0;
    for (size_t j = from; j < n; ++j) found |= uint32_t{bytes[j] == kFieldEnd} << (j - from);
    return found;
  };
#else
  const auto bits = [&](size_t from) {
    uint32_t found = 0;
    for (size_t j = from; j < n && j < from + 16; ++j) found |= uint32_t{bytes[j] == kFieldEnd} << (j - from);
    return found;
  };
#endif
  size_t start = 0;
  size_t end = n;
  for (; at < n; at += 16) {
    uint32_t found = bits(at);
    if (before > 0) {
      const int32_t count = kBitCounts[found & 0xFF] + kBitCounts[found >> 8];
      if (count < before) {
        before -= count;
        continue;
      }
      for (; before > 1; --before) found &= found - 1;
      start = at + static_cast<size_t>(std::countr_zero(found)) + 1;
      found &= found - 1;
      before = 0;
    }
    if (found != 0) {
      end = at + static_cast<size_t>(std::countr_zero(found));
      break;
    }
  }
  if (before > 0) return {};
  // Most fields have nothing to trim: two bytes tell.
  while (start < end && static_cast<uint8_t>(bytes[start]) <= ' ') ++start;
  while (end > start && static_cast<uint8_t>(bytes[end - 1]) <= ' ') --end;
  return {bytes + start, end - start};
}

// The position of the n-th "&" (n from 1); past the count, the last one;
// npos when the row has none.
size_t NthFieldEnd(const std::string& row, int32_t n) {
  size_t last = std::string::npos;
  for (size_t at = row.find(kFieldEnd); at != std::string::npos && n > 0; at = row.find(kFieldEnd, at + 1), --n)
    last = at;
  return last;
}

class TResultTextFirstRow final : public IConfigGroupware {
public:
  std::string FirstRowField(const std::string& table, const std::string& column) override {
    std::string rows = table;
    THeaderIndexList index;
    if (!ParseResultHeader(rows, index, false)) return std::string();
    return GetResultField(rows.substr(0, rows.find('\n')), column, index);
  }
  IConfigGroupware* Previous = nullptr;
};
constinit TResultTextFirstRow gFirstRow;

}  // namespace

// ---- TItemPreprocessor -------------------------------------------------------------------

TItemPreprocessor::TItemPreprocessor(const std::string& ItemName_) : ItemName(LowerCaseAscii(ItemName_)) {}

void TItemPreprocessor::PreprocItem(std::string& Entry, int32_t Index, const std::string& Header) {
  if (ItemIndex < 0) {
    THeaderIndexList index;
    BuildHeaderIndex(Header, index);
    ItemIndex = HeaderColumnIndex(ItemName, index);
  }
  if (ItemIndex >= 0 && ItemIndex == Index) ProcessItem(Entry);
}

void TItemPreprocessor::ProcessItem(std::string&) {}

// ---- building result text ----------------------------------------------------------------

std::string GWQueryToText(const std::string& SQL, TResultAttributes* Attrb, bool SkipRepeats,
                          GWOutputContext* Context, TItemPreprocessor* Preprocessor) {
  TAnsiStringList own;
  TAnsiStringList& list = Context && Context->List ? *Context->List : own;
  const bool entered = DBThreadSession(true);
  try {
    if (TCDBQuery* query = TCDBQuery::OpenQuery(SQL, Attrb, true)) {
      try {
        const int32_t columns = AddGWFieldNamesLine(*query, list);
        while (query->MoveToNext(true, false))
          AddGWRecordLine(*query, &list, columns, SkipRepeats, nullptr, Context, Preprocessor);
      } catch (...) {
        // The query layer has logged its own errors; a caller's callback
        // that throws ends the text where it stands.
      }
      query->Release();
    }
  } catch (...) {
  }
  if (entered) DBThreadSession(false);

  size_t size = 0;
  for (int32_t i = 0; i < list.Count(); ++i) size += list.Item(i).size() + 2;
  std::string text;
  text.reserve(size);
  for (int32_t i = 0; i < list.Count(); ++i) text.append(list.Item(i)).append(kLineEnd);
  return text;
}

int32_t AddGWFieldNamesLine(TCDBQuery& Query, TAnsiStringList& List) {
  TFields& fields = Query.Fields();
  const int32_t columns = fields.Count();
  if (columns > 0) {
    std::string line;
    for (int32_t i = 0; i < columns; ++i) {
      line += fields[i]->FieldName();
      line += kFieldEnd;
    }
    List.Add(line);
  }
  return columns;
}

bool AddGWRecordLine(TCDBQuery& Query, TAnsiStringList* List, int32_t Columns, bool SkipRepeat, std::string* Line,
                     GWOutputContext* Context, TItemPreprocessor* Preprocessor) {
  if (Columns <= 0) return true;
  const bool preprocess = Preprocessor && List && List->Count() > 0;
  std::string line;
  for (int32_t i = 0; i < Columns; ++i) {
    std::string value = Query.GetString(i);
    if (preprocess) Preprocessor->PreprocItem(value, i, List->Item(0));
    line += URLEncode(value);
    line += kFieldEnd;
  }
  if (Context && Context->LineCallback) Context->LineCallback(*Context, Query, line);
  if (List) {
    if (SkipRepeat && List->Count() > 0 && List->Item(List->Count() - 1) == line) return true;
    List->Add(line);
  }
  if (Line) *Line = std::move(line);
  return true;
}

// ---- reading and changing result text -------------------------------------------------------

void BuildHeaderIndex(const std::string& Text, THeaderIndexList& Index) {
  Index.clear();
  const std::string_view header = TrimView(std::string_view(Text).substr(0, Text.find('\n')));
  size_t start = 0;
  while (start <= header.size()) {
    const size_t amp = header.find(kFieldEnd, start);
    const size_t end = amp == std::string_view::npos ? header.size() : amp;
    const std::string_view name = TrimView(header.substr(start, end - start));
    if (name.empty()) break;
    Index.push_back({LowerCaseAscii(std::string(name)), static_cast<int32_t>(Index.size())});
    start = end + 1;
  }
}

void RemoveHeaderLine(std::string& Text, bool EndWithLineBreak) {
  const size_t lf = Text.find('\n');
  Text.erase(0, lf == std::string::npos ? Text.size() : lf + 1);
  if (EndWithLineBreak && !Text.empty() && Text.back() != '\n') Text += kLineEnd;
}

bool ParseResultHeader(std::string& Text, THeaderIndexList& Index, bool KeepHeader) {
  BuildHeaderIndex(Text, Index);
  if (!KeepHeader) RemoveHeaderLine(Text, true);
  return !Index.empty();
}

int32_t HeaderColumnIndex(const std::string& Column, const THeaderIndexList& Index) {
  // Names of one table mostly share their beginnings: the last byte rejects
  // most of them at once.
  const char last = Column.empty() ? '\0' : LowerAscii(Column.back());
  for (const THeaderIndexEntry& entry : Index)
    if (entry.Header.size() == Column.size() && (Column.empty() || entry.Header.back() == last) &&
        IsLowerCaseOf(entry.Header, Column))
      return entry.Index;
  return -1;
}

std::string GetResultField(std::string_view Row, const std::string& Column, const THeaderIndexList& Index) {
  const int32_t position = HeaderColumnIndex(Column, Index);
  if (position < 0) return std::string();
  const std::string_view field = RowField(Row, position);
  // Decoded on the stack first: the value gets a block of its decoded
  // length, none at all when short.
  char decoded[kShortField];
  if (field.size() <= sizeof decoded) return std::string(decoded, URLDecodeTo(field, decoded));
  return URLDecode(field);
}

void GetResultField(std::string_view Row, const std::string& Column, const THeaderIndexList& Index,
                    std::string& Value) {
  const int32_t position = HeaderColumnIndex(Column, Index);
  const std::string_view field = position < 0 ? std::string_view() : RowField(Row, position);
  // Straight into Value, cut to length after (decoding never lengthens a
  // text), unless Row lies in Value's block.
  const auto from = reinterpret_cast<uintptr_t>(Row.data());
  const auto block = reinterpret_cast<uintptr_t>(Value.data());
  if (from + Row.size() <= block || from >= block + Value.capacity() + 1) {
    Value.resize(field.size());
    Value.resize(static_cast<size_t>(URLDecodeTo(field, Value.data()) - Value.data()));
  } else {
    Value = URLDecode(field);
  }
}

bool SetResultField(std::string& Row, const std::string& Column, const std::string& Value,
                    const THeaderIndexList& Index) {
  bool found = false;
  std::string row;
  for (const THeaderIndexEntry& entry : Index) {
    if (IsLowerCaseOf(entry.Header, Column)) {
      row += URLEncode(Value);
      found = true;
    } else {
      row += RowField(Row, entry.Index);
    }
    row += kFieldEnd;
  }
  Row = std::move(row);
  return found;
}

void SetResultFieldAt(std::string& Row, int32_t Position, const std::string& Value) {
  const size_t before = Position > 0 ? NthFieldEnd(Row, Position) : std::string::npos;
  const size_t after = NthFieldEnd(Row, Position + 1);
  std::string row = before == std::string::npos ? std::string() : Row.substr(0, before + 1);
  row += URLEncode(Value);
  row += after == std::string::npos ? Row : Row.substr(after);
  Row = std::move(row);
}

bool ResultHasNoRows(const std::string& Text) { return Text.empty() || Text.find('\n') == Text.size() - 1; }

std::string ResultRowToParams(const std::string& Text) {
  std::string rows = Text;
  THeaderIndexList index;
  ParseResultHeader(rows, index, false);
  std::string params;
  if (rows.empty()) return params;
  const std::string first = rows.substr(0, rows.find('\n'));
  for (const THeaderIndexEntry& entry : index)
    AppendEncodedParam(params, entry.Header, URLDecode(RowField(first, entry.Index)));
  return params;
}

std::vector<std::string> ResultRows(std::string Text, THeaderIndexList& Index) {
  std::vector<std::string> rows;
  if (!ParseResultHeader(Text, Index, false)) return rows;
  size_t from = 0;
  while (from < Text.size()) {
    size_t end = Text.find('\n', from);
    if (end == std::string::npos) end = Text.size();
    const std::string row = Trim(Text.substr(from, end - from));
    from = end + 1;
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

// ---- parameter strings -----------------------------------------------------------------------

void AppendEncodedParam(std::string& Params, const std::string& Name, const std::string& Value) {
  Params += Name;
  Params += kPairMark;
  Params += URLEncode(Value);
  Params += kFieldEnd;
}

void ParseParamString(const std::string& Params, TDBParamList& List, bool Clear, bool AcceptUnderscore,
                      bool SkipTypeLookup) {
  if (Clear) List.clear();
  const std::string_view text(Params);
  size_t start = 0;
  while (start < text.size()) {
    const size_t amp = text.find(kFieldEnd, start);
    const size_t end = amp == std::string_view::npos ? text.size() : amp;
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    const size_t mark = piece.find(kPairMark);
    if (mark == std::string_view::npos) continue;
    const std::string_view name = TrimView(piece.substr(0, mark));
    const size_t valueEnd = piece.find(kPairMark, mark + 1);
    const std::string_view raw =
        TrimView(piece.substr(mark + 1, valueEnd == std::string_view::npos ? valueEnd : valueEnd - mark - 1));
    if (name.empty()) continue;
    if (!AcceptUnderscore && name.find('_') != std::string_view::npos) continue;
    TDBParam param;
    param.Field = std::string(name.substr(0, kMaxFieldName));
    param.FieldType = ftString;
    if (!SkipTypeLookup) {
      param.FieldType = ColumnFieldType(param.Field);
      if (param.FieldType == ftUnknown) continue;
    }
    param.Value = URLDecode(std::string(raw));
    if (param.FieldType == ftNumber) {
      const int32_t number = AnsiToInt(param.Value);
      if (number < 0) param.Value = std::to_string(number);
    }
    List.push_back(std::move(param));
  }
}

std::string FindParamValue(const TDBParamList& List, const std::string& Name, bool* Found) {
  const std::string name = LowerCaseAscii(Name);
  for (const TDBParam& param : List) {
    if (!IsLowerCaseOf(name, param.Field)) continue;
    if (Found) *Found = true;
    return param.Value;
  }
  if (Found) *Found = false;
  return std::string();
}

TDBFieldType ColumnFieldType(const std::string& Column) {
  if (!IsPlainColumnName(Column)) return ftUnknown;
  EnsureCalendarCore();
  const std::shared_ptr<const TCalendarDefinitions> definitions = CalendarDefinitions();
  bool defined = false;
  for (const std::string& table : definitions->CreateTable) defined = defined || DefinesColumn(table, Column);
  if (!defined) return ftUnknown;
  for (const std::string& table : definitions->CreateTable) {
    bool found = false;
    const TDBFieldType type = SQLColumnFieldType(Column, table, found);
    if (found) return type;
  }
  return ftUnknown;
}

// ---- unit start-up --------------------------------------------------------------------------

void InitializeGWResultText() { gFirstRow.Previous = SetConfigGroupware(&gFirstRow); }

void FinalizeGWResultText() {
  // Only our own reader is taken back; one a test served since stays.
  IConfigGroupware* current = SetConfigGroupware(gFirstRow.Previous);
  if (current != &gFirstRow) SetConfigGroupware(current);
  gFirstRow.Previous = nullptr;
}

}  // namespace gs
