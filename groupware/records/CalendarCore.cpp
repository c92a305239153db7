/*
 * Keeps the process-wide state of the calendar code: its folders, owner prefix, database kind and
 * the table of named codes, texts and SQL read from XML definition files. EnsureCalendarCore is
 * the lazy way in: it runs InitCalendarCore, which finds the folder, takes over an old
 * "calendar.dat" and works out the database kind, and then LoadCalendarDefinitions, which needs
 * that folder and kind. One lock guards the state. Definitions are built aside and swapped in
 * whole, so a reader keeps a consistent set. ResetCalendarCore drops the state, and the next
 * EnsureCalendarCore starts again.
 */
#include "groupware/records/CalendarCore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>

#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/XMLUnit.h"
#include "db/StructureUnit.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "platform/SafeSave.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitSettings.h"

namespace gs {

namespace {

// A letter has a meaning only together with its key: P is the default of EVENTPRIVATE,
// ATTACHMENTPHOTO and REMINDERPOPUP alike. The defaults hold until a main file is read, which then
// sets each of these keys, to an empty text where it has no element for one.
constexpr TCalendarKey kCodeKeys[] = {
    {"EVENTPRIVATE", "P"},
    {"EVENTPUBLIC", "U"},
    {"EVENTCONFIDENTIAL", "C"},
    {"EVENTCLASSEVENT", "E"},
    {"EVENTCLASSTASK", "T"},
    {"EVENTCLASSNOTE", "N"},
    {"EVENTCLASSJOURNAL", "J"},
    {"EVENTCLASSFILE", "F"},
    {"EVENTCLASSGROUPCHAT", "I"},
    {"EVENTCLASSGROUPCHATROOT", "Y"},
    {"EVENTCLASSOCCURRENCE", "O"},
    {"EVENTCLASSHOLIDAY", "H"},
    {"CONTACTCLASSCONTACT", "C"},
    {"CONTACTCLASSLIST", "L"},
    {"MAILFOLDERCLASS", "M"},
    {"SHAREDFOLDERCLASS", "S"},
    {"PUBLICFOLDERCLASS", "P"},
    {"UNIONCLASS", "U"},
    {"EVENTCLASSLINK", "Q"},
    {"FILECLASSLINK", "R"},
    {"WEBMEETINGCLASSLINK", "S"},
    {"ATTACHMENTFILE", "F"},
    {"ATTACHMENTURL", "U"},
    {"ATTACHMENTPHOTO", "P"},
    {"ATTACHMENTTHUMBNAIL", "T"},
    {"ATTACHMENTPDF", "D"},
    {"ROLEREQUIRED", "Q"},
    {"ROLERRESOURCE", "S"},
    {"ROLEOPTIONAL", "T"},
    {"ROLEORGANIZER", "G"},
    {"EVENTSTATUSCOMPLETED", "M"},
    {"EVENTSTATUSNEEDSACTION", "B"},
    {"EVENTSTATUSTENTATIVE", "T"},
    {"EVENTSTATUSCONFIRMED", "C"},
    {"EVENTSTATUSCANCELLED", "Q"},
    {"EVENTSTATUSINPROCESS", "I"},
    {"EVENTSTATUSDRAFT", "F"},
    {"EVENTSTATUSFINAL", "L"},
    {"EVENTSTATUSCCEPTED", "A"},
    {"EVENTSTATUSDECLINED", "D"},
    {"EVENTSTATUSDELEGATED", "E"},
    {"EVENTSTATUSNONE", "N"},
    {"EVENTTIMEFORMATLOCAL", "L"},
    {"EVENTTIMEFORMATTZ", "Z"},
    {"EVENTTIMEFORMATFLOATING", "F"},
    {"REMINDEREMAIL", "E"},
    {"REMINDERAUDIO", "A"},
    {"REMINDERPOPUP", "P"},
    {"LOCATIONHOME", "H"},
    {"LOCATIONOFFICE", "B"},
    {"LOCATIONMAILING", "M"},
    {"LOCATIONOTHER", "O"},
    {"LOCATIONLIST", "L"},
    // The phone kinds, in phone-code-list order, stay last.
    {"PHONEHOME1", "A"},
    {"PHONEHOME2", "B"},
    {"PHONEASSISTANT", "C"},
    {"PHONEWORK1", "D"},
    {"PHONEWORK2", "E"},
    {"PHONEFAXHOME", "F"},
    {"PHONEFAXWORK", "G"},
    {"PHONECALLBACK", "H"},
    {"PHONECOMPANY", "I"},
    {"PHONECAR", "J"},
    {"PHONEISDN", "K"},
    {"PHONEMOBILE", "L"},
    {"PHONEOTHER", "M"},
    {"PHONEOTHERFAX", "N"},
    {"PHONEPAGER", "O"},
    {"PHONEPRIMARY", "P"},
    {"PHONERADIO", "Q"},
    {"PHONETELEX", "R"},
    {"PHONEHEARING", "S"},
};
// 19 is the number of phone rows at the end of the table. A phone row added or removed must change
// it too, or PhoneCodes starts at the wrong key.
constexpr size_t kFirstPhoneKey = std::size(kCodeKeys) - 19;

// These keys have no default: until a main file is read, looking one up gives an empty text. The
// custom file cannot set them.
constexpr const char* kSQLKeys[] = {
    // owners, groups and users
    "LOGINCREATEOWNER", "LOGINCREATEGROUP", "GROUPOWNER", "OWNERID", "GROUPUSER", "GROUPUSERROOT", "GROUPLIST",
    "GROUPPUBLICNAME", "GROUPLISTPUBLIC", "GROUPUSERLIST", "GROUPOWNEREMAIL", "GROUPIDOWNEREMAIL", "DELETEGROUP",
    "DELETESUBSCRIBEDGROUPFOLDER", "DELETESUBSCRIBEDGROUPOWNER", "OWNERLIST",
    // items and events
    "EVENTLIST", "EVENTLISTCOUNT", "UNIONLIST", "EVENTINFO", "EVENTRECURRENCE", "EVENTEXCEPTION", "EVENTCONTACTS",
    "EVENTREMINDERS", "DELETEEVENT", "DELETEEVENTFORFOLDER", "GETUIDITEM", "ITEMGROUPFOLDER", "VERIFYNOTE",
    "HOLIDAYLIST", "ALLEVENTNONRECURRENT", "INTERVALEVENTRECURRENCELIST", "INTERVALEVENTEXCEPTION",
    // recurrences and exceptions
    "EVENTRECURRENCEID", "RECURRENCEEVENTID", "DELETERECURRENCEEVENTID", "DELETERECURRENCEEVENTIDFORFOLDER", "DELETEEXCEPTIONEVENTID",
    "DELETEEXCEPTIONEVENTIDFORFOLDER", "DELETEOCCURRENCESEVENTID", "DELETEOCCURRENCESEVENTIDFORFOLDER",
    "UPDATEEVENTRECURRENCEID", "UPDATEEVENTRECURRENCEIDFORFOLDER",
    // reminders
    "DELETEREMINDER", "DELETEREMINDERS", "DELETEREMINDERSFORFOLDER", "RMNTIMEREMINDERS",
    "INTERVALEVENTREMINDERS",
    // contacts
    "CONTACTITEMS", "CONTACTINFO", "CONTACTLOCATIONS", "CONTACTDETAILLIST", "CONTACTLASTMODIFIED", "DELETECONTACT",
    "DELETECONTACTS",
    "DELETECONTACTSFORFOLDER", "DELETECONTACTITEM", "DELETECONTACTITEMFORFOLDER", "DELETECONTACTLOCATION",
    "DELETECONTACTLOCATIONFORFOLDER",
    // binary item data
    "SORTEDBINARY", "SORTEDBINARYDATA", "CLEARBINARY", "CLEARBINARYFORCONTACTFOLDER", "CLEARBINARYFOREVENTFOLDER",
    "CLEARBINARYDATA", "CLEARBINARYDATAFORCONTACTFOLDER", "CLEARBINARYDATAFOREVENTFOLDER", "INSERTBINARY",
    "INSERTBINARYDATA",
    // folders and rights
    "FOLDERLIST", "FOLDERLISTRIGHT", "FOLDERGALLIST", "FOLDERPARENTLIST", "FOLDERDELETE", "FOLDERRIGHTSDELETE",
    "FOLDEREXISTS", "FOLDERDEFAULT", "FOLDERDEFAULTEX", "FOLDERCLEARDEFAULT", "FOLDERRIGHTINHERITEDRECORD",
    "FOLDERRIGHTLIST", "FOLDERRIGHTACCESS", "FOLDEREVENTSRENAME", "FOLDERCONTACTSRENAME", "FOLDEREVENTSDELETE",
    "FOLDERCONTACTSDELETE",
    // group chat
    "GROUPCHATPAIRADD", "GROUPCHATPAIRUPDATE", "GROUPCHATPAIRGET",
    // tags
    "TAGLIST", "TAGCOUNT", "FOLDERTAGLIST", "FOLDERTAGCOUNT", "TAGDETAILLIST", "DELETETAG", "DELETETAGLINKS",
    "DELETETAGITEMLINKS", "DELETETAGITEMLINKSFORCONTACTFOLDER", "DELETETAGITEMLINKSFOREVENTFOLDER", "SEARCHTAGS",
    "TOUCHTAGITEMS", "TOUCHTAGCONTACTS", "TAGEVENTITEMS", "TAGCONTACTITEMS", "TAGEVENTCATEGORY", "TAGCONTACTCATEGORY",
    "FOLDERCONTACTTAGLIST", "FOLDERCONTACTTAGCOUNT", "TAGITEMLINK",
    // tickets
    "OPENTICKET", "TOUCHTICKET"};

// These can come from the main file and then from the custom one. An empty value there counts as
// not given, so a file can replace a default but cannot blank it.
constexpr TCalendarKey kOverrideKeys[] = {
    {"DEFAULT_EVENTS", "Calendar"},
    {"DEFAULT_CONTACTS", "Contacts"},
    {"DEFAULT_TASKS", "Tasks"},
    {"DEFAULT_NOTES", "Notes"},
    {"DEFAULT_JOURNAL", "Journal"},
    {"DEFAULT_FILES", "Files"},
    {"DEFAULT_GROUPCHAT", "#groupchat"},
    {"DEFAULT_GROUPCHATROOT", "GroupChat"},
    {"DEFAULT_PUBLIC_FOLDERS", "Public Folders"},
    {"DEFAULT_RESOURCES", "Resources"},
    {"NOTIFICATIONDATEFORMAT", ""},
    {"PUBLICHOLIDAY", "Public Holiday"},
    {"WEATHERCATEGORY", "Weather"},
    {"HOLIDAYTITLE", ""},
};

// ---- "calendar.dat" keys -------------------------------------------------------------

// A text that reads as the integer it holds (blanks around it allowed).
bool ReadInteger(std::string_view text, int64_t& value) {
  // from_chars takes no leading plus sign, so it is stepped over here. The whole text must be used
  // up: " +12 " gives 12, while "12x", an empty text and a number too large for 64 bits are
  // refused.
  const std::string t = Trim(text);
  const char* first = t.data();
  if (!t.empty() && t[0] == '+') ++first;
  const auto [end, ec] = std::from_chars(first, t.data() + t.size(), value);
  return ec == std::errc() && end == t.data() + t.size() && first != end;
}

// A switch is on exactly when its value reads as the integer 1.
bool IsOne(const std::string& value) {
  // "1", " +1" and "01" are on; "true", "yes" and "2" are off.
  int64_t n = 0;
  return ReadInteger(value, n) && n == 1;
}

// One known key and the way its text is put into the settings record. Store is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct TDatKey {
  const char* Name;
  void (*Store)(TMailServer& m, const std::string& value);
};

#define GS_DAT_TEXT(key, field) {key, [](TMailServer& m, const std::string& v) { m.Set(TMailServer::field, v); }}
#define GS_DAT_FLAG(key, field) \
  {key, [](TMailServer& m, const std::string& v) { m.Set(TMailServer::field, IsOne(v)); }}

const TDatKey kDatKeys[] = {
    GS_DAT_TEXT("ConnectionString", GroupwareDBConnection),
    GS_DAT_TEXT("CalendarSender", CalendarSender),
    GS_DAT_TEXT("CalendarFrom", CalendarFrom),
    GS_DAT_FLAG("CalendarACLNotifications", CalendarACLNotifications),
    GS_DAT_TEXT("CalendarAttachments", CalendarAttachments),
    GS_DAT_FLAG("CalendarAttachmentsMailboxPath", CalendarAttachmentsMailboxPath),
    GS_DAT_FLAG("CalendarLDAPActive", CalendarLDAPActive),
    GS_DAT_TEXT("CalendarLDAPHost", CalendarLDAPHost),
    GS_DAT_TEXT("CalendarLDAPBase", CalendarLDAPBase),
    GS_DAT_TEXT("CalendarLDAPUser", CalendarLDAPUser),
    GS_DAT_TEXT("CalendarLDAPPass", CalendarLDAPPass),
    GS_DAT_TEXT("CalendarWebDAVURL", CalendarWebDAVURL),
    GS_DAT_TEXT("CalendarFreeBusyURL", CalendarFreeBusyURL),
    // 0 and anything above the pool's size mean the largest pool.
    {"Cache",
     [](TMailServer& m, const std::string& v) {
       // Text that is no integer gives the largest pool as well. A negative number passes through
       // and is only raised to INT32_MIN, so that the narrowing to 32 bits cannot change its
       // value.
       int64_t n = 0;
       if (!ReadInteger(v, n) || n == 0 || n > kMaxGWPoolSize) n = kMaxGWPoolSize;
       m.Set(TMailServer::Cache, static_cast<int32_t>(std::max<int64_t>(n, INT32_MIN)));
     }},
};
#undef GS_DAT_TEXT
#undef GS_DAT_FLAG
constexpr const char* kDatPasswordKey = "CalendarLDAPPass";

// Compares without regard to case. The sizes are compared first because std::equal would otherwise
// read past a shorter b, and the casts are needed because tolower is undefined for negative char
// values.
bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// Calls line for each line of a "calendar.dat" text that holds "=", with
// its key and value (blanks around both dropped).
template <typename TLine>
void ForEachDatLine(const std::string& text, TLine&& line) {
  // The callback also gets the line's byte offsets in text: end is the position of the line feed
  // or the end of the text, so a carriage return still lies before it. For "A=1\r\nB=2" the calls
  // are (0, 4, "A", "1") and (5, 8, "B", "2").
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view l(text.data() + start, end - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // The first "=" splits the line, so a value such as a connection string may hold more of them.
    const size_t eq = l.find('=');
    if (eq != std::string_view::npos) line(start, end, Trim(l.substr(0, eq)), Trim(l.substr(eq + 1)));
    start = end + 1;
  }
}

// ---- the process-wide values ---------------------------------------------------------

struct TCoreState {
  std::string CalendarFolder, AttachmentsFolder;
  std::string OwnerPrefix = kDefaultOwnerPrefix;
  TDBType DBType = dbtDefault;
  TDBDetails Details;
  // Set as the last step of InitCalendarCore, when the folders, the database kind and the prefix
  // are in place.
  bool Initialised = false;
  // Set by LoadCalendarDefinitions even if neither file could be read; the defaults alone do not
  // set it.
  bool Loaded = false;
  // Never changed once stored, only replaced, so a reader may go on using its pointer without the
  // lock.
  std::shared_ptr<const TCalendarDefinitions> Definitions;
};

// Guards both pointers below and what gCore points to. It is not recursive: code that holds it
// must not call the getters, which take it again.
std::mutex gCoreLock;
TCoreState* gCore = nullptr;
// Held by pointer because a once_flag cannot be rearmed; ResetCalendarCore deletes it so that a
// new one can be made.
std::once_flag* gOnce = nullptr;

// Creates the state on first use. The caller must hold gCoreLock, and the reference is good only
// until ResetCalendarCore.
TCoreState& Core() {
  if (!gCore) gCore = new TCoreState;
  return *gCore;
}

// One value, read under the lock.
template <typename T>
T ReadCore(T TCoreState::*value) {
  // The value is returned as a copy made before the lock is released, so the caller holds nothing
  // that a later change could touch.
  std::lock_guard<std::mutex> guard(gCoreLock);
  return Core().*value;
}

// ---- reading definition files ----------------------------------------------------------

// The elements of a parsed file by name, each in document order.
using TElementIndex = std::unordered_map<std::string_view, std::vector<const TXMLObject*>>;

// Adds a node before going into its children, which gives document order for each name. Elements
// are found at whatever level they stand, and the depth check bounds the recursion.
void IndexElements(const TXMLObject& node, TElementIndex& index, int depth) {
  for (const TXMLObject* child : node.Children()) {
    if (!child) continue;
    index[child->XMLTagView()].push_back(child);
    if (depth < TXMLObject::MaxParseDepth) IndexElements(*child, index, depth + 1);
  }
}

// A parsed file with its index. The index points into the tree of Root, so it is only good for as
// long as that tree, and a copy of this struct would still point into the first one's tree.
struct TParsedFile {
  TXMLObject Root;
  TElementIndex Index;

  explicit TParsedFile(const std::string& text) {
    // A parse cut short keeps what it read: fewer values, no failure.
    Root.ParseXML(text);
    IndexElements(Root, Index, 0);
  }
  // An unknown name gives an empty span, so callers can loop without a check.
  std::span<const TXMLObject* const> Elements(std::string_view name) const {
    const auto found = Index.find(name);
    return found == Index.end() ? std::span<const TXMLObject* const>() : found->second;
  }
};

// Children without a tag name do not count, so an element that holds nothing else is read through
// its own value.
bool HasChildElements(const TXMLObject& node) {
  for (const TXMLObject* child : node.Children())
    if (child && !child->XMLTagView().empty()) return true;
  return false;
}

// The value of a key's first element that is for the kind.
std::string ReadDefinition(const TParsedFile& file, std::string_view key, TDBType dbType) {
  // The first fitting element decides, even when its value is empty; later ones are not looked at.
  for (const TXMLObject* element : file.Elements(key)) {
    if (!DBAttributeMatches(element->Attribute(kDBAttribute), dbType)) continue;
    if (!HasChildElements(*element)) return element->Value();
    // The pieces are joined as they stand, with no separator. With children "SELECT a " for each
    // kind, "TOP" for one kind and "LIMIT 5" for another, the last kind gets "SELECT a LIMIT 5".
    // Blanks between the pieces must therefore be in the file.
    std::string value;
    for (const TXMLObject* child : element->Children())
      if (child && DBAttributeMatches(child->Attribute(kDBAttribute), dbType)) value += child->Value();
    return value;
  }
  return std::string();
}

// The trimmed texts of every element of the name, empty ones skipped.
std::vector<std::string> ReadList(const TParsedFile& file, std::string_view key) {
  // The kind attribute is not looked at here, unlike in ReadDefinition.
  std::vector<std::string> list;
  for (const TXMLObject* element : file.Elements(key)) {
    std::string text = Trim(element->Value());
    if (!text.empty()) list.push_back(std::move(text));
  }
  return list;
}

// The trimmed texts of every element of the name, whatever its own kind;
// an element with children joins those for the kind (a table's options
// for one server, say); empty ones skipped.
std::vector<std::string> ReadDefinitionList(const TParsedFile& file, std::string_view key, TDBType dbType) {
  // Each element yields its own entry, where ReadDefinition stops at the first that fits.
  // ReadCalendarDefinitions fills CreateTable this way.
  std::vector<std::string> list;
  for (const TXMLObject* element : file.Elements(key)) {
    std::string text = element->Value();
    if (HasChildElements(*element)) {
      text.clear();
      for (const TXMLObject* child : element->Children())
        if (child && DBAttributeMatches(child->Attribute(kDBAttribute), dbType)) text += child->Value();
    }
    text = Trim(text);
    if (!text.empty()) list.push_back(std::move(text));
  }
  return list;
}

// Shared by the main and the custom file. Only keys for which the file has a value are touched, so
// calling it again with a second file lays that file over the first.
void ApplyOverrides(const TParsedFile& file, TDBType dbType, TCalendarDefinitions& defs) {
  for (const TCalendarKey& key : kOverrideKeys) {
    std::string value = ReadDefinition(file, key.Name, dbType);
    if (!value.empty()) defs.Values[key.Name] = std::move(value);
  }
  // The kind only decides whether the list is replaced. Once it is, the elements of that name are
  // taken without regard to their kind, and the old list is dropped, not extended.
  if (!ReadDefinition(file, kTZOffsetKey, dbType).empty()) defs.TZOffset = ReadList(file, kTZOffsetKey);
}

// The whole file, or false when it cannot be read.
bool ReadWholeFile(const std::string& fileName, std::string& text) {
  // An empty file is a success with an empty text. LoadCalendarDefinitions depends on the
  // difference: a missing main file keeps the earlier values, an empty one clears the codes and
  // the SQL.
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

// Writes the kept copy of "calendar.dat" so that only the owner can read it:
// created 0600 under a temporary name, then renamed over an older copy.
bool WriteOwnerOnly(const std::string& fileName, const std::string& data) {
  const std::string temp = fileName + ".tmp";
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, so the data is not
  // written to the link's target.
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode given to open counts only for a file it creates, so fchmod also covers a temporary
  // file left from before. fsync comes before the rename so that the final name does not appear
  // ahead of its data.
  bool ok = fchmod(fd, 0600) == 0 && WriteWholeFd(fd, data.data(), data.size()) && fsync(fd) == 0;
  // close stands first in the condition so that it runs even after a failed step. On failure the
  // temporary file is removed and an older copy stays as it was.
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), fileName.c_str()) == 0) return true;
  unlink(temp.c_str());
  return false;
}

}  // namespace

std::span<const TCalendarKey> CalendarCodeKeys() { return kCodeKeys; }
std::span<const char* const> CalendarSQLKeys() { return kSQLKeys; }
std::span<const TCalendarKey> CalendarOverrideKeys() { return kOverrideKeys; }

// An unknown key gives a reference to a shared empty string. A reference to a found value lasts
// only as long as this object, so the owner must be kept while it is used.
const std::string& TCalendarDefinitions::Value(std::string_view key) const {
  static const std::string empty;
  const auto found = Values.find(std::string(key));
  return found == Values.end() ? empty : found->second;
}

// Starting values for use before a definition file has been read: the codes and the override keys,
// without the SQL keys.
TCalendarDefinitions TCalendarDefinitions::Defaults() {
  TCalendarDefinitions defs;
  for (const TCalendarKey& key : kCodeKeys) defs.Values[key.Name] = key.Default;
  for (const TCalendarKey& key : kOverrideKeys) defs.Values[key.Name] = key.Default;
  return defs;
}

// Tells whether an element marked with this comma-separated list is for the kind. The first part
// that names the kind decides: yes if plain, no if it has "!" in front. Names are compared with
// case. An empty list fits each kind.
bool DBAttributeMatches(std::string_view attribute, TDBType dbType) {
  // The cast turns a negative value into a huge one, so a single comparison keeps the index inside
  // the name table.
  const std::string_view kind = static_cast<size_t>(dbType) < kDBTypeCount ? DBTypeNames[dbType] : "";
  bool lastNegated = false, any = false;
  size_t start = 0;
  while (start <= attribute.size()) {
    size_t end = attribute.find(',', start);
    if (end == std::string_view::npos) end = attribute.size();
    std::string part = Trim(attribute.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    any = true;
    const bool negated = part[0] == '!';
    if (negated) part.erase(0, 1);
    if (part == kind) return !negated;
    lastNegated = negated;
  }
  // No part named the kind, so the last part decides. For a kind c, "a,b" gives false, since the
  // list names others, and "!a,!b" gives true, since only others are ruled out.
  return !any || lastNegated;
}

// Either text may be null, meaning there is no such file, and then its step is skipped. The custom
// text comes second so that its values win, and it reaches only the override keys and the time
// zone offsets.
void ReadCalendarDefinitions(const std::string* main, const std::string* custom, TDBType dbType,
                             TCalendarDefinitions& defs) {
  if (main) {
    const TParsedFile file(*main);
    defs.PhoneCodes.clear();
    for (size_t i = 0; i < std::size(kCodeKeys); ++i) {
      std::string value = ReadDefinition(file, kCodeKeys[i].Name, dbType);
      // Must come before the next line, which moves the value away. Empty codes are added too, so
      // that positions in PhoneCodes match the order of the phone keys.
      if (i >= kFirstPhoneKey) defs.PhoneCodes.push_back(value);
      defs.Values[kCodeKeys[i].Name] = std::move(value);
    }
    for (const char* key : kSQLKeys) defs.Values[key] = ReadDefinition(file, key, dbType);
    defs.CreateTable = ReadDefinitionList(file, kCreateTableKey, dbType);
    ApplyOverrides(file, dbType, defs);
  }
  if (custom) ApplyOverrides(TParsedFile(*custom), dbType, defs);
}

// Returns whether at least one known key was seen. Unknown keys are passed over, a key given twice
// ends with its later value, and "CalendarFrom=" stores an empty text.
bool ApplyCalendarSettingsText(const std::string& text, TMailServer& record) {
  bool any = false;
  ForEachDatLine(text, [&](size_t, size_t, const std::string& key, const std::string& value) {
    for (const TDatKey& known : kDatKeys)
      if (SameKey(key, known.Name)) {
        known.Store(record, value);
        any = true;
        break;
      }
  });
  return any;
}

// Copies the text byte for byte except for password lines, which keep the key and lose the value.
// copied is the first byte not yet written out. In "Cache=5\r\nCalendarLDAPPass=x\r\n" the second
// line has start 9 and end 28: bytes 0 to 8 are copied, the bare key and the carriage return
// follow, and copying resumes at the line feed, byte 28.
std::string CalendarSettingsWithoutPassword(const std::string& text) {
  std::string out;
  size_t copied = 0;
  ForEachDatLine(text, [&](size_t start, size_t end, const std::string& key, const std::string&) {
    if (!SameKey(key, kDatPasswordKey)) return;
    out.append(text, copied, start - copied);
    out += kDatPasswordKey;
    out += '=';
    // Keep the line break as the file had it.
    if (end > start && text[end - 1] == '\r') out += '\r';
    copied = end;
  });
  // If the password line ends the text, copied equals its size, which append accepts and adds
  // nothing.
  out.append(text, copied, std::string::npos);
  return out;
}

// Turns backslashes into slashes, shortens runs and adds a final slash: "\\srv\share" becomes
// "//srv/share/" and "a//b" becomes "a/b/". An empty path stays empty, as a slash added to it
// would make it the root folder.
std::string NormalizeCalendarFolder(const std::string& path) {
  if (path.empty()) return path;
  std::string out;
  out.reserve(path.size() + 1);
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i] == '\\' ? '/' : path[i];
    // A leading pair stays (a network name); later runs become one.
    if (c == '/' && !out.empty() && out.back() == '/' && i > 1) continue;
    out += c;
  }
  if (out.back() != '/') out += '/';
  return out;
}

// Works out the folder before taking the lock, which is then held only to store it. File names are
// appended to the folder directly, so a configured one needs the final slash that
// NormalizeCalendarFolder gives it.
void InitCalendarPath() {
  const std::string configured = GroupwareRecordsSettings().CalendarDataPath;
  std::string folder = configured.empty() ? FolderWithDelimiter(ConfigPath()) + kCalendarFolderName
                                          : NormalizeCalendarFolder(configured);
  std::lock_guard<std::mutex> guard(gCoreLock);
  Core().CalendarFolder = std::move(folder);
}

// Needs the calendar folder to be set already. A path that starts with a slash or backslash stands
// alone; another is put below the calendar folder, "files" giving that folder plus "files/". With
// nothing configured it is the calendar folder itself.
void InitAttachmentsPath() {
  const std::string configured = GroupwareRecordsSettings().CalendarAttachments;
  const std::string normalised = NormalizeCalendarFolder(configured);
  std::lock_guard<std::mutex> guard(gCoreLock);
  TCoreState& core = Core();
  const bool absolute = !configured.empty() && (configured[0] == '/' || configured[0] == '\\');
  core.AttachmentsFolder = absolute ? normalised : core.CalendarFolder + normalised;
}

// Takes over the settings of an old "calendar.dat". pathSet says that the caller has set the
// folder and wants the file retired as well; with false the folder is set here and the file is
// only read.
void LoadCalendarSettings(bool pathSet) {
  if (!pathSet) InitCalendarPath();
  const std::string datFile = CalendarPath() + kCalendarDatFile;
  std::string text;
  // Without the file the current settings stay as they are, and nothing is published or saved.
  if (!ReadWholeFile(datFile, text)) return;
  TMailServer& record = MailServer();
  ApplyCalendarSettingsText(text, record);
  PublishMailServerSettings();
  PublishGroupwareRecordsSettings(record, GroupwareRecordsSettings());
  // From here on the file is retired. The copy is written first and the file deleted only if that
  // worked, so after a failed write it is still there to be read at the next start.
  if (!pathSet) return;
  // The password now lives in the settings: the kept copy does not repeat it.
  if (WriteOwnerOnly(datFile + kCalendarDatOldSuffix, CalendarSettingsWithoutPassword(text))) unlink(datFile.c_str());
  SaveSettings(true, false, kOldCalendarSettingsAuthor);
}

// The lock is taken in short stretches because the functions called in between take it themselves.
// The connection string and the attachments folder are read only after LoadCalendarSettings, which
// may have brought new values for both.
void InitCalendarCore() {
  {
    std::lock_guard<std::mutex> guard(gCoreLock);
    Core().Details = TDBDetails();
  }
  InitCalendarPath();
  LoadCalendarSettings(true);
  const int32_t kind = ConnectionStringDBType(GroupwareRecordsSettings().GroupwareDBConnection);
  {
    std::lock_guard<std::mutex> guard(gCoreLock);
    TCoreState& core = Core();
    // A kind outside 1 to kDBTypeCount - 1 leaves DBType as it was, which is dbtDefault in a fresh
    // state.
    if (kind > 0 && kind < kDBTypeCount) core.DBType = static_cast<TDBType>(kind);
    core.Details = TDBDetails();
    if (core.DBType == dbtMySQL) {
      core.Details.MagicQuotes = true;
      core.Details.ODBCCursors = false;
    }
  }
  InitAttachmentsPath();
  std::string prefix = GroupwareRecordsSettings().GroupwareOwnerPrefix;
  std::lock_guard<std::mutex> guard(gCoreLock);
  TCoreState& core = Core();
  if (!prefix.empty()) {
    // The prefix is kept with backslashes: "a/b/" becomes "a\b\". An empty setting leaves the
    // default prefix in place.
    std::replace(prefix.begin(), prefix.end(), '/', '\\');
    core.OwnerPrefix = std::move(prefix);
  }
  core.Initialised = true;
}

// An empty file name means the standard file in the calendar folder. The database kind picks which
// elements are read, so InitCalendarCore has to come first.
void LoadCalendarDefinitions(const std::string& mainFile, const std::string& customFile) {
  const std::string folder = CalendarPath();
  std::string main, custom;
  const bool haveMain = ReadWholeFile(mainFile.empty() ? folder + kCalendarXMLFile : mainFile, main);
  const bool haveCustom = ReadWholeFile(customFile.empty() ? folder + kCalendarCustomXMLFile : customFile, custom);
  // Works on a copy of the current definitions, outside the lock, so readers are not held up by
  // the parsing and what the files do not set carries over from before.
  auto defs = std::make_shared<TCalendarDefinitions>(*CalendarDefinitions());
  ReadCalendarDefinitions(haveMain ? &main : nullptr, haveCustom ? &custom : nullptr, GWDBType(), *defs);
  std::lock_guard<std::mutex> guard(gCoreLock);
  Core().Definitions = std::move(defs);
  Core().Loaded = true;
}

// May be called from several threads: one does the work, and the others wait in call_once until it
// is done.
void EnsureCalendarCore() {
  std::once_flag* once;
  {
    std::lock_guard<std::mutex> guard(gCoreLock);
    if (!gOnce) gOnce = new std::once_flag;
    // Only the pointer is fetched under the lock. The work must run without it, since the
    // functions it calls take the same lock.
    once = gOnce;
  }
  std::call_once(*once, [] {
    // Both steps are checked one by one, so a step that was already called directly is not
    // repeated.
    if (!CalendarCoreInitialised()) InitCalendarCore();
    if (!CalendarDefinitionsLoaded()) LoadCalendarDefinitions(std::string(), std::string());
  });
}

// Each getter locks for itself, so two calls in a row may see the state before and after a change.
std::string CalendarPath() { return ReadCore(&TCoreState::CalendarFolder); }
std::string CalendarAttachmentsPath() { return ReadCore(&TCoreState::AttachmentsFolder); }
std::string OwnerPrefix() { return ReadCore(&TCoreState::OwnerPrefix); }
TDBType GWDBType() { return ReadCore(&TCoreState::DBType); }
TDBDetails GWDBDetails() { return ReadCore(&TCoreState::Details); }
bool CalendarCoreInitialised() { return ReadCore(&TCoreState::Initialised); }
bool CalendarDefinitionsLoaded() { return ReadCore(&TCoreState::Loaded); }

// Makes the defaults on first use, so the result is never null. The caller shares ownership, and
// its set stays valid and unchanged through a later reload or reset.
std::shared_ptr<const TCalendarDefinitions> CalendarDefinitions() {
  std::lock_guard<std::mutex> guard(gCoreLock);
  TCoreState& core = Core();
  if (!core.Definitions) core.Definitions = std::make_shared<TCalendarDefinitions>(TCalendarDefinitions::Defaults());
  return core.Definitions;
}

// Returns a copy, because the definitions may be gone once the temporary pointer is released.
std::string CalendarDefinition(std::string_view key) { return CalendarDefinitions()->Value(key); }

// Deleting the flag along with the state is what lets EnsureCalendarCore do its work again; with
// the old flag it would return at once and leave only the defaults.
void ResetCalendarCore() {
  std::lock_guard<std::mutex> guard(gCoreLock);
  delete gCore;
  gCore = nullptr;
  delete gOnce;
  gOnce = nullptr;
}

// Start and end both just clear the state. Nothing is loaded here; that waits for the first
// EnsureCalendarCore or a direct call.
void InitializeCalendarCore() { ResetCalendarCore(); }
void FinalizeCalendarCore() { ResetCalendarCore(); }

}  // namespace gs
