// Unit EASContacts: contacts between the vCard object and the two XML forms
// of mobile sync: the ActiveSync form (root "ApplicationData", names in the
// "Contacts:", "Contacts2:" and "AirSyncBase:" namespaces) and the SIF form
// (root "contact", no prefixes). Both forms share one vocabulary; elements
// are found by their local name, so the reader ignores prefixes. An item
// with a "Members" element is a distribution list and maps to a group card.
//
// Devices send the XML: the reader takes it within the card's limits
// (TVersitLimits): XML longer than MaxValueLength is not read, no list of
// the card grows past MaxEntries, and Base64 pictures and attachments that
// would decode to more than MaxBinarySize bytes are left empty.
#pragma once

#include <cstdint>
#include <string>

#include "versit/EASConversion.h"
#include "versit/VersitUnitCard.h"

namespace gs {

// Fills Card (or a card made for the call) from one contact item and
// returns its vCard text, rebuilt from the fields. Updating a stored card,
// absent elements clear their fields except where the ActiveSync form
// without easFullItem keeps them (phone numbers, categories, and the
// elements only full items carry). Empty text for XML without an element,
// which leaves Card as it was. Card's property list is not rebuilt where
// the text can be written from the fields directly (TvCard::GetVersitText).
std::string EASContactToVCard(const std::string& XML, bool EAS, int32_t Options, TvCard* Card = nullptr);

// The card as XML, indented, without a declaration: the recipient form
// (easRecipient), the GAL form (easGAL), or the contact form of EAS. A group
// card has only the ActiveSync form with easFullItem; otherwise the result
// is empty.
std::string VCardToEASXML(const TvCard& Card, bool EAS, int32_t Options);

// SIF readers want some characters raw: "&apos;", "&quot;", "&#13;" and
// "&#10;" go back to the characters they stand for.
std::string SIFUnescapeXML(const std::string& XML);

}  // namespace gs
