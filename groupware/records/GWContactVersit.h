// Unit GWContactVersit: one contact of a contact folder (its item row,
// location rows, attributes and attachments) to the text a client asks for
// (vCard, the mobile-sync XML forms, LDIF, generic XML), and vCard, LDIF and
// mobile-sync contact data back into rows, inside one session transaction
// of the groupware API.
#pragma once

#include <memory>
#include <string>

#include "Components/Lib/StringUnitLists.h"
#include "versit/VersitUnitCard.h"

namespace gs {

// Column names of the import's result table.
inline constexpr const char* kContactExResultHeader = "ITM_ID&ItemModified&";

// The exported text; empty on failure (unknown session, no contact). Card
// (may be none) receives the card built.
std::string ExportContactVersit(const std::string& SessionID, std::string ItemID, const std::string& Params,
                                std::unique_ptr<TvCard>* Card = nullptr);

// Whether the stored contact's e-mail addresses are exactly Emails, in any
// order (Emails is left sorted). Card (may be none) receives the card read;
// a card already there is filled again.
bool ContactEmailsEqual(TAnsiStringList& Emails, const std::string& SessionID, const std::string& ItemID,
                        std::unique_ptr<TvCard>* Card = nullptr);

// Blanks removed and ASCII letters lower-cased.
std::string NormalizePhone(const std::string& Text);
// Whether the last phone of Card repeats an earlier one: the same number
// and the same type flags.
bool PhoneAlreadyListed(const TvCard& Card);

// Result is the id of the contact written last (or matched), or with
// ";EXRESULT" the result table; empty when nothing was written.
std::string ImportContactVersit(const std::string& SessionID, const std::string& ItemID, std::string Data,
                                const std::string& Params);

// The ";PARAMS=" pairs whose names a client may write on a contact (its own
// columns, without keys, owners and the UID); the others are dropped and
// logged.
std::string AllowedContactParams(const std::string& Extra);

}  // namespace gs
