/*
 * Converts provisions, device settings, access rules and device lists between their XML or
 * "&"-joined text and the structures the rest of the program uses. Provision text is split into
 * items, matched against a table of known keys and then clamped to its ranges; settings can be
 * read from either form and written as text. The readers begin with default values or an empty
 * list, so input that cannot be parsed yields those instead of an error. No state is kept between
 * calls. The keys and bit values must stay the same on the reading and writing sides, because
 * stored text passes through both.
 */
#include "sync/ActiveSyncManagement.h"

#include <charconv>
#include <string_view>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/XMLUnit.h"

namespace gs {

namespace {

// ---- items of the "&"-joined strings ---------------------------------------------

// One "key=value" item with its value split at ";".
struct TItem {
  // The views point into the text being read, so an item must not be kept after that text is gone.
  // HasPart2 tells "1" from "1;", which both leave Part2 empty.
  std::string_view Key, Part1, Part2;
  bool HasPart2 = false;
};

// Calls each(item) for the items of text in order, up to kMaxActiveSyncItems;
// an item without "=" names no key and is passed over. Stops when each
// returns False; the result is False then.
template <class F>
bool ForEachItem(std::string_view text, F&& each) {
  size_t count = 0;
  while (!text.empty() && count < kMaxActiveSyncItems) {
    const size_t amp = text.find('&');
    const std::string_view item = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Items without "=" count towards the limit too, so the work stays bounded whatever the text
    // holds.
    ++count;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    TItem parsed;
    parsed.Key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    const size_t semi = value.find(';');
    parsed.Part1 = value.substr(0, semi);
    if (semi != std::string_view::npos) {
      parsed.HasPart2 = true;
      const std::string_view rest = value.substr(semi + 1);
      // Anything after a second ";" is dropped: "Mails=1;3;9" gives Key "Mails", Part1 "1" and
      // Part2 "3".
      parsed.Part2 = rest.substr(0, rest.find(';'));
    }
    if (!each(parsed)) return false;
  }
  return true;
}

// A whole decimal integer (an optional sign, then digits only) that fits.
bool WholeNumber(std::string_view s, int32_t& out) {
  // from_chars accepts a minus sign but no plus, so one plus is removed here; the next test
  // refuses a second one.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  int32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The error code catches overflow such as "3000000000", and the end check catches trailing text
  // such as "12a". The output is left untouched in both cases.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = v;
  return true;
}

// For values where a bad number must not end the reading, unlike WholeNumber.
int32_t Lenient(std::string_view s) { return AnsiToInt(std::string(s)); }

std::string Digit(bool b) { return b ? "1" : "0"; }
std::string Num(int32_t n) { return std::to_string(n); }

void Clamp(int32_t& v, int32_t lo, int32_t hi) {
  if (v < lo) v = lo;
  else if (v > hi) v = hi;
}

// ---- provision items -------------------------------------------------------------

enum TItemKind : uint8_t { ikFlag, ikPair, ikNumber, ikProtocol };

// One known key and where its value goes. The member pointers let a single loop fill every field;
// a pointer the kind does not use is null, so Kind must agree with the pointers given.
struct TProvisionItem {
  std::string_view Key;
  TItemKind Kind;
  bool TActiveSyncProvision::*Flag;
  int32_t TActiveSyncProvision::*Number;
  // A pair's number is stored only within Lo..Hi (Lo > Hi: any number).
  int32_t Lo = 1, Hi = 0;
};

using P = TActiveSyncProvision;
// The keys must match those ProvisionStructureToString writes. Folders, Tasks and Notes are read
// here but not written there. The age ranges 0 to 5 and 0 to 4 equal the limits
// SettingsXMLToStructure passes to ReadAgeFilter.
constexpr TProvisionItem kProvisionItems[] = {
    {"Security", ikFlag, &P::SecurityEnabled, nullptr},
    {"PWLength", ikPair, &P::PasswordForce, &P::PasswordLength},
    {"PWSimple", ikFlag, &P::SimplePassword, nullptr},
    {"PWAlpha", ikFlag, &P::PasswordAlphaNumeric, nullptr},
    {"PWCharsets", ikPair, &P::CharsetsForce, &P::Charsets, 1, 4},
    {"PWRecovery", ikFlag, &P::PasswordRecovery, nullptr},
    {"PWExpire", ikPair, &P::PasswordExpiration, &P::ExpirationDays},
    {"PWHistory", ikPair, &P::PasswordHistory, &P::HistoryItems},
    {"Inactivity", ikPair, &P::InactivityForce, &P::InactivityTime},
    {"Wipe", ikPair, &P::WipeEnabled, &P::WipeThreshold},
    {"Encryption", ikNumber, nullptr, &P::Encryption},
    {"Refresh", ikPair, &P::RefreshEnabled, &P::RefreshInterval},
    {"AllowAll", ikFlag, &P::AllowAll, nullptr},
    {"Push", ikFlag, &P::DirectPush, nullptr},
    {"MailAge", ikPair, &P::MailsAgeFilterForce, &P::MailsAgeFilter, 0, 5},
    {"MailSize", ikPair, &P::MailSizeForce, &P::MailSize},
    {"HTML", ikFlag, &P::HTMLMail, nullptr},
    {"Attach", ikFlag, &P::Attachments, nullptr},
    {"AttachSize", ikPair, &P::AttachmentSizeForce, &P::AttachmentSize},
    {"EventAge", ikPair, &P::EventsAgeFilterForce, &P::EventsAgeFilter, 0, 4},
    {"Protocol", ikProtocol, &P::VersionForce, nullptr},
    {"MaxDevices", ikPair, &P::MaxDevicesForce, &P::MaxDevices},
    {"Device", ikNumber, nullptr, &P::Device},
    {"Application", ikNumber, nullptr, &P::Application},
    {"Folders", ikNumber, nullptr, &P::SelectedFolders},
    {"Tasks", ikNumber, nullptr, &P::TasksSync},
    {"Notes", ikNumber, nullptr, &P::NotesSync},
};

// Applies one item; False when a number in it is not a whole number, which
// ends the reading (the item's flag stays set).
bool ApplyProvisionItem(TActiveSyncProvision& p, const TItem& item) {
  for (const TProvisionItem& known : kProvisionItems) {
    if (known.Key != item.Key) continue;
    int32_t n = 0;
    switch (known.Kind) {
      case ikFlag:
        // Only an exact "1" switches a flag on; any other text, including an empty one, switches
        // it off.
        p.*known.Flag = item.Part1 == "1";
        return true;
      case ikPair:
        p.*known.Flag = item.Part1 == "1";
        // A pair without its second part stops the reading like any other
        // number that is not there.
        if (!item.HasPart2 || !WholeNumber(item.Part2, n)) return false;
        // A whole number outside the range is ignored and the reading goes on: "PWCharsets=1;9"
        // sets the flag and keeps the earlier number.
        if (known.Lo > known.Hi || (n >= known.Lo && n <= known.Hi)) p.*known.Number = n;
        return true;
      case ikNumber:
        if (!WholeNumber(item.Part1, n)) return false;
        p.*known.Number = n;
        return true;
      case ikProtocol:
        if (item.HasPart2) {
          p.VersionForce = item.Part1 == "1";
          if (!WholeNumber(item.Part2, n)) return false;
          // The range test must come before the cast, so that Version takes no value outside the
          // known versions.
          if (n >= ctEAS25 && n <= ctEAS141) p.Version = static_cast<TProtocolVersion>(n);
        } else {
          // The older form carries the version alone; 2.5 always forces it.
          if (!WholeNumber(item.Part1, n)) return false;
          if (n >= ctEAS25 && n <= ctEAS141) p.Version = static_cast<TProtocolVersion>(n);
          // When the number was out of range, Version is unchanged and the flag follows the
          // version that was kept.
          p.VersionForce = p.Version == ctEAS25;
        }
        return true;
    }
  }
  // An unknown key is not an error; it is skipped and the items after it are still read.
  return true;
}

// ---- XML ---------------------------------------------------------------------------

// The first top-level element of a parsed document, or null.
const TXMLObject* FirstElement(const TXMLObject& doc) {
  // The pointer belongs to doc and is valid only as long as doc is.
  return doc.Children().empty() ? nullptr : doc.Children()[0];
}

// Parses text (refused when larger than the limit); false when it does not parse.
bool ParseDocument(const std::string& text, TXMLObject& doc) {
  // The size is tested before parsing, so an oversized text costs no parsing work.
  return !text.empty() && text.size() <= kMaxActiveSyncXML && doc.ParseXML(text);
}

std::string ChildText(const TXMLObject* parent, const char* name, bool* found = nullptr) {
  return XMLChildValue(parent, name, xetXML, std::string(), false, found);
}

// "absent or not '0'" and "present and not '0'".
bool AbsentOrNotZero(const TXMLObject* parent, const char* name) {
  // An absent child and an empty one both give an empty text, so the found flag is needed to tell
  // them apart.
  bool found = false;
  const std::string v = ChildText(parent, name, &found);
  return !found || v != "0";
}
bool PresentNotZero(const TXMLObject* parent, const char* name) {
  bool found = false;
  const std::string v = ChildText(parent, name, &found);
  return found && v != "0";
}

// An age filter block ("mails", "events"): False when a number in it is not
// whole, which ends the reading.
bool ReadAgeFilter(const TXMLObject* block, int32_t maxValue, bool& force, int32_t& filter, int32_t& limit) {
  // This can only switch the flag on; an absent or "0" value leaves what the caller had.
  if (PresentNotZero(block, "enabled")) force = true;
  int32_t n = 0;
  bool found = false;
  std::string v = ChildText(block, "interval", &found);
  if (found) {
    if (!WholeNumber(v, n)) return false;
    // A whole number out of range is ignored and keeps the earlier filter, while text that is not
    // a whole number ends the reading above.
    if (n >= 0 && n <= maxValue) filter = n;
  }
  v = ChildText(block, "maxinterval", &found);
  if (found) {
    if (!WholeNumber(v, n)) return false;
    if (n >= 0 && n <= maxValue) limit = n;
  }
  return true;
}

// "merge" adds 2 unless it is "0" while a groupware level is chosen.
bool Merges(const TXMLObject* block, int32_t selectedFolders) {
  // 6 covers the two groupware bits, 2 and 4. With folders 9 the result is 9 & 6 = 0, so merging
  // stays on even for "0"; with 11 it is 2, and "0" is obeyed. The folders must therefore be read
  // before this is called.
  return AbsentOrNotZero(block, "merge") || (selectedFolders & 6) == 0;
}

}  // namespace

// ---- provisions ------------------------------------------------------------------

void TActiveSyncManagement::ProvisionStructureValidation(TActiveSyncProvision& p) {
  // Each number is pulled to the nearest end of its range, whether or not its flag is set: a
  // password length of 40 becomes 16. Charsets, the age filters and the version are not touched
  // here; ApplyProvisionItem checks those as it reads them.
  Clamp(p.PasswordLength, 2, 16);
  Clamp(p.ExpirationDays, 1, 999);
  Clamp(p.HistoryItems, 1, 99);
  Clamp(p.InactivityTime, 0, 120);
  Clamp(p.WipeThreshold, 4, 16);
  Clamp(p.RefreshInterval, 1, 9999);
  Clamp(p.MailSize, 0, 1022976);
  Clamp(p.AttachmentSize, 0, 1022976);
  Clamp(p.MaxDevices, 1, 99);
}

std::string TActiveSyncManagement::ProvisionStructureToString(const TActiveSyncProvision& provision) {
  // The clamping works on a copy, so the caller's structure is unchanged although the text may
  // carry corrected numbers.
  TActiveSyncProvision p = provision;
  ProvisionStructureValidation(p);
  const auto pair = [](bool flag, int32_t n) { return Digit(flag) + ";" + Num(n); };
  std::string s;
  s.reserve(300);
  s += "Security=" + Digit(p.SecurityEnabled);
  s += "&PWLength=" + pair(p.PasswordForce, p.PasswordLength);
  s += "&PWSimple=" + Digit(p.SimplePassword);
  s += "&PWAlpha=" + Digit(p.PasswordAlphaNumeric);
  s += "&PWCharsets=" + pair(p.CharsetsForce, p.Charsets);
  s += "&PWRecovery=" + Digit(p.PasswordRecovery);
  s += "&PWExpire=" + pair(p.PasswordExpiration, p.ExpirationDays);
  s += "&PWHistory=" + pair(p.PasswordHistory, p.HistoryItems);
  s += "&Inactivity=" + pair(p.InactivityForce, p.InactivityTime);
  s += "&Wipe=" + pair(p.WipeEnabled, p.WipeThreshold);
  s += "&Encryption=" + Num(p.Encryption);
  s += "&Refresh=" + pair(p.RefreshEnabled, p.RefreshInterval);
  s += "&AllowAll=" + Digit(p.AllowAll);
  s += "&Push=" + Digit(p.DirectPush);
  s += "&MailAge=" + pair(p.MailsAgeFilterForce, p.MailsAgeFilter);
  s += "&MailSize=" + pair(p.MailSizeForce, p.MailSize);
  s += "&HTML=" + Digit(p.HTMLMail);
  s += "&Attach=" + Digit(p.Attachments);
  s += "&AttachSize=" + pair(p.AttachmentSizeForce, p.AttachmentSize);
  s += "&EventAge=" + pair(p.EventsAgeFilterForce, p.EventsAgeFilter);
  // This writes the two-part form, with the version as its enum number, so the reader takes the
  // force flag from the text and does not derive it from the version.
  s += "&Protocol=" + pair(p.VersionForce, p.Version);
  s += "&MaxDevices=" + pair(p.MaxDevicesForce, p.MaxDevices);
  s += "&Device=" + Num(p.Device);
  s += "&Application=" + Num(p.Application);
  return s;
}

// Reads the item text held as the value of the first element, over the default provision. Keys
// missing from the text keep their defaults.
TActiveSyncProvision TActiveSyncManagement::ProvisionXMLToStructure(const std::string& sXML) {
  TActiveSyncProvision p = DefaultProvision;
  TXMLObject doc;
  if (!ParseDocument(sXML, doc)) return p;
  const TXMLObject* element = FirstElement(doc);
  if (!element) return p;
  const int32_t inherit = AnsiToInt(element->Attribute("inherit"));
  // The range is checked before the cast; a number outside the known levels becomes ctNone.
  p.Inherit = inherit >= ctNone && inherit <= ctDefault ? static_cast<TInheritLevels>(inherit) : ctNone;
  // Must stay in scope while the items are read, because the view passed to ForEachItem may rest
  // on it.
  std::string scratch;
  const bool complete = ForEachItem(element->ValueView(scratch),
                                    [&p](const TItem& item) { return ApplyProvisionItem(p, item); });
  // When a bad number stopped the reading, the fields read so far are returned without clamping;
  // ProvisionStructureToString clamps again before it writes.
  if (complete) ProvisionStructureValidation(p);
  return p;
}

// ---- settings --------------------------------------------------------------------

std::string TActiveSyncManagement::SettingsStructureToString(const TActiveSyncSettings& s) {
  // Gives text such as "Folders=11&Mails=1;3&Events=0;4&Tasks=6&Notes=14". Numbers are written as
  // they stand, and the limits from the provision are not part of the text.
  return "Folders=" + Num(s.SelectedFolders) + "&Mails=" + Digit(s.MailsAgeFilterForce) + ";" +
         Num(s.MailsAgeFilter) + "&Events=" + Digit(s.EventsAgeFilterForce) + ";" + Num(s.EventsAgeFilter) +
         "&Tasks=" + Num(s.TasksSync) + "&Notes=" + Num(s.NotesSync);
}

// Reads the text that SettingsStructureToString writes. Missing keys keep their defaults, unknown
// keys are passed over, and when a key occurs twice the later item wins.
TActiveSyncSettings TActiveSyncManagement::SettingsStringToStructure(const std::string& sSettings) {
  TActiveSyncSettings s = DefaultSettings;
  ForEachItem(sSettings, [&s](const TItem& item) {
    // A two-part item without its second part keeps the number it had.
    const auto pair = [&item](bool& force, int32_t& n) {
      force = item.Part1 == "1";
      if (item.HasPart2) n = Lenient(item.Part2);
    };
    if (item.Key == "Folders") s.SelectedFolders = Lenient(item.Part1);
    else if (item.Key == "Mails") pair(s.MailsAgeFilterForce, s.MailsAgeFilter);
    else if (item.Key == "Events") pair(s.EventsAgeFilterForce, s.EventsAgeFilter);
    else if (item.Key == "Tasks") s.TasksSync = Lenient(item.Part1);
    else if (item.Key == "Notes") s.NotesSync = Lenient(item.Part1);
    // The reading goes on whatever a number looks like, in contrast to provisions.
    return true;
  });
  return s;
}

// The blocks are read in a fixed order because later ones depend on earlier ones: tasks and notes
// look at the folder bits, and notes also at the task bits. A block that is absent keeps its
// default value.
TActiveSyncSettings TActiveSyncManagement::SettingsXMLToStructure(const std::string& sXML) {
  TActiveSyncSettings s = DefaultSettings;
  TXMLObject doc;
  if (!ParseDocument(sXML, doc)) return s;
  const TXMLObject* base = FirstElement(doc);
  if (!base) return s;
  // Accepts the settings element either as the top element or one level below it.
  if (const TXMLObject* inner = base->Child("settings")) base = inner;

  if (const TXMLObject* folders = base->Child("folders")) {
    // Once the block is present its bits are built from nothing, so the defaults no longer count.
    s.SelectedFolders = 0;
    const int32_t groupware = Lenient(ChildText(folders, "groupware"));
    if (groupware == 1) s.SelectedFolders += 2;
    else if (groupware == 2) s.SelectedFolders += 4;
    // Mail and archive are on unless refused, public and shared are off unless asked for. A block
    // holding just groupware "1" gives 2 + 1 + 8 = 11.
    if (AbsentOrNotZero(folders, "mail")) s.SelectedFolders += 1;
    if (AbsentOrNotZero(folders, "archive")) s.SelectedFolders += 8;
    if (PresentNotZero(folders, "public")) s.SelectedFolders += 16;
    if (PresentNotZero(folders, "shared")) s.SelectedFolders += 32;
  }
  // A number that is not whole returns at once: the folders read above are kept, while events,
  // tasks and notes stay at their defaults.
  if (const TXMLObject* mails = base->Child("mails"))
    if (!ReadAgeFilter(mails, 5, s.MailsAgeFilterForce, s.MailsAgeFilter, s.MailsAgeFilterProvision)) return s;
  if (const TXMLObject* events = base->Child("events"))
    if (!ReadAgeFilter(events, 4, s.EventsAgeFilterForce, s.EventsAgeFilter, s.EventsAgeFilterProvision)) return s;
  if (const TXMLObject* tasks = base->Child("tasks")) {
    // Enabled and incomplete with merge "0" and a groupware level chosen gives 4 + 1 = 5; without
    // a groupware level the merge bit joins in and gives 7.
    s.TasksSync = 0;
    if (PresentNotZero(tasks, "enabled")) s.TasksSync += 4;
    if (Merges(tasks, s.SelectedFolders)) s.TasksSync += 2;
    if (PresentNotZero(tasks, "incomplete")) s.TasksSync += 1;
  }
  if (const TXMLObject* notes = base->Child("notes")) {
    s.NotesSync = 0;
    switch (Lenient(ChildText(notes, "enabled"))) {
      case 1: s.NotesSync += 4; break;
      // Bit 1 is added only while tasks are not enabled, which is why the tasks block has to be
      // read first.
      case 2: s.NotesSync += (s.TasksSync & 4) ? 4 : 5; break;
      case 3: s.NotesSync += 12; break;
      default: break;
    }
    if (Merges(notes, s.SelectedFolders)) s.NotesSync += 2;
  }
  return s;
}

// ---- rules and devices -----------------------------------------------------------

TActiveSyncRule TActiveSyncManagement::RuleXMLToStructure(const TXMLObject& element) {
  TActiveSyncRule r = DefaultRule();
  r.RuleId = AnsiToInt(element.Attribute("rule_id"));
  r.Active = element.Attribute("active") == BoolChars[true];
  bool found = false;
  const std::string characteristic = ChildText(&element, "characteristic", &found);
  if (found) {
    int32_t n = 0;
    // Stops with the id and the active flag set and the remaining fields at their defaults. A
    // whole number out of range instead keeps the default characteristic and reads on.
    if (!WholeNumber(characteristic, n)) return r;
    if (n >= ctOS && n <= ctType) r.Characteristic = static_cast<TCharacteristics>(n);
  }
  r.Query = ChildText(&element, "query");
  const std::string level = ChildText(&element, "access_level");
  // Just these two levels are recognised; any other text, or none, keeps the level of the default
  // rule.
  if (level == AccessLevelChars[ctBlock]) r.AccessLevel = ctBlock;
  else if (level == AccessLevelChars[ctQuarantine]) r.AccessLevel = ctQuarantine;
  r.Settings = ChildText(&element, "settings");
  r.Description = ChildText(&element, "description");
  return r;
}

// Takes every child of the top element as a rule, whatever its name, in document order. Entries
// beyond the limit are dropped without a sign to the caller.
TActiveSyncRuleList TActiveSyncManagement::RuleListXMLToArray(const std::string& sXML) {
  TActiveSyncRuleList rules;
  TXMLObject doc;
  if (!ParseDocument(sXML, doc)) return rules;
  const TXMLObject* list = FirstElement(doc);
  if (!list) return rules;
  for (const TXMLObject* child : list->Children()) {
    if (rules.size() >= kMaxActiveSyncListEntries) break;
    rules.push_back(RuleXMLToStructure(*child));
  }
  return rules;
}

TActiveSyncDeviceList TActiveSyncManagement::DeviceListXMLToArray(const std::string& sXML) {
  TActiveSyncDeviceList devices;
  TXMLObject doc;
  if (!ParseDocument(sXML, doc)) return devices;
  const TXMLObject* list = FirstElement(doc);
  if (!list) return devices;
  // The smaller of the two counts is reserved, so a long document cannot claim more room than the
  // entries that will be kept.
  devices.reserve(std::min(list->Children().size(), kMaxActiveSyncListEntries));
  for (const TXMLObject* child : list->Children()) {
    if (devices.size() >= kMaxActiveSyncListEntries) break;
    // The reference is used only within this pass, since a later emplace_back could move the
    // entries.
    TActiveSyncDevice& d = devices.emplace_back();
    d.AccountId = child->Attribute("account_id");
    d.DeviceId = child->Attribute("device_id");
    d.DeviceType = ChildText(child, "devicetype");
    d.Model = ChildText(child, "model");
    d.FriendlyName = ChildText(child, "friendly_name");
    d.OS = ChildText(child, "os");
    d.Registered = ChildText(child, "registered");
    d.LastSync = ChildText(child, "lastsync");
    // Takes the values GetDeviceListXML writes: 1, -1 or 0.
    d.RemoteWipe = Lenient(ChildText(child, "remotewipe"));
    // These three columns are left out of the list when they have no value, so the defaults stand
    // in: allowed, version "?" and enforcement on.
    d.AccessLevel = XMLChildValue(child, "access_level", xetXML, AccessLevelChars[ctAllow], false);
    d.ProtocolVersion = XMLChildValue(child, "protocolversion", xetXML, "?", false);
    d.VersionEnforcement = XMLChildValue(child, "versionenforcement", xetXML, BoolChars[true], false);
  }
  return devices;
}

}  // namespace gs
