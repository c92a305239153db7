/*
 * Binds a list of parameters by position and supplies the refusal of named ones that a driver
 * inherits unless it overrides it.
 */
#include "db/DBDriver.h"

namespace gs {

namespace {

constexpr const char* kNamedParameter = "Named parameters are not supported";

}  // namespace

void TDBDriverQuery::BindParams(std::span<const TDBQueryParam> params) {
  int32_t position = 0;
  for (const TDBQueryParam& p : params) {
    // Kinds other than pkString are bound from Int, whatever they are.
    if (p.Kind == TDBQueryParam::pkString)
      BindString(++position, p.Str);
    else
      BindInt64(++position, p.Int);
  }
}

void TDBDriverQueryBase::BindString(const std::string&, const std::string&) { throw EDatabaseError(kNamedParameter); }

void TDBDriverQueryBase::BindInt64(const std::string&, int64_t) { throw EDatabaseError(kNamedParameter); }

}  // namespace gs
