// Person names from account and contact names: the split into first, middle
// and last name and a title, and the name under which an account is listed in
// the hierarchical address book.
#pragma once

#include <string>

#include "db/StructureUnit.h"

namespace gs {

// Splits Name (Fallback when Name is empty) into its parts: "Last, First
// Middle" as it stands, "First Middle Last" with the last word as surname; a
// first word after the comma that holds "." is a title ("Smith, Dr. John").
// Always True.
bool SplitPersonName(const std::string& Name, const std::string& Fallback, std::string& First, std::string& Last,
                     std::string& Middle, std::string& Title);

// A group's address-book folder name; else the part of the account's name
// after its first ";"; else the account's address.
std::string AccountHABName(const TUserSetting& Account);

}  // namespace gs
