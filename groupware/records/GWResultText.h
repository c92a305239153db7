// Unit GWResultText: the two text forms in which groupware records travel.
//
// A result text is a header line of column names, each followed by "&",
// then one line per row of URL-encoded values, each followed by "&"; every
// line ends in CR LF. An empty result set is the header line alone, a failed
// or column-less query the empty text. A parameter string is a run of
// name "=" URL-encoded value "&" pairs, the record form that writes take.
//
// Readers never fail: an unknown column reads as empty, a malformed "%"
// sequence stays as it is and a pair without "=" is ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/DBTypes.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

class TAnsiStringList;
class TCDBQuery;
struct TResultAttributes;

// The groupware API's output context: when List is set the lines go there
// (after what it holds already; the caller owns it), and LineCallback may
// rewrite each row's line after it is built and before it is stored.
struct GWOutputContext {
  TAnsiStringList* List = nullptr;
  std::function<void(GWOutputContext& Context, TCDBQuery& Query, std::string& Line)> LineCallback;
};

// Rewrites the values of one column while a result text is built. The base
// leaves values alone; subclasses override ProcessItem. One build at a time
// uses an object, which caches the column's position.
class TItemPreprocessor {
public:
  explicit TItemPreprocessor(const std::string& ItemName_);
  virtual ~TItemPreprocessor() = default;

  // Entry is the value of column Index of a row; Header the first line of
  // the text being built, indexed on the first call.
  void PreprocItem(std::string& Entry, int32_t Index, const std::string& Header);
  virtual void ProcessItem(std::string& Entry);

  std::string ItemName;    // lower case
  int32_t ItemIndex = -1;  // -1 until found in a header
};

// ---- building result text -------------------------------------------------------------

// The result text of a query, run in the database thread-session pool; query
// errors leave an empty text (or what the context's list held).
std::string GWQueryToText(const std::string& SQL, TResultAttributes* Attrb = nullptr, bool SkipRepeats = false,
                          GWOutputContext* Context = nullptr, TItemPreprocessor* Preprocessor = nullptr);
// Adds the header line of the query's columns (when it has any); returns
// their number.
int32_t AddGWFieldNamesLine(TCDBQuery& Query, TAnsiStringList& List);
// Builds the line of the query's current row. With SkipRepeat a line equal
// to the list's last one is neither added nor handed out. Always True.
bool AddGWRecordLine(TCDBQuery& Query, TAnsiStringList* List, int32_t Columns, bool SkipRepeat,
                     std::string* Line = nullptr, GWOutputContext* Context = nullptr,
                     TItemPreprocessor* Preprocessor = nullptr);

// ---- reading and changing result text --------------------------------------------------

// Indexes the header and, unless KeepHeader, removes it (a remaining text
// gets a closing CR LF). True when the header has a column.
bool ParseResultHeader(std::string& Text, THeaderIndexList& Index, bool KeepHeader);
// The column names of the text's first line, lower-cased, up to the first
// empty one.
void BuildHeaderIndex(const std::string& Text, THeaderIndexList& Index);
void RemoveHeaderLine(std::string& Text, bool EndWithLineBreak);
// The column's position (its name in any case); -1 when absent.
int32_t HeaderColumnIndex(const std::string& Column, const THeaderIndexList& Index);
// The decoded value of the column in one row; empty when the header lacks it.
std::string GetResultField(std::string_view Row, const std::string& Column, const THeaderIndexList& Index);
// The same into Value, whose capacity is reused: for loops over many rows.
// Row may lie in Value.
void GetResultField(std::string_view Row, const std::string& Column, const THeaderIndexList& Index,
                    std::string& Value);
// The row rebuilt over the header with the column's value replaced; fields
// beyond the header are dropped, missing ones become empty. True when the
// header has the column.
bool SetResultField(std::string& Row, const std::string& Column, const std::string& Value,
                    const THeaderIndexList& Index);
// Replaces field Position (from 0) of the row; past the last field the
// value is appended as a new one.
void SetResultFieldAt(std::string& Row, int32_t Position, const std::string& Value);
// True for the empty text and for a text whose only line break ends its
// first line.
bool ResultHasNoRows(const std::string& Text);
// The rows of a result text, its header removed and indexed into Index;
// each row trimmed, empty ones dropped.
std::vector<std::string> ResultRows(std::string Text, THeaderIndexList& Index);
// The first row of a result text as a parameter string (lower-case names).
std::string ResultRowToParams(const std::string& Text);

// ---- parameter strings ------------------------------------------------------------------

void AppendEncodedParam(std::string& Params, const std::string& Name, const std::string& Value);
// Appends the pairs of Params to List (emptied first with Clear). Names with
// "_" are dropped unless AcceptUnderscore; unless SkipTypeLookup, so are
// names that no table definition has as a column (the others get its type).
void ParseParamString(const std::string& Params, TDBParamList& List, bool Clear, bool AcceptUnderscore,
                      bool SkipTypeLookup);
// The value of the first entry named Name (any case); empty when none.
std::string FindParamValue(const TDBParamList& List, const std::string& Name, bool* Found = nullptr);
// The column's type in the first table definition that has it; ftUnknown
// when none has it or the name is no plain column name, so such names never
// reach SQL built from a parameter string.
TDBFieldType ColumnFieldType(const std::string& Column);

// Serves the property query's reader of a result text's first row.
void InitializeGWResultText();
void FinalizeGWResultText();

}  // namespace gs
