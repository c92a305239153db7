// Unit VCardTemp: a contact card as the instant-messaging "vcard-temp" XML
// that clients ask a server for. Only this direction exists.
#pragma once

#include <string>

#include "versit/VersitUnitCard.h"

namespace gs {

// The card's elements, indented, without a declaration. FN, N, NICKNAME,
// ORG, TITLE, ROLE, DESC, MAILER and CLASS are written even when empty;
// type flags become empty child elements named by their type words. With
// WithRoot they are wrapped in <vCard xmlns="vcard-temp">; without it they
// stand one after another for a caller that adds its own wrapper.
std::string VCardToVCardTemp(const TvCard& vCard, bool WithRoot);

}  // namespace gs
