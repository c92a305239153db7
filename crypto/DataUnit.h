// Archives without an outside archiver: ZIP (deflate, traditional password
// encryption, zip64 end records) and the system's own "ILDS" container
// (zlib data, CAST-256 when a password is given). Packing walks a folder into
// an archive; unpacking confines every entry to the destination folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/Zlibex.h"
#include "crypto/Cipher.h"
#include "platform/Streams.h"

namespace gs {

inline constexpr uint32_t kZipLocalSignature = 0x04034B50;
inline constexpr uint32_t kZipCentralSignature = 0x02014B50;
inline constexpr uint32_t kZipEndSignature = 0x06054B50;
inline constexpr uint32_t kZip64EndSignature = 0x06064B50;
inline constexpr uint32_t kZip64LocatorSignature = 0x07064B50;
inline constexpr uint32_t kZipDescriptorSignature = 0x08074B50;
inline constexpr const char* kContainerMagic = "ILDS";
inline constexpr const char* kWrongPasswordText = "Wrong password";

// The 26 bytes shared by a ZIP local header and a central directory record.
struct TCommonFileHeader {
  uint16_t VersionNeededToExtract = 0;
  uint16_t GeneralPurposeBitFlag = 0;
  uint16_t CompressionMethod = 0;
  uint32_t LastModFileTimeDate = 0;
  uint32_t Crc32 = 0;
  uint32_t CompressedSize = 0;
  uint32_t UncompressedSize = 0;
  uint16_t FilenameLength = 0;
  uint16_t ExtraFieldLength = 0;
};
inline constexpr size_t kCommonFileHeaderSize = 26;

// A central directory record: 46 bytes, then the three variable parts.
struct TFileHeader {
  uint32_t CentralFileHeaderSignature = kZipCentralSignature;
  uint16_t VersionMadeBy = 0;
  TCommonFileHeader CommonFileHeader;
  uint16_t FileCommentLength = 0;
  uint16_t DiskNumberStart = 0;
  uint16_t InternalFileAttributes = 0;
  uint32_t ExternalFileAttributes = 0;
  uint32_t RelativeOffsetOfLocalHeader = 0;
  std::string filename;
  std::string extrafield;
  std::string fileComment;
};
inline constexpr size_t kFileHeaderSize = 46;

// What the system knows of one packed file; 17 bytes as stored in the
// container and handed to the callbacks.
struct TArchiveEntry {
  int32_t FileDate = 0;  // DOS date-time
  int32_t Size = 0;
  uint32_t Flags = 0;  // bit 0: stored without compression
  uint8_t Encrypted = 0;
  uint32_t Crc32 = 0;
};
inline constexpr size_t kArchiveEntrySize = 17;
inline constexpr uint32_t kEntryStored = 1;

// One entry as read from an archive. DataSize and UncompressedSize are 64-bit
// so that zip64 entries written by other tools can be read.
struct TArchiveEntryInfo {
  std::string Name;  // "\" separators
  int64_t DataSize = 0;
  int64_t UncompressedSize = 0;
  TArchiveEntry Entry;
  uint16_t ZipFlags = 0;  // the ZIP general-purpose flags (bit 3: data descriptor)
  // Read from a local header whose CRC and sizes follow the data (no central
  // directory to take them from): the entry ends where its deflate stream
  // does, and ExtractEntryStream fills in the sizes, the CRC and the
  // descriptor's length from there.
  bool SizeUnknown = false;
  bool Zip64 = false;  // the local header carries a zip64 field (64-bit descriptor sizes)
  int64_t DescriptorSize = 0;
};

struct TArchiveHeader {
  uint8_t IsContainer = 1;
  uint32_t Version = 0;
  int32_t Date = 0;
};
inline constexpr size_t kArchiveHeaderSize = 9;
inline constexpr size_t kZip64EndRecordSize = 56;

// Byte images of the fixed records (little-endian, field by field).
std::string EncodeCommonFileHeader(const TCommonFileHeader& h);
TCommonFileHeader DecodeCommonFileHeader(const char* p);
std::string EncodeArchiveEntry(const TArchiveEntry& e);
TArchiveEntry DecodeArchiveEntry(const char* p);
std::string EncodeArchiveHeader(const TArchiveHeader& h);
TArchiveHeader DecodeArchiveHeader(const char* p);

// The traditional password encryption of ZIP.
class TZIPEncryptDecrypt : public TObject {
public:
  uint32_t gKeys[3] = {0, 0, 0};
  std::string Header;

protected:
  void InitKeys(const std::string& password);
  uint8_t KeyByte() const;
  void UpdateKeys(uint8_t plain);
};

class TZIPEncryptor : public TZIPEncryptDecrypt {
public:
  TZIPEncryptor(uint32_t CRC, const std::string& Password);
  // Enciphers Len bytes in place and returns them, preceded by the header on
  // the first call.
  std::string Encrypt(void* DataPtr, intptr_t Len);
  std::string Encrypt(const std::string& Data);
};

class TZIPDecryptor : public TZIPEncryptDecrypt {
public:
  TZIPDecryptor(const std::string& Password, uint32_t ACRC);
  // Deciphers Count bytes in place; on the first call the first 12 are the
  // header (skip := 12). Raises Exception("Wrong password") on a check-byte
  // mismatch when the CRC is known.
  void Decrypt(void* buffer, intptr_t Count, int32_t& skip);
  bool First() const { return FFirst; }

private:
  bool FFirst = true;
  uint32_t FCRC = 0;
};

std::string ZipEncryptString(const std::string& Data, const std::string& Password, uint32_t CRC);

// The central directory of a ZIP being read, walked in place of the local
// headers (so entries with data descriptors and zip64 sizes read right).
struct TZipDirectory {
  std::string Records;
  size_t Next = 0;
  int64_t Count = 0;
  int64_t Read = 0;  // entries read whole; below Count at the end means a damaged archive
  bool Loaded = false;
};

bool CodeEntryData(bool Encode, const std::string& Password, const TArchiveHeader& Header, TArchiveEntry& Entry,
                   std::string& Data, std::unique_ptr<TCipher_Cast256>& Cipher, TZCompressionLevel Level);
bool StreamCompressEntry(TStream& Source, TStream& Dest, const std::string& Password, TArchiveEntry& Entry,
                         uint32_t& CompressedSize, TZCompressionLevel Level);
// Inflates zlib data of a container entry in place: False for damaged data
// and when the output would pass Limit (Data is then left as it was).
bool InflateEntryData(std::string& Data, int32_t Limit);
// Inflates (or copies, for stored entries) one ZIP entry into Target; the
// output never grows past the entry's declared size. An entry of unknown size
// (SizeUnknown) is inflated to the end of its stream and checked against the
// data descriptor that follows it; the archive is then left after the descriptor.
bool ExtractEntryStream(TStream& Archive, TStream& Target, const std::string& Password, TArchiveEntryInfo& Info);
bool ReadEntryHeader(const TArchiveHeader& Header, TStream& Archive, TArchiveEntryInfo& Info,
                     TZipDirectory* Directory = nullptr);
bool DetectArchiveFormat(TArchiveHeader& Header, TStream& Archive, const std::string& ArchiveName, bool ForReading,
                         std::string* Comment = nullptr, TZipDirectory* Directory = nullptr);
bool WriteContainerHeader(const TArchiveHeader& Header, TStream& Archive);
void WriteLocalHeader(TStream& Archive, const std::string& Name, const TArchiveEntry& Entry, uint32_t CompressedSize,
                      TMemoryStream* CentralDirectory);
int64_t FindCentralDirectory(TStream& Archive, int64_t& FirstOffset, std::string* EndRecord,
                             std::unique_ptr<TMemoryStream>* CentralDirectory, std::string* Comment);
void WriteCentralDirectory(TStream& Archive, const std::string& Comment, std::string& EndRecord, bool Appending,
                           uint32_t NewEntries, TMemoryStream* CentralDirectory);
uint32_t FileCRC32(TStream& F);
// A fresh zip64 end record for a new archive.
std::string NewZip64EndRecord();
// The central directory's offset held by a zip64 end record.
int64_t Zip64DirectoryOffset(const std::string& EndRecord);

// ---- packing and unpacking -------------------------------------------------
using TArchiveFileCallback = void (*)(bool Failed, const std::string& Name, TArchiveEntry& Entry, int64_t Size,
                                      void* UserData);
using TArchiveNotify = void (*)(const std::string& DestFolder, const std::string& EntryName,
                                const std::string& TargetPath);

// A folder outside the destination that entries beginning with Prefix
// ("\" separators, exact case) are unpacked into, the rest of their name
// confined to it as any other entry is to the destination.
struct TArchiveRoot {
  std::string Prefix;
  std::string Folder;
};

bool PackToArchive(const std::string& ArchiveName, const std::string& Source, bool Append, const std::string& Prefix,
                   const std::string& ExcludeMasks, bool Recursive, int32_t MaxSize, int32_t Days,
                   TZCompressionLevel Level, const std::string& Password, bool CreateContainer, bool DeleteAfter,
                   bool IncludeHidden, TArchiveFileCallback Callback, void* UserData, bool UTF8,
                   const std::string& Comment, const std::string& EntryName);

bool UnpackArchive(const std::string& ArchiveName, const std::string& DestFolder, int32_t& ErrorCode,
                   bool OverwriteAll, const std::string& KeepMasks, const std::string& IncludeMasks,
                   const std::string& Password, bool UTF8, TArchiveFileCallback Callback, void* UserData,
                   TArchiveNotify Notify, bool KeepInside, const std::vector<TArchiveRoot>* Roots = nullptr);

bool ListArchiveEntries(const std::string& ArchiveName, TAnsiStrings* List, bool UTF8);

// True when an entry name (either separator) stays inside the folder it is
// extracted to: not absolute, no drive letter, no "..", no NUL or control byte.
bool IsSafeEntryName(const std::string& Name);

}  // namespace gs
