// A profile file ("[section]" headers, "key=value" lines): read whole,
// looked up with letter case ignored, and rewritten whole on every write
// through a temporary name and a rename, so a failed save leaves the old
// file. Other sections, keys and lines are kept as they stand; section
// names may hold "/" and ".". Lines are written with CR LF.
//
// Bounds: a file of at most kIniMaxFileSize bytes, lines of at most
// kIniMaxLineLength and section names of at most kIniMaxSectionLength; a
// file beyond them, a read or save that fails, or a name or value that
// would not read back as written raise EIniFileError.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/VclBase.h"

namespace gs {

inline constexpr size_t kIniMaxFileSize = 1 << 20;
inline constexpr size_t kIniMaxLineLength = 16384;
inline constexpr size_t kIniMaxSectionLength = 1024;

class EIniFileError : public Exception {
public:
  using Exception::Exception;
};

class TIniFile {
public:
  // Reads the file; a missing file reads as empty.
  explicit TIniFile(std::string FileName, bool UTF8 = true);

  std::string ReadString(const std::string& Section, const std::string& Key, const std::string& Default) const;
  bool SectionExists(const std::string& Section) const;
  // Sets Key in Section (made when missing) and saves the file at once.
  void WriteString(const std::string& Section, const std::string& Key, const std::string& Value);

  const std::string& FileName() const { return FFileName; }

private:
  struct TSection {
    std::string Name;
    bool Header = true;  // false for the lines before the first header
    std::vector<std::string> Lines;
  };

  void Parse(const std::string& text);
  const TSection* FindSection(const std::string& name) const;
  void Save() const;

  std::string FFileName;
  bool FUTF8;
  std::vector<TSection> FSections;
};

}  // namespace gs
