// Unit VersitUnit: the document classes of contacts, calendars and notes, and
// under them the X-property layer, TXVersitParser.
//
// The document classes read the properties they know into typed fields and,
// when writing, rebuild their property list from those fields; everything
// else would be lost on the way. TXVersitParser keeps it: when text is parsed
// it remembers every extension property (name beginning with "X-"), every
// property named in X_Related, and every extension parameter of any property
// together with the identity of the property that carried it (its name and
// the MD5 of its value, so a parameter goes back to the right one of several
// EMAIL or TEL properties). When text is written it appends the remembered
// properties and puts the remembered parameters back on the rebuilt ones.
// Grouped names (ITEM1.X-ABLABEL, ITEM1.EMAIL) count by their key: the part
// after the group; the group of a rebuilt property is remembered and put
// back too, so that ITEM1.EMAIL keeps its ITEM1.X-ABLABEL. A remembered TYPE
// parameter adds its words to the rebuilt property's TYPE rather than
// replacing it.
//
// The document classes live in headers of their own: TvCard in
// VersitUnitCard.h, TvCalendar and TvCalendarObject in VersitUnitCalendar.h,
// TvNote in VersitUnitNote.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "versit/VersitTypes.h"

namespace gs {

// Names of properties kept like extension properties. Every object of one
// document class starts with the same list: the class points it at its one
// copy (Share), which then costs no allocation and no string copies per
// object; a list assigned to it is its own.
class TVersitNameList {
public:
  TVersitNameList() = default;
  TVersitNameList(std::initializer_list<std::string> Names) : FOwn(Names) {}
  TVersitNameList& operator=(std::initializer_list<std::string> Names) {
    FOwn = Names;
    FShared = nullptr;
    return *this;
  }
  TVersitNameList& operator=(std::vector<std::string> Names) {
    FOwn = std::move(Names);
    FShared = nullptr;
    return *this;
  }
  // Uses Names, which must outlive the list (a static one), until the list
  // is assigned again.
  void Share(const std::vector<std::string>& Names) {
    FOwn.clear();
    FShared = &Names;
  }

  const std::vector<std::string>& Names() const { return FShared ? *FShared : FOwn; }
  std::vector<std::string>::const_iterator begin() const { return Names().begin(); }
  std::vector<std::string>::const_iterator end() const { return Names().end(); }
  size_t size() const { return Names().size(); }
  bool empty() const { return Names().empty(); }
  const std::string& operator[](size_t Index) const { return Names()[Index]; }

private:
  std::vector<std::string> FOwn;
  const std::vector<std::string>* FShared = nullptr;
};

class TXVersitParser : public TVersitParser {
public:
  TXVersitParser();
  // Creates the parser and parses Obj (not embedded, without Plain).
  explicit TXVersitParser(const std::string& Obj);

  // With DataOnly False also forgets the remembered properties and
  // parameters; X_Related is kept. Parsing clears with DataOnly True, so a
  // second parse adds to what the first remembered.
  void ClearVersit(bool DataOnly) override;
  // Parses, then remembers the extension properties and parameters.
  bool SetVersit(const std::string& Obj, bool Embedded = false, bool SetPlain = false) override;
  // Appends the remembered properties, puts the remembered parameters back,
  // then writes. Each call appends again: callers rebuild their list first.
  std::string GetVersit(bool Recreate = false) override;

  // Index in X of the first entry named exactly Name, or -1; with
  // AllOccurrences the last one. With Delete every match visited is cleared
  // (the first only, or all with AllOccurrences).
  int32_t FindX(const std::string& Name, bool Delete = false, bool AllOccurrences = false);
  // Clears the remembered property Name (a document class that maps it to a
  // field calls it, so the property is not written twice); True when found.
  bool DeleteX(const std::string& Name, bool AllOccurrences = false);
  // The value of Name (the last property of it) for a document class that
  // maps the property to a field: when it exists, every remembered entry of
  // that name is cleared, so the property is written once, from the field
  // (the field holds one value; a repeated one would come back beside it).
  // pItem receives the property (none when absent).
  std::string TakeMappedValue(const std::string& Name, PVersitItem* pItem = nullptr);
  // An HTML alternative text (X-ALT-DESC, X-ALT-NOTE): the value when the
  // property's FMTTYPE is text/html (in any case), else empty; taken as by
  // TakeMappedValue either way.
  std::string TakeHTMLText(const std::string& Name);
  // Adds the property Name with Text and FMTTYPE text/html; nothing for an
  // empty text.
  void AddHTMLText(const std::string& Name, const std::string& Text);
  // True when a remembered parameter has exactly that Name, PropName and PropMD5.
  bool AttributeExists(const std::string& Name, const std::string& PropName, const std::string& PropHash) const;
  // Moves the parameters (and the group) remembered for PropName with
  // OldHash to NewHash, so they follow a property whose value the caller
  // changed.
  void AttributesChangeHash(const std::string& PropName, const std::string& OldHash, const std::string& NewHash);
  void AddXAttribute(const std::string& Name, const std::string& Value, const std::string& PropName,
                     const std::string& PropMD5, TVersitEncoding Encoding = veNone);

  // Remembered properties (Name and Value; an empty Name counts as deleted).
  TVersitAttributeList X;
  // Names of properties kept like extension properties although they do not
  // begin with "X-" (the vCard object lists RELATED, TZ and the like).
  TVersitNameList X_Related;
  // Remembered parameters with the name and value MD5 of their property.
  TVersitAttributeList X_Attributes;
  // Groups of properties that a document class rebuilds from its fields
  // (ITEM1.EMAIL beside ITEM1.X-ABLABEL): PropName holds the grouped name,
  // PropMD5 the MD5 of the value; the rebuilt property of that key and value
  // gets its group back when written.
  TVersitAttributeList X_Groups;

private:
  void RememberExtensions();
  void RestoreExtensions();
};

// True when the property's FMTTYPE is text/html (in any case): an HTML
// alternative text (X-ALT-DESC, X-ALT-NOTE) is kept only then.
bool IsHTMLText(const TVersitItem& Item);

// Appends one entry to a list of remembered parameters and returns it (valid
// until the list changes).
TVersitAttribute* AddVersitAttribute(TVersitAttributeList& List, const std::string& Name, const std::string& Value,
                                     const std::string& PropName, const std::string& PropMD5,
                                     TVersitEncoding Encoding = veNone);

}  // namespace gs
