/*
 * Loads a profile file into a list of sections with their raw lines and answers lookups from that
 * list. The constructor reads the text and Parse splits it; afterwards reads do not touch the
 * disk. WriteString checks its input, changes or adds one line in memory, and Save rebuilds the
 * whole text from the list. Lines are split into key and value only when searched, which is why
 * comments and odd lines survive a rewrite.
 */
#include "imap/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "platform/PathLayer.h"

namespace gs {

namespace {

constexpr const char* kLineBreak = "\r\n";

// A missing file or folder gives empty text, so a new profile can be started by writing to it.
// Other open errors raise, since taking them for an empty file would let the next save replace the
// real contents.
std::string ReadWhole(const std::string& fileName, bool utf8) {
  const std::string native = NativePath(fileName, utf8);
  const int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    throw EIniFileError("Cannot open " + fileName + ": " + SysErrorMessage(SetLastOsErrorFromErrno()));
  }
  std::string text;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kIniMaxFileSize;
  char buffer[8192];
  while (ok) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    text.append(buffer, static_cast<size_t>(got));
    // The size is checked again while reading, because the file may grow after fstat.
    ok = text.size() <= kIniMaxFileSize;
  }
  close(fd);
  if (!ok) throw EIniFileError("Cannot read " + fileName);
  return text;
}

// Splits at the first "=", so "a = b=c" gives key "a" and value "b=c". Lines without "=" or with
// nothing before it are not keys.
bool SplitKeyLine(const std::string& line, std::string& key, std::string& value) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = TrimSpaces(line.substr(0, eq));
  value = TrimSpaces(line.substr(eq + 1));
  return !key.empty();
}

// The explicit length 3 keeps the NUL in the search set; without it the string would end before
// that character.
bool HasLineBreakOrNul(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

}  // namespace

TIniFile::TIniFile(std::string FileName, bool UTF8) : FFileName(std::move(FileName)), FUTF8(UTF8) {
  Parse(ReadWhole(FFileName, FUTF8));
}

void TIniFile::Parse(const std::string& text) {
  // The nameless first section takes the lines before any header, and guarantees that
  // FSections.back() exists for the loop below.
  FSections.push_back(TSection{std::string(), false, {}});
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kIniMaxLineLength) throw EIniFileError("Line too long in " + FFileName);
    const std::string trimmed = TrimSpaces(line);
    if (!trimmed.empty() && trimmed.front() == '[') {
      const size_t close = trimmed.find(']');
      if (close != std::string::npos) {
        // The "[" is at 0, so close - 1 is the length of the name: in "[abc]" close is 4 and the
        // length 3. A line with "[" but no "]" falls through and is kept as an ordinary line.
        if (close - 1 > kIniMaxSectionLength) throw EIniFileError("Section name too long in " + FFileName);
        FSections.push_back(TSection{TrimSpaces(trimmed.substr(1, close - 1)), true, {}});
        continue;
      }
    }
    FSections.back().Lines.push_back(std::move(line));
  }
}

// The first section of that name wins when there are duplicates. The pointer goes into FSections
// and is invalid once a section is added.
const TIniFile::TSection* TIniFile::FindSection(const std::string& name) const {
  for (const TSection& section : FSections)
    if (section.Header && SameTextAscii(section.Name, name)) return &section;
  return nullptr;
}

bool TIniFile::SectionExists(const std::string& Section) const { return FindSection(Section) != nullptr; }

// The first matching key wins. A key that is present with nothing after "=" returns an empty
// string, not Default.
std::string TIniFile::ReadString(const std::string& Section, const std::string& Key,
                                 const std::string& Default) const {
  const TSection* section = FindSection(Section);
  if (!section) return Default;
  std::string key, value;
  for (const std::string& line : section->Lines)
    if (SplitKeyLine(line, key, value) && SameTextAscii(key, Key)) return value;
  return Default;
}

void TIniFile::WriteString(const std::string& Section, const std::string& Key, const std::string& Value) {
  // What could not be read back as written is refused, not written.
  const std::string section = TrimSpaces(Section);
  const std::string keyName = TrimSpaces(Key);
  if (section.empty() || section.size() > kIniMaxSectionLength || HasLineBreakOrNul(section) ||
      section.find(']') != std::string::npos)
    throw EIniFileError("Invalid section name in " + FFileName);
  if (keyName.empty() || HasLineBreakOrNul(keyName) || keyName.find('=') != std::string::npos ||
      keyName.front() == '[')
    throw EIniFileError("Invalid key name in " + FFileName);
  // The length is that of the finished line including "=", held to the limit Parse applies, so the
  // file can be loaded again.
  if (HasLineBreakOrNul(Value) || keyName.size() + 1 + Value.size() > kIniMaxLineLength)
    throw EIniFileError("Invalid value in " + FFileName);

  const std::string line = keyName + "=" + Value;
  auto* target = const_cast<TSection*>(FindSection(section));
  if (!target) {
    FSections.push_back(TSection{section, true, {}});
    // Taken after the push_back, which may move the sections.
    target = &FSections.back();
  }
  std::string key, value;
  bool replaced = false;
  for (std::string& existing : target->Lines)
    if (SplitKeyLine(existing, key, value) && SameTextAscii(key, keyName)) {
      // The line is replaced in place, so the key keeps its position and takes the spelling passed
      // in.
      existing = line;
      replaced = true;
      break;
    }
  if (!replaced) {
    // A new key goes after the section's last non-blank line.
    auto at = target->Lines.end();
    while (at != target->Lines.begin() && TrimSpaces(*(at - 1)).empty()) --at;
    // With the lines "a=1" and "", a new "b=2" lands between them, and the blank line still
    // separates this section from the next header.
    target->Lines.insert(at, line);
  }
  Save();
}

void TIniFile::Save() const {
  std::string text;
  for (const TSection& section : FSections) {
    if (section.Header) text += "[" + section.Name + "]" + kLineBreak;
    for (const std::string& line : section.Lines) text += line + kLineBreak;
  }
  // Checked before anything is written, so no file is saved that ReadWhole would refuse. A file
  // read within the limit can still exceed it here, as lines that ended in LF alone gain a CR.
  if (text.size() > kIniMaxFileSize) throw EIniFileError("File too large: " + FFileName);
  if (!SaveStringToFile(text, FFileName, false, false, FUTF8, true)) throw EIniFileError("Cannot save " + FFileName);
}

}  // namespace gs
