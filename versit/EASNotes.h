// Unit EASNotes: notes between the vNote object and the mobile-sync XML
// forms. A note travels as a note item ("Notes:" names, class
// "IPM.StickyNote"), or, for devices that keep notes elsewhere, dressed as
// an all-day calendar item (easNotesAsCalendar) or a task
// (easNotesAsTasks); the SIF form is the "note" element.
//
// Devices send the XML: longer than the note's MaxValueLength it is not
// read.
#pragma once

#include <cstdint>
#include <string>

#include "versit/EASConversion.h"
#include "versit/VersitUnitNote.h"

namespace gs {

// A vNote holding Text as its body.
std::string TextToVNote(const std::string& Text);

// Fills Note (or a note made for the call) from one item and returns its
// vNote text; empty for XML without an element, which leaves Note alone.
std::string EASNoteToVNote(const std::string& XML, bool EAS, int32_t Options, TvNote* Note = nullptr);

// The note as an item, indented, without a declaration.
std::string VNoteToEASXML(const TvNote& Note, bool EAS, int32_t Options);

}  // namespace gs
