// Account filters written like a SQL condition over API property names
// ("U_Type = 0 and u_alias like 'jo%'"), tested on one account record where
// no database applies them.
//
// Account enumerations do not come here: their filters are parsed by the
// accounts subsystem into whitelisted columns and bound values
// (accounts/AccountFilter.h), which both storage roads apply alike from the
// start of the process. This evaluator reads any API property but needs the
// expression engine of mail flow: until that is served, every non-empty
// condition is False, which would empty every filtered walk.
//
// Every property name of the condition is replaced by the account's value
// (text quoted, numbers in decimal), every LIKE test (with NOT) by true or
// false, and the text that results goes to the expression engine of mail
// flow (IConfigMailFlow). A name takes the id and kind of the API property
// table, whatever constant source the variable table was read from, so a
// filter means the same in every process.
#pragma once

#include <string>

#include "db/StructureUnit.h"

namespace gs {

// True for an empty condition; False when the rewritten text is no valid
// expression (an unknown name, a value that cannot be read, a mistyped
// operator) or the engine raises. Never raises; callable from any thread.
bool EvaluateAccountCondition(const std::string& condition, const TUserSetting& account);
// The text handed to the expression engine for a non-empty condition.
std::string RewriteAccountCondition(const std::string& condition, const TUserSetting& account);

}  // namespace gs
