// One message of an IMAP folder as the folder's store keeps it in memory:
// file name, UID, flags, keywords, size, time and modification sequence; its
// line in the folder's index ("imapindex.dat"); filling it from the
// directory entry of its message file or from a groupware folder item; and,
// when message files carry their flags in their names, the rename that
// keeps the name in step with the flags.
//
// A name read from an index line becomes a file name only when it is a
// plain name inside the folder: no "/", "\", "..", NUL or other control
// character; such a line is refused and logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/VclBase.h"

namespace gs {

class TAnsiStrings;
class TMessageStoreItem;
struct TGWFolderItem;
struct TSearchRecUTF8;

// What an item needs of the store that owns it: the store's two indexes
// (item name and file name to item, case-sensitive), its next modification
// sequence, its folder and whether it is a groupware folder. The folder's
// store object serves it. An item adds a key only as its own name or file
// name, as it is from then until it deletes the key.
class IMessageStoreParent {
public:
  // The name index (Hash).
  virtual void AddNameKey(const std::string& Key, TMessageStoreItem* Item) = 0;
  virtual void DeleteNameKey(const std::string& Key) = 0;
  // The full-name index (FullHash).
  virtual void AddFullKey(const std::string& Full, TMessageStoreItem* Item) = 0;
  virtual void DeleteFullKey(const std::string& Full) = 0;
  virtual uint64_t NextModSeq() = 0;
  // The folder directory, ending in a delimiter.
  virtual std::string FolderPath() const = 0;
  virtual bool GWMode() const = 0;

protected:
  ~IMessageStoreParent() = default;
};

// The extension of a message file.
inline constexpr const char* kIMAPFileExt = ".imap";
// Keyword text of an item without keywords.
inline constexpr const char* kNoKeywords = "&";
// Logged when a flag rename fails; the item keeps the name on disk and the
// next import tries again.
inline constexpr const char* kFlagRenameFailed = "IMAP: could not rename %s to %s";
// Logged when an index line names no plain file of the folder.
inline constexpr const char* kIndexLineRefused = "IMAP: index line refused, no plain file name: %s";

// Logged when a message file of the folder is left out of the index.
inline constexpr const char* kMessageFileRefused = "IMAP: message file left out, its name cannot be indexed: %s";

// Eight upper-case hexadecimal digits of the flags without "\Recent".
std::string IMAPFlagsSuffix(uint32_t Flags);
// Whether Name can name a file inside a folder: not empty, no "/", "\",
// "..", NUL or control character.
bool IsPlainIMAPFileName(std::string_view Name);
// Whether a message file of this name gets an index line that reads back
// to the same name: a plain name ending in exactly ".imap" whose name field
// (the name before the extension, or before the first "-" with flags in
// file names) is not empty, holds no "," and starts with no blank (the
// reader trims lines). Otherwise False, and the refusal is logged with
// Folder.
bool AcceptIndexedFileName(const std::string& Folder, std::string_view Name);
// The same test, without logging.
bool IndexedFileNameReadsBack(std::string_view Name);

class TMessageStoreItem : public TObject {
public:
  // Key is cut to 255 bytes; with a parent the item enters its name index.
  TMessageStoreItem(IMessageStoreParent* Parent, std::string_view Key);
  // Leaves the parent's indexes (not its list).
  ~TMessageStoreItem() override;
  TMessageStoreItem(const TMessageStoreItem&) = delete;
  TMessageStoreItem& operator=(const TMessageStoreItem&) = delete;

  // The item no longer touches the store's indexes or mod-seq.
  void MakeOrphan() { FParent = nullptr; }
  IMessageStoreParent* Parent() const { return FParent; }

  const std::string& Name() const { return FName; }
  uint32_t UID() const { return FUID; }
  int32_t Time() const { return FTime; }
  int64_t Size() const { return FSize; }
  uint64_t ModSeq() const { return FModSeq; }
  int32_t ExtendedFlags() const { return FExtendedFlags; }
  const std::string& Title() const { return FTitle; }
  const std::string& IMIPUID() const { return FIMIPUID; }
  uint32_t TKFlags() const { return FTKFlags; }
  int32_t Counter() const { return FCounter; }
  intptr_t TempSeqNum() const { return FTempSeqNumber; }
  const std::string& RawKeyWords() const { return FKeywords; }

  const std::string& Full() const { return FFull; }
  // Moves the item to Value in the parent's full-name index.
  void SetFull(const std::string& Value);
  uint32_t Flags() const { return FFlags; }
  // A change takes a new mod-seq from the parent; with flags in file names
  // the file is renamed to carry them.
  void SetFlags(uint32_t Value);

  // The flag word as it is: no new mod-seq, no rename.
  void FixFlags(uint32_t Value) { FFlags = Value; }
  void FixUID(uint32_t Value) { FUID = Value; }
  void FixModSeq(uint64_t Value) { FModSeq = Value; }
  void FixTempSeqNum(intptr_t Value) { FTempSeqNumber = Value; }
  void FixExtendedFlags(int32_t Value) { FExtendedFlags = Value; }
  void FixCounter(int32_t Value) { FCounter = Value; }

  // "&", then each key URL-encoded and followed by "&"; "&" for no list.
  static std::string CreateRawKeywords(const TAnsiStrings* Keys);
  // With DoMod a change of the keyword text takes a new mod-seq. A nil list
  // changes nothing (SetKeywords: clears).
  void AddKeywords(const TAnsiStrings* Keys, bool DoMod);
  void SetKeywords(const TAnsiStrings* Keys, bool DoMod);
  void DeleteKeywords(const TAnsiStrings* Keys, bool DoMod);
  // The keywords decoded, joined by single blanks.
  std::string GetKeywords() const;
  // Key given URL-encoded and in lower case; the stored text is compared in
  // lower case.
  bool HasKeywordUrlEncoded(const std::string& Key) const;

  // Fills the item from its index line S (the whole line). False, with the
  // item unchanged and the line logged, when the line names no plain file.
  bool ImportString(std::string_view S, bool Update, intptr_t SeqNum, int32_t Counter, bool GWMode);
  // The item's index line (without line end).
  std::string ExportString(bool KeepRecent, bool GWMode) const;
  void AppendExportString(std::string& Out, bool KeepRecent, bool GWMode) const;
  // Fills the item from the directory entry of its message file; True when
  // something the index records changed.
  bool ImportFile(const TSearchRecUTF8& SearchRec, bool Update, intptr_t SeqNum, uint32_t UID, int32_t Counter,
                  uint32_t Flags, const std::string& RawKeywords);
  void ImportGW(const TGWFolderItem& FolderItem, bool Update, intptr_t SeqNum, uint32_t UID, int32_t Counter,
                const std::string& RawKeywords);

private:
  void NewModSeq();
  // SetFull of Base followed by Suffix.
  void SetFullParts(std::string_view Base, std::string_view Suffix);
  // Brings the message file's name in line with the flags (flags in file
  // names on).
  void RenameForFlags();

  IMessageStoreParent* FParent;
  uint32_t FFlags = 0;
  std::string FKeywords;
  std::string FName;
  uint32_t FUID = 0;
  int32_t FTime = 0;
  int64_t FSize = 0;
  uint64_t FModSeq = 0;
  int32_t FExtendedFlags = 0;
  std::string FFull;
  std::string FTitle;
  std::string FIMIPUID;
  uint32_t FTKFlags = 0;
  int32_t FCounter = 0;
  intptr_t FTempSeqNumber = 0;
};

}  // namespace gs
