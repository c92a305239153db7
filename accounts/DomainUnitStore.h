// Part of unit DomainUnit (internal): what the unit's file and database roads
// share.
#pragma once

#include <cstddef>
#include <exception>
#include <string>

#include "db/DBMainUnit.h"
#include "runtime/CommandUnit.h"

namespace gs {

// Up to maxBytes from the start of a file; False when it cannot be opened. A
// read that fails part-way keeps what was read.
bool ReadFileHead(const std::string& fileName, size_t maxBytes, std::string& data);

// Runs a database road inside the database thread session once the accounts
// database is ready; False when it is not or the road raised.
template <typename F>
bool InAccountsDatabase(F body) {
  if (!DBInitAccounts(false, true)) return false;
  const bool entered = DBThreadSession(true);
  bool result = false;
  try {
    result = body();
  } catch (const std::exception& e) {
    WriteLogException(ltMaintenance, kLogSystemSource, e, 1, 0);
  }
  if (entered) DBThreadSession(false);
  return result;
}

}  // namespace gs
