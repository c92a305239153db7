// Part of unit AccountUnit; include AccountUnit.h.
// The condition an account enumeration may carry, such as "U_Type = 0":
// terms joined by AND, each a property, an operator and a value:
//
//   condition := term { AND term }
//   term      := property ( = | <> | != | < | <= | > | >= ) value
//              | property LIKE 'mask'        (text properties; % any run,
//                                               _ one character, \ escapes)
//   value     := integer | 'text'            ('' inside text is one quote)
//
// Names and keywords are case-insensitive. Only the properties of the table
// below are known; anything else (other names, OR, parentheses, a missing
// value, trailing words) refuses the whole condition, so no text of a filter
// ever reaches SQL: the database road binds the parsed values to the
// whitelisted columns, and the file road compares the record's own values.
//
// A property stands for the Users column of the same name, and on the file
// road takes the value that column holds for the account (U_Type the kind,
// U_Name the whole display name, U_DomainAdmin the administrator type, ...),
// so both roads give the same accounts. Known: U_Type, U_Name, U_Alias,
// U_Mailbox, U_Admin, U_DomainAdmin, U_AccountDisabled, U_AuthMode. The user properties read 0 or "" on
// other kinds of account. Text compares without letter case on the file
// road (the column values are lower-case where the lookups need it).
//
// The names are matched here, not through the API's numbered property
// tables, so the filter works from the start of the process whatever numbers
// the loaded API variable table gives them.
#pragma once

#include <string>
#include <vector>

#include "db/DBMainUnitLookup.h"
#include "db/StructureUnit.h"

namespace gs {

inline constexpr size_t kAccountFilterMax = 255;
inline constexpr size_t kAccountFilterTermsMax = 16;

// Parses a condition into its terms (Column: the whitelisted column name,
// Operator: one of = <> < <= > >= LIKE, Value: the literal's text). An empty
// or blank condition gives no terms. False (and no terms) for anything the
// grammar refuses, a text longer than kAccountFilterMax or more than
// kAccountFilterTermsMax terms.
bool ParseAccountFilter(const std::string& condition, std::vector<TAccountFilterTerm>& terms);
// Whether the account meets every term (as the database would compare the
// account's row). Terms that did not come from ParseAccountFilter fail.
bool AccountMatchesFilter(const std::vector<TAccountFilterTerm>& terms, const TUserSetting& account);
// Parse and match in one: True for an empty condition, False for one that
// does not parse. The file road's filter function unless replaced.
bool EvaluateAccountFilter(const std::string& condition, const TUserSetting& account);

}  // namespace gs
