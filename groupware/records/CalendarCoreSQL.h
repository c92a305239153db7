// Part of the calendar core: the keys of groupware rows (identifiers), the
// tokens of sessions and tickets, and the small SQL builders that turn a
// parameter string into an INSERT or UPDATE of one item.
//
// An identifier is 12 lower-case hex characters: the local time in DOS
// date-time form (8 digits) and 16 bits of which the low 12 count ids made
// in this process and the high 4 are drawn once per process; a process that
// makes more than 4096 ids in one two-second step moves its time field on,
// so its ids never repeat. A token is the MD5 digest, in lower-case hex, of
// a counter, 128 random bits and the time.
#pragma once

#include <cstdint>
#include <string>

#include "db/DBTypes.h"

namespace gs {

// The text of an identifier from its time field and its 16-bit rest: each
// in hex with an even digit count, lower case, "0"-padded on the left to 12.
std::string GroupwareIDText(uint32_t FileDate, uint32_t Rest);
std::string NewGroupwareID();
std::string NewUniqueToken();

// Builds the statement that writes one item: an INSERT when ItemID is empty
// (a new id is made and handed back in ItemID) or ForceInsert is set, else
// an UPDATE of the row whose IDColumn is ItemID (empty when nothing is left
// to set). FieldString carries the caller's columns (names with "_" refused);
// ExtraParams the key and link columns. Columns that no table definition
// has are dropped. The statement is also stored in SQL.
std::string BuildItemSQL(std::string& SQL, const std::string& FieldString, std::string& ItemID,
                         const std::string& Table, const std::string& IDColumn, std::string ExtraParams,
                         bool ForceInsert, const std::string& WhereSuffix);
// "column=literal" for each entry, joined by ",".
std::string BuildSetClause(const TDBParamList& List);
// "(columns) VALUES (literals)"; empty for an empty list.
std::string BuildInsertClause(const TDBParamList& List);
// Puts Assignment first in the SET list of an UPDATE; other statements come
// back unchanged.
std::string AddUpdateSetClause(const std::string& SQL, const std::string& Assignment);
// "And (condition)", or "And condition" when Plain; empty for an empty one.
std::string SQLAndCondition(const std::string& Condition, bool Plain);
// The columns of the ","-list Required that the SELECT list of Select lacks,
// each as "," blank and the column.
std::string AppendMissingColumns(const std::string& Required, const std::string& Select);

// Forgets the identifier state, so the next id draws anew (tests).
void ResetGroupwareIDs();

}  // namespace gs
