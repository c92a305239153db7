#include "crypto/CryptoUnits.h"

#include "crypto/Hash.h"
#include "crypto/OpenSSLUnit.h"
#include "crypto/PatternUnit.h"
#include "crypto/SSLOther.h"
#include "crypto/SSLUnit.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // The hash classes, registered as the foundation's hash factory.
    {"Hash", InitializeHashUnit, FinalizeHashUnit},
    // The OpenSSL binding, released after the TLS layer has let go of it.
    {"OpenSSLUnit", InitializeOpenSSLUnit, FinalizeOpenSSLUnit},
    {"SSLUnit", InitializeSSLUnit, FinalizeSSLUnit},
    // Certificate bindings: their server contexts go before the binding does.
    {"SSLOther", InitializeSSLOther, FinalizeSSLOther},
    // Pattern lists: frees the list-file cache at unload.
    {"PatternUnit", InitializePatternUnit, FinalizePatternUnit},
};

}  // namespace

TUnitList CryptoUnits() { return kUnits; }

}  // namespace gs
