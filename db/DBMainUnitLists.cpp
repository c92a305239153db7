/*
 * Serves mailing lists whose members live in a database. A list source is SQL text, or the name of
 * a file holding it, and ListSQLPart splits it into a SELECT and a DELETE part. DBListDeleteMember
 * turns the DELETE part into a template with bound values and runs it for one address.
 * DBExportListMembers runs the SELECT part and writes one text line per member, formatted by
 * ListMemberLine, to a file.
 */
#include "db/DBMainUnitLists.h"

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "db/DBInterface.h"
#include "db/DBMainUnit.h"
#include "mime/MimeUnitText.h"
#include "runtime/CommandUnitFiles.h"

namespace gs {

namespace {

constexpr const char* kListDeleteUnquoted = "List removal statement holds its address inside a longer literal: ";
constexpr const char* kCannotWriteListFile = "Cannot write list member file ";

// Changes single bytes and never the length, so a position found in the upper-case copy also fits
// the original text; ListSQLPart relies on that.
std::string UpperCaseAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// A list statement runs as one line.
std::string OneLine(const std::string& text) { return ReplaceFlags(text, "\r\n", " ", rfReplaceAll); }

// The DELETE part as a builder template: every "%s" becomes a bound value
// (with the author's quotes around it dropped), every other "%" a literal
// one. False when a "%s" sits inside a longer quoted literal, where a bound
// value cannot stand.
bool DeleteTemplate(const std::string& statement, std::string& templ, size_t& count) {
  templ.clear();
  count = 0;
  char quote = 0;  // the quote of the literal being read, 0 outside one
  for (size_t i = 0; i < statement.size(); ++i) {
    const char c = statement[i];
    // Tested before the plain "%" below, which would otherwise double the sign and lose the
    // marker.
    if (c == '%' && i + 1 < statement.size() && statement[i + 1] == 's') {
      if (quote) {
        // Only a literal that is exactly "'%s'" gives way to the value.
        const bool whole = i > 0 && statement[i - 1] == quote && i + 2 < statement.size() &&
                           statement[i + 2] == quote && !templ.empty() && templ.back() == quote;
        // "a='%s'" passes and becomes "a=%s", while "a LIKE '%s%'" fails because a "%" follows the
        // marker instead of the closing quote.
        if (!whole) return false;
        // The opening quote was already copied when it was read, so it is taken back here.
        templ.pop_back();
        ++i;  // past "s"
        ++i;  // past the closing quote
        // The closing quote is stepped over and never reaches the toggle below, so the literal has
        // to be ended by hand.
        quote = 0;
      } else {
        ++i;
      }
      templ += "%s";
      ++count;
      continue;
    }
    if (c == '%') {
      templ += "%%";
      continue;
    }
    if (c == '\'' || c == '"') {
      // A quote of the other kind inside a literal does not end it. A doubled quote closes and
      // reopens the literal, which leaves the state as it was.
      if (!quote)
        quote = c;
      else if (quote == c)
        quote = 0;
    }
    templ += c;
  }
  return true;
}

}  // namespace

std::string ListSQLPart(const std::string& source, bool selectPart) {
  std::string text = source;
  // A dot only hints at a file name. SQL such as "SELECT m.a FROM m" has one too, and stays as it
  // is when no such file exists.
  if (source.find('.') != std::string::npos) {
    std::string name = Trim(source);
    if (!IsAbsolutePath(name)) name = ConfigFilePath(name, "", false);
    if (FileExistsUtf8(name, true)) text = LoadFileToString(name, false, true, false);
  }
  // Done before the separator is looked for, and for the whole text, so a "|" inside a quoted
  // literal changes as well.
  text = ReplaceFlags(text, "|", ";", rfReplaceAll);
  size_t skip = 4;
  size_t sep = text.find(kListSQLSeparator);
  if (sep == std::string::npos) {
    sep = UpperCaseAscii(text).find(kListSQLDeleteStart);
    // Without a separator the match is itself the start of the DELETE statement, so nothing is
    // skipped.
    skip = 0;
  }
  if (!selectPart) return sep == std::string::npos ? std::string() : Trim(std::string_view(text).substr(sep + skip));
  // The SELECT part keeps the separator's first line break, which the trim drops.
  return sep == std::string::npos ? text : Trim(std::string_view(text).substr(0, sep + 1));
}

bool DBListDeleteMember(const std::string& connection, const std::string& source, const std::string& address) {
  const std::string part = ListSQLPart(source, false);
  // A DELETE without a marker would not depend on the address at all, so it is refused before a
  // query is taken.
  if (part.empty() || part.find("%s") == std::string::npos) return false;
  const std::string statement = OneLine(part);
  std::string templ;
  size_t count = 0;
  if (!DeleteTemplate(statement, templ, count)) {
    LogDBError(kListDeleteUnquoted + statement, "");
    return false;
  }
  TDBQuery* query = GetQueryLocked(true, connection, 0);
  if (!query) return false;
  bool result = false;
  TDBQueryBuilder builder;
  // The address is repeated once per marker: a statement naming it twice gets two equal values.
  builder.AppendVariantArray(templ, std::vector<TVarRec>(count, TVarRec(address)));
  std::string err;
  // No row count is asked for, so true means the statement ran, not that a member was removed.
  if (builder.ProcessQuery(*query, err, false, nullptr, false, true))
    result = true;
  else
    LogDBError(err, builder.LogText(*query));
  UnlockAndReleaseQuery(query);
  return result;
}

std::vector<std::string> ListExportFields(const std::string& fields) {
  std::vector<std::string> names;
  // The added ";" closes the last name, so the loop needs no extra step for it.
  std::string list = fields + ";";
  for (size_t semi = list.find(';'); semi != std::string::npos; semi = list.find(';')) {
    std::string name = Trim(std::string_view(list).substr(0, semi));
    // The first empty name ends the list: "a;;b" gives only a.
    if (name.empty()) break;
    if (name.size() > 255) name.resize(255);
    names.push_back(std::move(name));
    list.erase(0, semi + 1);
  }
  return names;
}

std::string ListMemberLine(const std::string& address, const std::string* optionColumn,
                           const std::vector<TListMemberValue>& fields, bool fieldsAsked) {
  // Address x, option "2" and field City with value Rome give "x;2;&City=Rome&"; option "0" gives
  // "x;;&City=Rome&".
  std::string line = address + ";";
  if (optionColumn) {
    const int32_t option = AnsiToInt(*optionColumn);
    if (option > 0) line += IntToStrA(option);
  }
  if (fieldsAsked) {
    line += ";&";
    for (const TListMemberValue& field : fields)
      if (field.Read) line += field.Name + "=" + URLEncode(field.Value) + "&";
  }
  return line;
}

bool DBExportListMembers(const std::string& connection, const std::string& source, const std::string& fileName,
                         const char* fields) {
  const std::string select = OneLine(Trim(ListSQLPart(source, true)));
  // Null and "" differ: null leaves out the field block, while "" gives each line an empty one,
  // ";&".
  const std::vector<std::string> names = fields ? ListExportFields(fields) : std::vector<std::string>();
  TDBQuery* query = GetQueryLocked(true, connection, 0);
  if (!query) return false;
  bool result = false;
  try {
    query->SQL().Clear();
    query->SQL().Add(select);
    query->Open();
    const bool multi = query->Fields().Count() > 1;
    std::string content;
    // Reused for every row. Value may still hold an earlier row's text when Read is false, which
    // is why ListMemberLine looks at Read first.
    std::vector<TListMemberValue> values(names.size());
    for (; !query->Eof(); query->Next()) {
      const std::string address = query->FieldUTF8ByIndex(0);
      const std::string option = multi ? query->FieldUTF8ByIndex(1) : std::string();
      for (size_t i = 0; i < names.size(); ++i) {
        values[i].Name = names[i];
        try {
          values[i].Value = query->FieldUTF8ByName(names[i]);
          values[i].Read = true;
        } catch (const std::exception&) {
          // A name the SELECT does not return only drops that field from the line; the export goes
          // on.
          values[i].Read = false;
        }
      }
      content += ListMemberLine(address, multi ? &option : nullptr, values, fields != nullptr);
      content += "\r\n";
    }
    query->Close();
    // Written as a whole through a temporary name: a reader never sees half a list.
    result = SaveStringToFile(content, fileName, false, false, true, true);
    if (!result) LogDBError(std::string(kCannotWriteListFile) + fileName, select);
  } catch (const std::exception& e) {
    LogDBError(e.what(), select);
  }
  UnlockAndReleaseQuery(query);
  return result;
}

}  // namespace gs
