// Unit VersitConvert: versit items in the forms clients ask for by a short
// target format ("xml", "eas=72", "sif;filter=ATTACH"): a generic XML
// rendering of any versit object, the ActiveSync and SIF forms, and back
// from the generic XML to versit; and the kind of an incoming XML item.
//
// The generic XML comes back from clients: reading it, only versit names
// become property and parameter names, and a parameter value holding CR or
// LF is dropped, so client XML can add no lines of its own.
#pragma once

#include <string>

#include "Components/Lib/XMLUnit.h"

namespace gs {

// Text converted as Target names: "xml", "eas" or "sif" (case ignored, options
// after "="; parameters after ";", of which "filter" names the properties
// the "xml" form leaves out), or, with an empty format name, generic XML
// back to versit. Empty for any other name.
std::string ConvertVersitFormat(const std::string& Text, const std::string& Target);

// Adds the generic rendering of Text's object under Parent. Path is the
// index path of the object ("" at the top, "_0" for the nested block at
// property 0); Filter the comma-separated names to leave out (an ATTACH so
// filtered leaves a placeholder with its index path and size).
void VersitToXML(TXMLObject& Parent, const std::string& Text, const std::string& Path,
                 const std::string& Filter = std::string());
// The versit text of a generic rendering: Node is the parsed document at
// Level 0, the object element itself at deeper levels. Empty when the
// object's name is no versit name or it nests deeper than the parser's
// depth limit.
std::string XMLToVersit(const TXMLObject& Node, int32_t Level);

// The root element's name of an XML item, or with Prefix the namespace of
// its first child outside "AirSyncBase:" ("Contacts:", "Tasks:", ...). The
// first CDATA opening marker is taken out of XML first.
void GetXMLItemClass(std::string& XML, std::string& ItemClass, bool Prefix);

}  // namespace gs
