// Part of unit DBMainUnit: mailing lists whose members come from an SQL
// database. A list's SQL text holds a SELECT that lists the members and,
// optionally, a DELETE that removes one member ("%s" where the address goes).
#pragma once

#include <string>
#include <vector>

namespace gs {

// The separator line between the SELECT and the DELETE part.
inline constexpr const char* kListSQLSeparator = "\r\n;\r\n";
// Without a separator line the DELETE part starts at the line beginning so.
inline constexpr const char* kListSQLDeleteStart = "\nDELETE FROM ";

// The SELECT part (selectPart on) or the DELETE part (off) of a list's SQL
// text. A source holding "." may name a file (relative names lie in the
// configuration folder) that holds the text; "|" stands for ";".
std::string ListSQLPart(const std::string& source, bool selectPart);

// Removes one member with the DELETE part, the address bound as a value
// (never spliced into the text). False without a DELETE part holding "%s",
// without a connection, or when the statement fails (logged).
bool DBListDeleteMember(const std::string& connection, const std::string& source, const std::string& address);

// The field names of a ";"-separated list: each trimmed and cut to 255
// characters; an empty entry ends the list.
std::vector<std::string> ListExportFields(const std::string& fields);

// One exported field of a member row.
struct TListMemberValue {
  std::string Name;
  std::string Value;
  bool Read = false;  // a field that could not be read adds nothing
};

// One line of the member file (without its CR LF): the address, ";", the
// option column's number when given and above 0, and, when fields were
// asked for, ";&" followed by name=URL-encoded value& per field read.
std::string ListMemberLine(const std::string& address, const std::string* optionColumn,
                           const std::vector<TListMemberValue>& fields, bool fieldsAsked);

// Writes the members listed by the SELECT part into fileName, one line each,
// CR LF ended; fields (may be null) names further columns to export as URL
// parameters. The file is replaced as a whole. False when there is no
// connection, the statement fails, a row cannot be read or the file cannot
// be written; a failed export leaves an older file as it was.
bool DBExportListMembers(const std::string& connection, const std::string& source, const std::string& fileName,
                         const char* fields);

}  // namespace gs
