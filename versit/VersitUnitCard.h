// Part of unit VersitUnit: TvCard, the contact object. One vCard is held both
// as the parser's property list and as typed fields (names, phones, e-mail
// addresses, postal addresses, organisation, photo, dates) that the rest of
// the system reads and writes. SetVersit parses vCard 2.1, 3.0 or 4.0 text
// and fills the fields; GetVersit(true) rebuilds the property list from the
// fields and writes the version the card holds. Extension properties
// ("X-..."), the related names listed in X_Related, and extension parameters
// travel through unchanged (TXVersitParser).
//
// Versions differ in these points:
//   kind and member property      below 4.0: X-KIND, X-MEMBER      4.0: KIND, MEMBER
//   N with fewer than 5 parts     five parts as they are           given part split at "," into given, additional
//   URL types                     by position (HOME, WORK, none)   from TYPE parameters, and written
//   SEX                           not written                      written
//   empty Version when writing    2.1 with vf7bit                  4.0 with vf8bit
// Format is vf7bit for a version read below 3.0: vCard 2.1 is written with
// bare type words, quoted-printable and CHARSET; 3.0 and 4.0 with TYPE lists.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "platform/VclBase.h"
#include "versit/VersitRecords.h"
#include "versit/VersitUnit.h"
#include "versit/VersitValues.h"

namespace gs {

// Each Types array is indexed by the positions of its word list in
// VersitValues.h: position i stands for the word at position i. A position
// whose word is empty writes nothing and reads only an empty word.
struct TvCardPhone {
  std::array<bool, std::size(VersitPhoneTypes)> Types{};
  std::string Phone;
};

struct TvCardAddress {
  std::array<bool, std::size(VersitAddressTypes)> Types{};
  std::string PostOffice, Extended, Street, Locality, Region, PostalCode, Country;
  std::string Label_;  // the LABEL that goes with the address
};

struct TvCardURL {
  std::array<bool, std::size(VersitURLTypes)> Types{};
  std::string URL;
};

struct TvCardEmail {
  std::array<bool, std::size(VersitEmailTypes)> Types{};
  bool Primary = false;  // for other converters; the card neither reads nor writes it
  std::string Email;
  std::string Name;  // the CN of a group member
};

struct TvCardIM {
  std::array<bool, std::size(VersitIMTypes)> Types{};
  std::string IM;
};

struct TvCardPicture {
  std::string Data;   // the picture's bytes
  std::string Type_;  // its type text, such as "image/jpeg"
};

struct TvCardOrg {
  std::string Title, Role;
  TvCardPicture Logo;
  std::string OrgName, OrgUnit, OrgOtherUnit;
};

class TvCard : public TXVersitParser {
 public:
  // An empty card: Version empty, Format vf8bit, DefaultFormatVersion 3.0,
  // X_Related holding the names kept like extension properties.
  TvCard();

  // With DataOnly False also empties every field (Kind individual, Class_
  // public) except Categories, _VKind and _VMember.
  void ClearVersit(bool DataOnly) override;
  // Parses (always keeping the raw values, so that structured ones can be
  // split) and fills every field; an absent property empties its field. True
  // when a versit object was found.
  bool SetVersit(const std::string& Obj, bool Embedded = false, bool SetPlain = false) override;
  // With Recreate the property list is emptied first and rebuilt from the
  // fields; without it the rebuilt properties follow those already held.
  std::string GetVersit(bool Recreate = false) override;
  // The text GetVersit(true) gives, written straight from the fields where
  // the card allows it (the 8-bit format, no output filter, no remembered
  // parameters or groups, no negative dates): the property list is left
  // empty then, not rebuilt. Otherwise it is GetVersit(true).
  std::string GetVersitText();
  // Builds the property list from the fields: BEGIN:VCARD, the version (4.0,
  // or 2.1 in the 7-bit format, when none is set), no PRODID.
  virtual void GetItems();
  // KIND/MEMBER from version 4.0 on, X-KIND/X-MEMBER below it.
  void SetVersionKeys();
  // The object's type, version and keys, as a written card has them.
  void PrepareObject();

  std::string _VKind;    // the kind property's name
  std::string _VMember;  // the member property's name
  std::string UID;
  std::string ServerUID;  // X-SERVER-UID
  TVersitClass Class_ = vcPublic;
  TVersitKind Kind = vkIndividual;
  uint32_t Sex = 0;        // 0 none; from SEX, or X-WAB-GENDER 1 as 2 and 2 as 1
  std::string Categories;  // comma-separated
  std::string FN;
  std::string Mailer;
  std::string Geo;
  std::string Note;
  std::string AltNote;  // the note's HTML form (X-ALT-NOTE with FMTTYPE text/html)
  std::string FBURL;
  std::string Key;  // KEY, raw bytes
  std::vector<TvCardURL> URL;
  std::string AssistantName;  // X-MS-ASSISTANT
  std::string ManagerName;    // X-MS-MANAGER
  std::string SpouseName;     // X-MS-SPOUSE
  std::string NickName;
  std::string OfficeLocation;  // OFFICE
  std::string SortString;
  TDateTime Created = 0;
  TDateTime Modified = 0;  // REV, or LAST-MODIFIED
  TDateTime DTStamp = 0;
  TvCardName Name;
  TDateTime BDay = 0;  // date only
  TDateTime Anniversary = 0;
  TvCardOrg Org;
  TvCardPicture Photo;
  std::vector<TvCardAddress> Address;
  std::vector<TvCardPhone> Phone;
  std::vector<TvCardEmail> Email;  // the members of a group card
  std::vector<TvCardIM> IM;
  TvAttachments Attachments;
};

}  // namespace gs
