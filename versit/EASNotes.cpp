/*
 * Converts notes both ways between TvNote and the XML of mobile sync. Reading parses the text into
 * a tree, merges the item's children into the given or a new note and returns that note as vNote
 * text. Writing builds a tree under one root, and the options pick the name prefix under which
 * body, categories and subject go out. The two directions share a convention: the writer puts the
 * hidden mark before the location and the reader strips it again.
 */
#include "versit/EASNotes.h"

#include <cmath>
#include <memory>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitCore.h"
#include "platform/DateTimeCore.h"
#include "versit/EASContacts.h"

namespace gs {

namespace {

constexpr char kEASRoot[] = "ApplicationData";
constexpr char kSIFRoot[] = "note";
constexpr char kCalNS[] = "Cal:";
constexpr char kTasksNS[] = "Tasks:";
constexpr char kNotesNS[] = "Notes:";
constexpr char kLocationProperty[] = "X-EVENT-LOCATION";
constexpr char kHiddenMark = '~';
constexpr char kStickyNote[] = "IPM.StickyNote";
constexpr size_t kUIDShortLength = 64;
constexpr int32_t kYearAheadDays = 365;

std::string CompactDate(TDateTime value) { return FormatEASDateTime(value, true, tfUTC, nullptr, false, false); }

// The value of a remembered extension property; empty when absent.
std::string ExtensionValue(const TvNote& note, const std::string& name) {
  // Searched from the end, so of several properties with the same name the last one wins.
  for (auto it = note.X.rbegin(); it != note.X.rend(); ++it)
    if (it->Name == name) return it->Value;
  return std::string();
}

}  // namespace

std::string TextToVNote(const std::string& Text) {
  TvNote note;
  note.Body = Text;
  return note.GetVersit(true);
}

std::string EASNoteToVNote(const std::string& XML, bool EAS, int32_t Options, TvNote* Note) {
  const TVersitLimits limits = Note ? Note->Limits : TVersitLimits();
  TXMLObject doc;
  const TXMLObject* item = ParseEASItem(XML, limits.MaxValueLength, doc);
  if (!item) return std::string();
  std::unique_ptr<TvNote> own;
  const bool fresh = !Note;
  if (fresh) {
    own = std::make_unique<TvNote>();
    Note = own.get();
  }
  const TEASChildIndex children(*item);
  const bool full = Options & easFullItem;
  // A body is replaced only when the item brings one; otherwise the note keeps its old text.
  // AltDesc is cleared first so that the former alternative text can't stay beside a new body.
  if (children.Has("Body") || children.Has("CompressedRTF")) {
    Note->AltDesc.clear();
    const TXMLObject* element = EAS && (Options & easStructuredBody) ? children.Find("Body") : item;
    Note->Body = ReadEASBody(element, Note->AltDesc);
  }
  const std::string categories = ReadEASCategories(item, "Categories", EAS);
  // A partial EAS item without categories leaves the note's own in place; a full item or the SIF
  // form clears them.
  if (!EAS || full || !categories.empty()) Note->Categories = categories;
  Note->Class_ = SensitivityToClass(AnsiToInt(children.Text("Sensitivity")));
  // A note passed in by the caller keeps its Summary when the item is a full one; a new note takes
  // the subject in either case.
  if (fresh || !full) Note->Summary = children.Text("Subject");
  if (EAS && (Options & easNotesAsTasks) && fresh && !Note->Summary.empty() && Note->Summary[0] == kHiddenMark)
    Note->Summary.erase(0, 1);
  if (EAS && (Options & easNotesAsCalendar)) {
    std::string location = children.Text("Location");
    // "~Room 5" is stored as "Room 5". A lone "~", which the writer sends for a note without a
    // location, becomes empty here and leaves the property as it was.
    if (!location.empty() && location[0] == kHiddenMark) location.erase(0, 1);
    if (!location.empty()) {
      const int32_t at = Note->FindX(kLocationProperty);
      if (at >= 0) Note->X[static_cast<size_t>(at)].Value = location;
      else AddVersitAttribute(Note->X, kLocationProperty, location, std::string(), std::string());
    }
  }
  return Note->GetVersit(true);
}

std::string VNoteToEASXML(const TvNote& Note, bool EAS, int32_t Options) {
  TXMLObject doc;
  TXMLObject* root = doc.AddChild(EAS ? kEASRoot : kSIFRoot, std::string());
  // Stays empty for the SIF form and for full items, whose children then have plain names such as
  // "Body" and "Subject".
  std::string p;
  if (EAS && !(Options & easFullItem)) {
    if (Options & easNotesAsCalendar) {
      root->AddChild("Cal:AllDayEvent", "1");
      root->AddChild("Cal:BusyStatus", "1");
      root->AddChild("Cal:DTStamp", CompactDate(Note.Modified));
      // Truncation drops the time of day, so the event covers one whole day: a clock value of
      // 45000.75 gives 45000 to 45001, or 45365 to 45366 with easYearAhead.
      const TDateTime day = std::trunc(NowLocal()) + ((Options & easYearAhead) ? kYearAheadDays : 0);
      root->AddChild("Cal:Start", CompactDate(day));
      root->AddChild("Cal:End", CompactDate(day + 1));
      root->AddChild("Cal:Location", std::string(1, kHiddenMark) + ExtensionValue(Note, kLocationProperty));
      root->AddChild("Cal:MeetingStatus", "0");
      // Without easStructuredBody a UID of 70 bytes goes out as its first 64.
      const bool cut = Note.UID.size() > kUIDShortLength && !(Options & easStructuredBody);
      root->AddChild("Cal:UID", cut ? Note.UID.substr(0, kUIDShortLength) : Note.UID);
      p = kCalNS;
    } else if (Options & easNotesAsTasks) {
      root->AddChild("Tasks:Complete", "0");
      root->AddChild("Tasks:Importance", "1");
      root->AddChild("Tasks:ReminderSet", "0");
      p = kTasksNS;
    } else {
      p = kNotesNS;
      root->AddChild("Notes:MessageClass", kStickyNote);
      root->AddChild("Notes:LastModifiedDate", CompactDate(Note.Modified));
    }
  }
  WriteEASBody(*root, p + "Body", Note.Body, Note.AltDesc, Options);
  WriteEASCategories(root, p + "Categories", Note.Categories, EAS);
  // Only the note form goes without a sensitivity; calendar, task, full and SIF items carry it.
  if (p != kNotesNS) root->AddChild(p + "Sensitivity", std::to_string(ClassToSensitivity(Note.Class_)));
  root->AddChild(p + "Subject", Note.Summary);
  std::string xml = doc.XML(true, false, 0);
  RecodeInvalidUTF8(xml);  // a note of an old writer keeps its code-page bytes
  if (!EAS) return SIFUnescapeXML(xml);
  return xml;  // moved out, where a conditional expression would copy it
}

}  // namespace gs
