// TDBQueryBuilder and the whitelisted forms of client filters and sorts.
#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "db/DBInterface.h"

namespace gs {

namespace {

constexpr const char* kIncorrectCall = "incorrect call to querybuilder";
constexpr const char* kInvalidFormatArgs = "Invalid arguments to FormatSQL";
constexpr const char* kInvalidProcessArgs = "Invalid arguments to ProcessQuery";
constexpr const char* kFilterOperators[] = {"=", "<>", "!=", "<", "<=", ">", ">=", "LIKE"};

// The whitelisted spelling of a column named by a client, or "".
std::string WhitelistedColumn(const std::vector<std::string>& columns, const std::string& name) {
  const std::string lower = LowerCaseAscii(Trim(name));
  for (const std::string& column : columns)
    if (!lower.empty() && LowerCaseAscii(column) == lower) return column;
  return "";
}

std::string UpperCaseAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// The template with "%s" replaced by text(i) for parameter i (0-based) and
// "%%" by "%"; any other directive, or too few parameters, goes to the
// format routine, which logs the fault and falls back as it does everywhere.
template <typename TText>
std::string ExpandTemplate(std::string_view pattern, size_t count, TText text) {
  std::string out;
  out.reserve(pattern.size() + 8 * count);
  size_t next = 0, from = 0;
  for (size_t pos = pattern.find('%'); pos != std::string::npos; pos = pattern.find('%', from)) {
    out.append(pattern, from, pos - from);
    const char d = pos + 1 < pattern.size() ? pattern[pos + 1] : '\0';
    if (d == '%') {
      out += '%';
    } else if (d == 's' && next < count) {
      out += text(next++);
    } else {
      std::vector<TVarRec> args;
      for (size_t i = 0; i < count; ++i) args.emplace_back(text(i));
      return FormatAnsiArray(std::string(pattern), args.data(), args.size());
    }
    from = pos + 2;
  }
  out.append(pattern, from, std::string::npos);
  return out;
}

// The statement text of a template with count parameters, its markers
// those of kind. Kept out of the path of a statement run again.
[[gnu::noinline]] void BuildText(TDBQuery::TBuiltText& built, std::string_view pattern, size_t count,
                                 TDBType kind) {
  built.SQL = ExpandTemplate(pattern, count, [kind](size_t i) {
    return SQLParameterMarker(kind, static_cast<int32_t>(i + 1));
  });
  built.Template = pattern;
  built.Kind = kind;
  built.Params = count;
}

// The values that bind, each followed by ",", up to the first that does not
// (a kind other than integer and string, or text holding a zero byte).
[[gnu::cold]] void AppendValues(std::string& out, std::span<const TDBQueryParam> params) {
  for (const TDBQueryParam& p : params) {
    if (p.Kind == TDBQueryParam::pkInteger || p.Kind == TDBQueryParam::pkInt64)
      out += Int64ToStrA(p.Int) + ",";
    else if (p.Kind == TDBQueryParam::pkString && p.Str.find('\0') == std::string::npos)
      out += (p.Secret ? std::string(kMaskedSecret) : p.Str) + ",";
    else
      return;
  }
}

// A template text for code-given names: a "%" stands doubled.
std::string TemplateText(const std::string& s) { return ReplaceFlags(s, "%", "%%", rfReplaceAll); }

}  // namespace

void TDBQueryBuilder::Append(std::string_view sqlPart, std::initializer_list<TVarRec> params) {
  AppendParams(sqlPart, params.begin(), params.size());
}

void TDBQueryBuilder::AppendVariantArray(const std::string& sqlPart, const std::vector<TVarRec>& params) {
  AppendParams(sqlPart, params.data(), params.size());
}

void TDBQueryBuilder::ReserveParams(size_t count) {
  // Room for a whole part at once, growing geometrically: a statement
  // appended to row by row does not move all its values at every row.
  const size_t needed = FCount + count;
  if (needed > kFewParams && needed > FMore.capacity())
    FMore.reserve(std::max(needed, 2 * std::max(FMore.capacity(), kFewParams)));
}

TDBQueryParam& TDBQueryBuilder::AddMoreParam() {
  if (FCount == kFewParams) {
    // One more than the builder holds itself: all of them move out.
    FMore.clear();
    FMore.reserve(std::max(FMore.capacity(), 2 * kFewParams));
    for (TDBQueryParam& param : std::span(Few(), kFewParams)) FMore.push_back(std::move(param));
  }
  ++FCount;
  return FMore.emplace_back();
}

TDBQueryBuilder& TDBQueryBuilder::operator=(const TDBQueryBuilder& other) {
  if (this == &other) return *this;
  // Past kFewParams the values are all in FMore, the slots moved from.
  const size_t few = other.FCount <= kFewParams ? other.FCount : 0;
  for (size_t i = 0; i < few; ++i) SetFew(i, other.Few()[i]);
  FMore = other.FMore;
  FCount = other.FCount;
  FShortLength = other.FShortLength;
  std::memcpy(FShortPattern, other.FShortPattern, FShortLength);
  FLongPattern = other.FLongPattern;
  return *this;
}

TDBQueryBuilder& TDBQueryBuilder::operator=(TDBQueryBuilder&& other) noexcept {
  if (this == &other) return *this;
  const size_t few = other.FCount <= kFewParams ? other.FCount : 0;
  for (size_t i = 0; i < few; ++i) SetFew(i, std::move(other.Few()[i]));
  FMore = std::move(other.FMore);
  other.FMore.clear();
  FCount = std::exchange(other.FCount, 0);
  FShortLength = std::exchange(other.FShortLength, 0);
  std::memcpy(FShortPattern, other.FShortPattern, FShortLength);
  FLongPattern = std::move(other.FLongPattern);
  other.FLongPattern.clear();
  return *this;
}

// Inlined: a part that still fits in the builder is copied in place, row
// after row.
[[gnu::always_inline]] inline void TDBQueryBuilder::AppendPattern(std::string_view part) {
  if (FLongPattern.empty() && part.size() <= kShortPattern - FShortLength) {
    if (!part.empty()) std::memcpy(FShortPattern + FShortLength, part.data(), part.size());
    FShortLength += static_cast<uint32_t>(part.size());
    return;
  }
  AppendLongPattern(part);
}

[[gnu::noinline]] void TDBQueryBuilder::AppendLongPattern(std::string_view part) {
  if (FLongPattern.empty()) {
    FLongPattern.reserve(FShortLength + part.size());
    FLongPattern.assign(FShortPattern, FShortLength);
    FShortLength = 0;
  }
  FLongPattern += part;
}

void TDBQueryBuilder::AppendParams(std::string_view sqlPart, const TVarRec* params, size_t count) {
  ReserveParams(count);
  for (const TVarRec& p : std::span(params, count)) {
    TDBQueryParam::TKind kind;
    switch (p.Kind) {
      case TVarRec::vtInteger: kind = TDBQueryParam::pkInteger; break;
      case TVarRec::vtInt64: kind = TDBQueryParam::pkInt64; break;
      case TVarRec::vtString: kind = TDBQueryParam::pkString; break;
      case TVarRec::vtBoolean: kind = TDBQueryParam::pkBoolean; break;
      case TVarRec::vtPointer: kind = TDBQueryParam::pkPointer; break;
      default: throw Exception(kIncorrectCall);
    }
    TDBQueryParam& param = AddParam();
    param.Kind = kind;
    if (kind == TDBQueryParam::pkString)
      param.Str = p.Str;
    else if (kind != TDBQueryParam::pkPointer)
      param.Int = p.Int;
  }
  AppendPattern(sqlPart);
}

void TDBQueryBuilder::AppendSecret(const std::string& sqlPart, const std::string& value) {
  ReserveParams(1);
  TDBQueryParam& param = AddParam();
  param.Kind = TDBQueryParam::pkString;
  param.Str = value;
  param.Secret = true;
  AppendPattern(sqlPart);
}

void TDBQueryBuilder::Append(const TDBQueryBuilder& other) {
  if (&other == this) {
    const TDBQueryBuilder copy(other);
    Append(copy);
    return;
  }
  const std::span<const TDBQueryParam> params = other.GetVarList();
  ReserveParams(params.size());
  for (const TDBQueryParam& p : params) AddParam() = p;
  AppendPattern(other.Pattern());
}

void TDBQueryBuilder::AppendStringCondition(const std::string& sqlPart, const std::string& name,
                                            const std::string& val) {
  if (val.empty()) {
    Append(sqlPart + " (" + name + " = '') ");
    return;
  }
  Append(sqlPart);
  Append(" (" + name + "=%s) ", {val});
}

bool TDBQueryBuilder::AppendFilter(const std::string& sqlPart, const std::vector<std::string>& columns,
                                   const std::string& column, const std::string& op, const std::string& value,
                                   TDBType dbType) {
  const std::string name = WhitelistedColumn(columns, column);
  std::string oper = UpperCaseAscii(Trim(op));
  if (name.empty() || std::find(std::begin(kFilterOperators), std::end(kFilterOperators), oper) ==
                          std::end(kFilterOperators))
    return false;
  if (oper == "!=") oper = "<>";
  std::string part = sqlPart + " " + TemplateText(name) + " " + oper + " %s";
  if (oper == "LIKE") part += " " + SQLLikeEscape(dbType);
  Append(part, {value});
  return true;
}

std::string TDBQueryBuilder::FormatSQL(TDBQuery& query) const {
  const TDBDetails details = query.Connection ? query.Connection->DBDetails : TDBDetails();
  std::vector<std::string> texts;
  const std::span<const TDBQueryParam> params = GetVarList();
  texts.reserve(params.size());
  for (const TDBQueryParam& p : params) {
    switch (p.Kind) {
      case TDBQueryParam::pkInteger:
      case TDBQueryParam::pkInt64: texts.push_back(Int64ToStrA(p.Int)); break;
      case TDBQueryParam::pkString:
        texts.push_back("'" + (p.Secret ? std::string(kMaskedSecret) : EscapeSQLString(p.Str, details, false)) + "'");
        break;
      default: throw Exception(kInvalidFormatArgs);
    }
  }
  return ExpandTemplate(Pattern(), texts.size(), [&](size_t i) -> const std::string& { return texts[i]; });
}

std::string TDBQueryBuilder::LogText(TDBQuery& query) const {
  try {
    return FormatSQL(query);
  } catch (const std::exception&) {
    return GetQueryPattern();
  }
}

bool TDBQueryBuilder::ProcessQuery(TDBQuery& query, std::string& err, bool open, std::string* pSQL, bool rethrow,
                                   bool retryIfConnectionFails, int64_t* pAffectedRows, bool shortenLog) const {
  err.clear();
  query.LastSQLState.clear();
  query.LastNativeError = 0;
  try {
    if (!query.Connection) throw EDatabaseError("The query has no connection");
    // Oracle binds by name, as its ODBC driver needs; every other kind by
    // position. Values never enter the statement text.
    const TDBType kind = query.Connection->DBType;
    const bool named = kind == dbtOracle;
    // Through ODBC the driver manager's "?" stands for PostgreSQL's "$n".
    const bool odbc = query.Connection->DBDriver == dbdODBC || query.Connection->DBDriver == dbdUnicodeODBC;
    const TDBType markerKind = odbc && kind == dbtPostgre ? dbtDefault : kind;
    // A statement built again from the same template (a row inserted after
    // row) takes the text built last time.
    TDBQuery::TBuiltText& built = query.BuiltText;
    const std::span<const TDBQueryParam> params = GetVarList();
    const std::string_view pattern = Pattern();
    const bool rebuilt = built.Template != pattern || built.Kind != markerKind || built.Params != params.size() ||
                         built.SQL.empty();
    if (rebuilt) BuildText(built, pattern, params.size(), markerKind);
    const std::string& sql = built.SQL;
    if (pSQL) *pSQL = sql;
    // A statement run again keeps its text (and so its prepared form); the
    // list's mark tells that nobody has changed it since.
    TDBStatementList& lines = query.SQL();
    if (rebuilt || !lines.Marked(TDBStatementList::smBuilt)) {
      if (lines.Count() != 1 || lines.Item(0) != sql) {
        lines.Clear();
        lines.Add(sql);
      }
      lines.Mark(TDBStatementList::smBuilt);
    }
    // The text with its values goes out after the statement is prepared.
    if (pSQL) [[unlikely]] {
      query.Prepare(retryIfConnectionFails);
      AppendValues(*pSQL, params);
    }
    if (!query.RunBuilt(params, named, pSQL != nullptr, open, retryIfConnectionFails, shortenLog, pAffectedRows))
      throw Exception(kInvalidProcessArgs);
    return true;
  } catch (const std::exception& e) {
    query.ReleaseParams();
    err = e.what();
    query.NoteError(e);
    if (rethrow) throw;
    return false;
  }
}

std::string SafeOrderBy(const std::string& clientText, const std::vector<std::string>& columns) {
  std::string out;
  size_t start = 0;
  while (start <= clientText.size()) {
    size_t end = clientText.find(',', start);
    if (end == std::string::npos) end = clientText.size();
    const std::string item = Trim(clientText.substr(start, end - start));
    const std::string column = WhitelistedColumn(columns, GetToken(item, 0, ' ', false, false, false, gtCollapse));
    const std::string direction = UpperCaseAscii(GetToken(item, 1, ' ', false, false, false, gtCollapse));
    const std::string extra = GetToken(item, 2, ' ', false, false, false, gtCollapse);
    if (column.empty() || !extra.empty() || !(direction.empty() || direction == "ASC" || direction == "DESC"))
      return "";
    if (!out.empty()) out += ", ";
    out += direction.empty() ? column : column + " " + direction;
    start = end + 1;
  }
  return out;
}

}  // namespace gs
