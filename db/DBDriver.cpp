#include "db/DBDriver.h"

namespace gs {

namespace {

constexpr const char* kNamedParameter = "Named parameters are not supported";

}  // namespace

void TDBDriverQueryBase::BindString(const std::string&, const std::string&) { throw EDatabaseError(kNamedParameter); }

void TDBDriverQueryBase::BindInt64(const std::string&, int64_t) { throw EDatabaseError(kNamedParameter); }

}  // namespace gs
