// Unit LDIFUnit: directory entries as contact cards and back. LDIF text (the
// dialect of LDAPUnit.h) becomes vCards through a replaceable mapping of
// directory attributes to card fields; the built-in one, TLDIFTovCardDefault,
// knows the attribute names of the inetOrgPerson schema and of Active
// Directory. VCardToLDIF writes a card's fields as inetOrgPerson attribute
// lines in the forms the mapping reads back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "versit/VersitTypes.h"
#include "versit/VersitUnitCard.h"

namespace gs {

// LDIF lines as versit items: a line's name is everything before its first
// ":" (no parameters). Writing gives "name: value", or "name:: " and the
// Base64 of the value when the value is no safe LDIF string (RFC 2849: it
// begins with a blank, ":" or "<", ends with a blank, or holds a NUL, CR,
// LF or a byte above 127), so every LDIF reader reads it back unchanged. No
// folding and no "dn" handling.
class TLDIFObject : public TVersitParser {
public:
  TLDIFObject();
  void AppendVersitItem(std::string& Out, TVersitItem& Item) override;
};

// A mapping from directory attributes to the card being built.
class TLDIFTovCard {
public:
  virtual ~TLDIFTovCard() = default;
  // Applies one attribute: Item's Name is the lower-cased attribute name,
  // its Value the prepared value.
  virtual void ProcessLDIFItem(PVersitItem Item) = 0;
  // The vCard text of the card built so far, which it ends; '' when none.
  // With vCard the card itself is handed over too.
  virtual std::string GetvCard(std::unique_ptr<TvCard>* vCard) = 0;
};

class TLDIFTovCardDefault : public TLDIFTovCard {
public:
  // With RememberKnownADFields every attribute, mapped or not, is also kept
  // as an extra property of the card.
  explicit TLDIFTovCardDefault(bool RememberKnownADFields);
  // The first attribute of an entry starts a new card.
  void ProcessLDIFItem(PVersitItem Item) override;
  // The card's text: the extra properties first, in the order they came,
  // then the properties of its fields.
  std::string GetvCard(std::unique_ptr<TvCard>* avCard) override;

  bool FParsing = false;
  intptr_t SplitAddrIdx = -1;  // the address built from separate attributes
  std::unique_ptr<TvCard> vCard;
  bool FRememberKnownADFields = false;

private:
  void Reset();
};

// The vCard text of the one entry in LDIF. Without a mapping one is made for
// the call with RememberKnownADFields; a given mapping is used as it is.
// With avCard the card is handed over as well (nullptr when there was none).
std::string LDIFToVCard(const std::string& LDIF, TLDIFTovCardDefault* Mapping, std::unique_ptr<TvCard>* avCard,
                        bool RememberKnownADFields);
// The vCard texts, each followed by CR LF, of the entries of LDIF, which are
// separated by CR LF CR LF.
std::string LDIFToVCards(const std::string& LDIF, TLDIFTovCardDefault* Mapping);

// The card's fields as inetOrgPerson attribute lines, each ended by CR LF;
// no "dn" line and no closing empty line. Empty values are left out.
std::string VCardToLDIF(const TvCard& vCard);

}  // namespace gs
