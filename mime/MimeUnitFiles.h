// Unit MimeUnit, message files: header lines added, changed and removed on
// queued and stored message files without parsing them, SMTP dot-stuffing
// added or removed, and the text of a message's body parts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gs {

// What GetMessageBodyText found about the part it chose.
struct TMIMEPartInfo {
  std::string Charset;
  std::string Part;
  bool Multipart = false;
};

// The header block: the file's bytes through the line that ends the header
// (an empty line or a lone "." after the first line), at most 2048 lines and
// 65535 bytes. False when the file cannot be opened.
bool ReadFileHeaderBlock(const std::string& fileName, std::string& headerBlock);

// Writes headerBlock and then the source from bodyOffset on to the
// destination (through a temporary name and a rename). False when the source
// cannot be opened (the destination then holds the header block alone) or
// the destination cannot be written.
bool WriteHeaderAndCopyBody(const std::string& sourceFile, const std::string& destFile, int64_t bodyOffset,
                            const std::string& headerBlock);

// headerName carries its ": ". The result is the file written (newFileName,
// or fileName followed by its own extension), empty on failure.
std::string AddFileHeader(const std::string& fileName, const std::string& headerName, const std::string& value,
                          const std::string& newFileName, bool atTop);
std::string ChangeFileHeader(const std::string& fileName, const std::string& headerName, const std::string& value,
                             bool addIfMissing, const std::string& newFileName, bool removeOnly, bool isMask);
std::string RemoveFileHeader(const std::string& fileName, const std::string& headerName,
                             const std::string& newFileName, bool isMask);

// The change of one header inside a header block (see ChangeFileHeader).
void ReplaceHeaderInBlock(std::string& block, const std::string& headerName, const std::string& value,
                          bool addIfMissing, bool removeOnly);

// True when both files could be opened.
bool CopyFileWithDotStuffing(const std::string& sourceFile, bool removeStuffing, const std::string& destFile);

// "*" becomes ".*"; nothing else changes.
std::string WildcardToRegex(const std::string& mask);
// A list is split at ";", each mask converted, parenthesised and joined by "|".
std::string MaskListToRegex(const std::string& mask, bool isList);

// The body text of the first part that matches mimeTypeMask (empty:
// text/plain or text/html, or no Content-Type). True when a part was found.
bool GetMessageBodyText(const std::string& fileName, std::string& body, int32_t maxLength, int32_t& lineCount,
                        const std::string& mimeTypeMask, TMIMEPartInfo* partInfo, bool unused1,
                        bool skipAttachments, bool excludeMask, std::string* partName, bool maskIsList,
                        bool unused2, std::vector<std::string>* allBodies, bool* truncated, bool dotStuffed);

}  // namespace gs
