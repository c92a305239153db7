/*
 * Turns a Pascal-style list of constants, one "Name = Value; // Type Description" per line, into a
 * table searched by name or by numeric id. The text comes from a file under the installation
 * folder or, failing that, is generated from the compiled-in property rows and run through the
 * same parser, so writer and parser must agree on the format. The first lookup builds the table
 * under a lock and publishes it through an atomic pointer; later lookups read it without locking.
 * That implicit load leaves comments out, so code that needs them must call LoadAPIVariables with
 * bit 0 set before any lookup. References into the table end with UnloadAPIVariables.
 */
#include "config/APIVariables.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "platform/DescriptorIO.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {

namespace {

// Names are cut to this many bytes both when the table is built and when a key is looked up, so an
// overlong name still meets its own entry.
constexpr size_t kNameMax = 255;
// Compared before the line is lower-cased, so the letter case must match exactly.
constexpr std::string_view kGroupMarker = "// GROUP_BEGIN";

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A decimal number: optional sign, then digits as far as they go (0 for none),
// wrapping at 32 bits.
int32_t DecimalValue(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // Unsigned, because overflow has to wrap: "4294967297" gives 1, where signed arithmetic would be
  // undefined. "12ab" gives 12 and "-5" gives 0 - 5, read back as -5.
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  return static_cast<int32_t>(negative ? 0u - value : value);
}

// A value written with "$": every character shifts in one digit, characters
// that are no hexadecimal digit (the "$" and a sign among them) count as 0; a
// leading "-" negates. The text is lower case.
int32_t DollarHexValue(std::string_view text) {
  uint32_t value = 0;
  for (char c : text) {
    uint32_t digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<uint32_t>(c - 'a' + 10);
    // "$1b7" runs 0, 1, 0x1b, 0x1b7 and ends as 439; "-$1f" gives 31, negated below. Past eight
    // digits the leading ones are shifted out.
    value = (value << 4) + digit;
  }
  return static_cast<int32_t>(!text.empty() && text[0] == '-' ? 0u - value : value);
}

std::string TabsToSpaces(std::string text) {
  for (char& c : text)
    if (c == '\t') c = ' ';
  return text;
}

// The text after its first space-separated word.
std::string DropWord(const std::string& text) {
  const size_t space = text.find(' ');
  // A text of a single word leaves nothing, so calls can be chained without a check.
  return space == std::string::npos ? std::string() : TrimLeft(std::string_view(text).substr(space + 1));
}
std::string FirstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

std::string CollapseSpaces(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text)
    if (c != ' ' || result.empty() || result.back() != ' ') result += c;
  return result;
}

// Reads "values=(0-none, 1-all)" into {0, "none"} and {1, "all"}. The caller must have checked
// that "values=" is in the line, since the marker position is used untested.
TEnumerationValues EnumerationValues(const std::string& line) {
  TEnumerationValues values;
  const size_t marker = line.find("values=");
  const size_t first = marker + 8;  // past "values=" and the opening parenthesis
  // The last parenthesis of the line closes the list, so descriptions may hold parentheses of
  // their own.
  const size_t last = line.rfind(')');
  if (last == std::string::npos || last < first) return values;
  const std::string_view list = std::string_view(line).substr(first, last - first);
  size_t start = 0;
  // With "<=" an empty list or a trailing comma takes one more round, whose empty item is skipped;
  // start then stands past the end and the loop stops.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string item = Trim(list.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    const size_t dash = item.find('-');
    TEnumerationValue value;
    value.Value = DecimalValue(Trim(std::string_view(item).substr(0, dash)));
    // An item without a dash is a bare number and keeps an empty description.
    if (dash != std::string::npos) value.Desc = Trim(std::string_view(item).substr(dash + 1));
    values.push_back(std::move(value));
  }
  return values;
}

// The right is the one word after "ddar=": "ddar=r user name" gives drRead. Anything but exactly
// "r" or "w", "rw" included, gives drNone.
TDefaultRight DefaultRight(const std::string& line) {
  const size_t marker = line.find("ddar=");
  if (marker == std::string::npos) return drNone;
  const std::string rest = TabsToSpaces(line.substr(marker + 5));
  const size_t space = rest.find(' ');
  const std::string word = LowerCaseAscii(Trim(space == std::string::npos ? rest : rest.substr(0, space + 1)));
  if (word == "r") return drRead;
  if (word == "w") return drWrite;
  return drNone;
}

// A variable line (lower-cased) made into its entry.
TAPIVariable VariableOfLine(const std::string& line, size_t equals, const std::string& group) {
  // The markers are searched for in the whole line and in lower case, so the caller has to pass
  // the line already lower-cased.
  TAPIVariable v;
  v.FType = Contains(line, "// string") ? ctString : ctNumber;
  if (Contains(line, "// bool")) v.Flags |= kVarBool;
  if (Contains(line, "// schedule")) v.Flags |= kVarSchedule;
  if (Contains(line, "[r]")) v.Flags |= kVarReadOnly;
  if (Contains(line, "[d]")) v.Flags |= kVarDisplayOnly;
  if (Contains(line, "[a]")) v.Flags |= kVarAllAccounts;
  if (Contains(line, "// enum")) v.Flags |= kVarEnum;
  // "// longstring" does not contain "// string", so the string type has to be set here as well.
  if (Contains(line, "// longstring")) {
    v.FType = ctString;
    v.Flags |= kVarLongString;
  }
  v.Name = Trim(std::string_view(line).substr(0, equals)).substr(0, kNameMax);
  // A later "=" belongs to "values=" or "ddar=", so the value is cut there first and then at the
  // semicolon. From "c_x = $1b7; // int ddar=r" the first cut leaves "$1b7; // int ddar" and the
  // second "$1b7", which is 439.
  const size_t next = line.find('=', equals + 1);
  std::string value =
      Trim(std::string_view(line).substr(equals + 1, next == std::string::npos ? next : next - equals - 1));
  value = Trim(value.substr(0, value.find(';')));
  v.Command = Contains(value, "$") ? DollarHexValue(value) : DecimalValue(value);
  v.DefaultAdminRight = DefaultRight(line);
  if ((Contains(line, "// enum") || Contains(line, "// bool")) && Contains(line, "values="))
    v.EnumValues = EnumerationValues(line);
  v.GroupName = group;
  return v;
}

}  // namespace

// Strips the type word, codes and rights from a comment and keeps the lower-cased description: "//
// String [R] user name" becomes "user name".
std::string ExtractVariableComment(const std::string& text) {
  std::string s = TabsToSpaces(text);
  const size_t open = s.find('[');
  if (open != std::string::npos) {
    const size_t close = s.find(']', open);
    // The count of close - open + 2 also takes the character after the bracket, so no double space
    // is left; at the end of the text erase stops by itself.
    if (close != std::string::npos) s.erase(open, close - open + 2);
  }
  std::string t = LowerCaseAscii(Trim(s));
  if (StartsWith(t, "// enum")) {
    const size_t paren = t.rfind(')');
    // Skips the parenthesis and the space behind it: "// enum values=(0-off,1-on) mode" leaves
    // "mode".
    if (paren != std::string::npos) t = paren + 2 < t.size() ? t.substr(paren + 2) : std::string();
    while (!t.empty() && t.front() == '\r') t.erase(0, 1);
    while (!t.empty() && t.back() == '\r') t.pop_back();
  } else if (StartsWith(t, "// string") || StartsWith(t, "// longstring") || StartsWith(t, "// int") ||
             StartsWith(t, "// schedule") || StartsWith(t, "// bool")) {
    // Two words go, the slashes and the type; a plain comment below loses just the slashes.
    t = DropWord(DropWord(t));
  } else {
    t = DropWord(t);
  }
  if (FirstWord(t) == ";") t = DropWord(t);
  if (StartsWith(FirstWord(t), "ddar=")) t = DropWord(t);
  // Takes effect where "// enum" stands further inside the text; when the text starts with it,
  // everything up to the last parenthesis is already gone.
  if (Contains(LowerCaseAscii(text), "// enum")) {
    const size_t paren = t.find(')');
    if (paren != std::string::npos) t = t.substr(paren + 1);
  }
  return CollapseSpaces(t);
}

// Entries keep source order, and their positions are the indexes handed out by the lookups.
// Without withComments the Comment fields stay empty and continuation lines are ignored.
TAPIVariableTypes ParseAPIConstantSource(const std::string& text, bool withComments) {
  TAPIVariableTypes vars;
  std::string group;
  ptrdiff_t lastCommented = -1;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view raw = std::string_view(text).substr(start, end - start);
    start = end + 1;
    const std::string line = Trim(raw);
    const size_t marker = line.find(kGroupMarker);
    if (marker != std::string::npos) {
      // The group applies to the variables that follow until the next marker, and keeps its letter
      // case.
      group = Trim(std::string_view(line).substr(marker + kGroupMarker.size()));
      continue;
    }
    const size_t comment = line.find("//");
    const size_t equals = line.find('=');
    if (withComments && lastCommented >= 0) {
      // A line without a comment, an empty one included, ends the run, so later comments are not
      // added to that variable.
      if (comment == std::string::npos) {
        lastCommented = -1;
      } else if (equals == std::string::npos || equals > comment) {
        std::string& target = vars[static_cast<size_t>(lastCommented)].Comment;
        // The position in comment counts from the start of the trimmed line, so the slashes are
        // searched for again in raw.
        target = Trim(target + "\r\n" + ExtractVariableComment(std::string(raw.substr(raw.find("//")))));
      }
    }
    // A variable needs a "=" and a comment that does not open the line. "S_OK = 0;" therefore
    // makes no entry, nor does a pure comment line that contains "=".
    if (comment == std::string::npos || comment == 0 || equals == std::string::npos) continue;
    vars.push_back(VariableOfLine(LowerCaseAscii(line), equals, group));
    if (withComments) {
      vars.back().Comment = ExtractVariableComment(std::string(raw.substr(raw.find("//"))));
      lastCommented = static_cast<ptrdiff_t>(vars.size() - 1);
    }
  }
  return vars;
}

// ---- the built-in copy -----------------------------------------------------------

namespace {

// Constants of the source that name no property: settings that the property
// table does not carry. Section: index into kAPIPropertySections.
struct TConstantOnlyRow {
  std::string_view Name;
  TCommandType Kind;
  int32_t Command;
  uint8_t Source;
  uint8_t Section;
};
constexpr TConstantOnlyRow kConstantOnlyRows[] = {
    {"c_accounts_global_accounts_directorycacheexpire", ctNumber, 439, kSrcBuiltIn, 17},
    {"c_accounts_global_accounts_directorycachedisable", ctNumber, 440, kSrcBuiltIn, 17},
    {"c_accounts_global_accounts_directorycacheliveupdate", ctNumber, 627, kSrcBuiltIn | kSrcBool, 17},
    {"c_accounts_policies_login_revealpasswords", ctNumber, 488, kSrcBuiltIn | kSrcBool, 17},
    {"c_as_spamhtmlembeddedimage", ctNumber, 951, kSrcBuiltIn | kSrcBool, 18},
    {"c_as_spamhtmlembeddedimagescore", ctString, 1020, kSrcBuiltIn, 18},
};
// Section numbers are positions in the section table; if sections are inserted or moved, the build
// stops here instead of putting these constants under another heading.
static_assert(kAPIPropertySections[17].Title == "Configuration: accounts" &&
              kAPIPropertySections[18].Title == "Configuration: antispam");

constexpr std::string_view kCRLF = "\r\n";

// Writes what DollarHexValue reads back once lower-cased: 439 gives "$1B7", 5 gives "$05", -1
// gives "-$01".
std::string SourceValue(int32_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  // Negated as unsigned, so the smallest int32_t has a magnitude too.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  std::string hex;
  // The body runs once even for 0, which gives "$00" after padding.
  do {
    hex.insert(hex.begin(), kDigits[magnitude & 15]);
    magnitude >>= 4;
  } while (magnitude != 0);
  if (hex.size() < 2) hex.insert(hex.begin(), '0');
  return (value < 0 ? "-$" : "$") + hex;
}

// For c_as_spamhtmlembeddedimage with id 951 this writes "C_AS_SPAMHTMLEMBEDDEDIMAGE = $3B7; //
// Bool as spamhtmlembeddedimage". The type words and bracketed codes are the ones VariableOfLine
// turns back into type and flags.
void AppendConstant(std::string& out, std::string_view name, TCommandType kind, int32_t command, uint8_t source) {
  out += "  ";
  for (char c : name) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  out += " = ";
  out += SourceValue(command);
  out += "; // ";
  out += kind == ctString ? "String" : (source & kSrcBool) ? "Bool" : (source & kSrcSchedule) ? "Schedule" : "Int";
  if (source & kSrcReadOnly) out += " [R]";
  if (source & kSrcDisplayOnly) out += " [D]";
  if (source & kSrcAllAccounts) out += " [A]";
  // The description: the words of the name after its object prefix.
  const size_t prefix = name.find('_');
  // In a name without "_", npos + 1 wraps to 0 and the whole name becomes the description.
  out += ' ';
  for (char c : name.substr(prefix + 1)) out += c == '_' ? ' ' : c;
  out += kCRLF;
}

}  // namespace

std::string BuiltInAPIConstantSource() {
  std::string out;
  out.reserve(110000);
  out +=
      "// Administration API variables, in the groups of the administration GUI.\r\n"
      "// Each line: Name = Value; // Type Description\r\n"
      "// Types: String, Int, Bool, Schedule. Codes: [R] read only, [D] display only,\r\n"
      "// [A] shared by every kind of account.\r\n"
      "\r\nunit apiconst;\r\n\r\ninterface\r\n\r\nconst\r\n";
  int32_t lastUsed = 0;
  size_t row = 0;
  for (size_t section = 0; section < std::size(kAPIPropertySections); ++section) {
    // The empty line ends a description run before the heading.
    out += kCRLF;
    out += "  // ";
    out += kAPIPropertySections[section].Title;
    out += kCRLF;
    if (section == 0) out += "  S_OK = 0;\r\n";
    // row runs on from section to section, so the property rows must lie in section order and each
    // Rows count must include the rows skipped below.
    for (size_t end = row + kAPIPropertySections[section].Rows; row < end; ++row) {
      const TAPIPropertyRow& r = kAPIPropertyRows[row];
      if (!(r.Source & kSrcBuiltIn)) continue;
      AppendConstant(out, r.Name, r.PropType, r.Command, r.Source);
      // Ids from 4096 up are written like the others but do not count towards the last used id.
      if (r.Command < 4096 && r.Command > lastUsed) lastUsed = r.Command;
      // These lines hold no "=", so a parse with comments adds them to this variable's comment.
      if (r.Name == "d_headerfooterflag")
        out +=
            "  // A bit mask: which of the header and footer files below (text and\r\n"
            "  // HTML forms) are added to the domain's messages.\r\n";
    }
    for (const TConstantOnlyRow& c : kConstantOnlyRows) {
      if (c.Section != section) continue;
      AppendConstant(out, c.Name, c.Kind, c.Command, c.Source);
      if (c.Command > lastUsed) lastUsed = c.Command;
    }
  }
  out += "\r\nimplementation\r\n\r\n// Last Used ID: ";
  out += SourceValue(lastUsed);
  out += "\r\n\r\nend.\r\n";
  return out;
}

// ---- the process's table ------------------------------------------------------------

namespace {

struct TVariableTable {
  TAPIVariableTypes Vars;
  // First entry in source order of each name and each command id.
  std::unordered_map<std::string, int32_t> ByName;
  std::unordered_map<int32_t, int32_t> ByCommand;
  // Empty while the table comes from the built-in text.
  std::string SourceFile;
};

// Held for loading and unloading; lookups do not take it.
constinit std::mutex gLoadLock;
// Owns the table. The release store paired with acquire loads ensures that whoever sees the
// pointer also sees the filled maps.
constinit std::atomic<TVariableTable*> gTable{nullptr};

// The whole file when it is a regular file (not reached through a link) of
// at most kAPIConstantSourceMax bytes; "" otherwise.
std::string ReadSourceFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::string data;
  struct stat st {};
  // Checked on the open descriptor, so the type and size are those of the very file that is read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kAPIConstantSourceMax) {
    data.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    ReadFully(fd, data.data(), data.size(), &done);
    // If fewer bytes arrived than the size promised, the zero-filled rest is cut off.
    data.resize(done);
  }
  ::close(fd);
  return data;
}

// The first candidate that exists as a file; "" when the installation folder
// is not absolute or holds none.
std::string SelectConstantSource() {
  std::string base = InstallPath();
  if (base.empty() || base[0] != '/') return {};
  if (base.back() != '/') base += '/';
  // The order of the folders is their priority. The choice rests on existence alone: when the
  // chosen file cannot be read, the built-in text follows, not the next folder.
  for (const char* folder : kAPIConstantSourceFolders) {
    const std::string path = base + folder + kAPIConstantSourceName;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return {};
}

// With load false the result is nullptr as long as nothing has been loaded.
TVariableTable* Table(bool load) {
  TVariableTable* table = gTable.load(std::memory_order_acquire);
  if (!table && load) {
    LoadAPIVariables(0);
    table = gTable.load(std::memory_order_acquire);
  }
  return table;
}

}  // namespace

// The first load fixes the mode; a later call with another one changes nothing until the table is
// unloaded.
void LoadAPIVariables(int32_t mode) {
  const std::lock_guard<std::mutex> lock(gLoadLock);
  // Threads that all found no table queue at the lock; the first builds it and the others leave
  // here.
  if (gTable.load(std::memory_order_acquire)) return;
  auto table = std::make_unique<TVariableTable>();
  table->SourceFile = SelectConstantSource();
  std::string text;
  if (!table->SourceFile.empty()) {
    text = ReadSourceFile(table->SourceFile);
    if (text.empty()) {
      LogError("The API constant source " + table->SourceFile + " could not be read; the built-in copy is used");
      table->SourceFile.clear();
    }
  }
  if (text.empty()) text = BuiltInAPIConstantSource();
  table->Vars = ParseAPIConstantSource(text, (mode & 1) != 0);
  for (size_t i = 0; i < table->Vars.size(); ++i) {
    // emplace does not replace an existing key, which is what makes the first entry win on a
    // repeated name or id.
    table->ByName.emplace(table->Vars[i].Name, static_cast<int32_t>(i));
    table->ByCommand.emplace(table->Vars[i].Command, static_cast<int32_t>(i));
  }
  gTable.store(table.release(), std::memory_order_release);
}

// An empty key gives -1, while an unknown name or id throws, so callers have to handle both.
int32_t FindAPIVariable(const std::string& key) {
  const TVariableTable* table = Table(true);
  const std::string text = key.substr(0, kNameMax);
  if (text.empty()) return -1;
  // A leading digit means an id: "439" finds the first variable with command 439. A key starting
  // with a sign is looked up as a name.
  if (text[0] >= '0' && text[0] <= '9') {
    const auto found = table->ByCommand.find(DecimalValue(text));
    if (found != table->ByCommand.end()) return found->second;
    throw EAPIPropertyNotFound(FormatAnsi(kPropertyNotFound, {text}));
  }
  const std::string name = LowerCaseAscii(text);
  const auto found = table->ByName.find(name);
  if (found != table->ByName.end()) return found->second;
  throw EAPIPropertyNotFound(FormatAnsi(kPropertyNotFound, {name}));
}

int32_t GetAPIVariable(const std::string& key, int32_t& command, bool& isString) {
  const int32_t index = FindAPIVariable(key);
  if (index >= 0) {
    // The lookup above has loaded the table, so no load is asked for. On -1 command and isString
    // keep the caller's values.
    const TAPIVariable& v = Table(false)->Vars[static_cast<size_t>(index)];
    command = v.Command;
    isString = v.FType == ctString;
  }
  return index;
}

// A negative index becomes a huge one in the cast, so at() rejects it like one past the end.
const TAPIVariable& APIVariable(int32_t index) { return Table(true)->Vars.at(static_cast<size_t>(index)); }

int32_t APIVariableCount() { return static_cast<int32_t>(Table(true)->Vars.size()); }

std::string APIConstantSourceFile() {
  // Asking for the path does not trigger a load; before one the answer is "".
  const TVariableTable* table = Table(false);
  return table ? table->SourceFile : std::string();
}

void UnloadAPIVariables() {
  const std::lock_guard<std::mutex> lock(gLoadLock);
  // No reference or index use may still be under way in another thread, as the lock does not hold
  // lookups back. The next lookup loads afresh, without comments.
  delete gTable.exchange(nullptr, std::memory_order_acq_rel);
}

void FinalizeAPIVariables() { UnloadAPIVariables(); }

}  // namespace gs
