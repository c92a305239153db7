#include "mime/MimeUnits.h"

#include "mime/TNEFParserReader.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // The MIME parser's TNEF decoder and the reader of marshalled TNEF parts.
    {"TNEFParserUnit", InitializeTNEFParserUnit, FinalizeTNEFParserUnit},
};

}  // namespace

TUnitList MimeUnits() { return kUnits; }

}  // namespace gs
