// Part of unit SMTPUnit; include SMTPUnit.h.
// Catalogs: aliases that serve files by mail. The commands (GET, DIR,
// SENDTO or MAILTO) come in the subject or in the body; all commands of a
// message are answered by one reply that lists catalog contents and carries
// the files asked for, a package folder packed as one ZIP archive.
//
// Names asked for are confined to the catalog's folder: absolute names,
// "..", NUL and control characters are refused, and the resolved path (links
// followed) must lie below the folder's own resolved path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/XMLUnit.h"
#include "db/StructureUnit.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

struct TSMTPConnection;

inline constexpr const char* kCatalogElement = "CATALOG";
inline constexpr const char* kCatalogSubject = "Catalog server response";
inline constexpr const char* kCatalogEnclosed = "Enclosed item %s [%s] from the catalog %s";
inline constexpr const char* kCatalogContains = "The %s catalog contains the following files:";
inline constexpr const char* kCatalogBadPassword = "Incorrect password";
inline constexpr const char* kCatalogNotFound = "Catalog or item %s not found";
inline constexpr const char* kCatalogNoRights = "Insufficient rights";
inline constexpr const char* kCatalogFileNotFound = "File %s not found";
inline constexpr const char* kCatalogFileEntry = "%s, %s bytes, %s";
inline constexpr const char* kCatalogDefaultPackage = "package.zip";
inline constexpr const char* kCatalogNotPacked = "Catalog package not packed: ";
inline constexpr const char* kCatalogSendToLimited = "Catalog reply to %s not sent: SENDTO limit reached";
// The body is read up to this many bytes.
inline constexpr int32_t kCatalogBodyLimit = 65536;

// Result codes of one command.
enum TCatalogCode : int32_t {
  ccNothing = 0,        // SENDTO/MAILTO, or nothing to report
  ccEnclosed = 1,
  ccDirectory = 2,
  ccBadPassword = 3,    // the catalog server's password
  ccBadItemPassword = 4,
  ccNoCatalog = 5,
  ccNoItem = 6,
  ccNoRights = 7,
  ccNoFile = 8,
};

// A file that goes with the reply: a file as it is, or a folder packed.
struct TCatalogAttachment {
  std::string File;
  bool Package = false;
  std::string ShownName;  // the name in the reply
};

// What one message's commands collect for its reply.
struct TCatalogReply {
  TSMTPConnection* Connection = nullptr;
  const TUserSetting* Account = nullptr;
  std::string Address;       // the catalog's address
  TXMLType Definition;       // the catalog definition file
  std::string Line;          // the command line being run
  std::string Name;          // the catalog it asked for
  std::string ReplyTo;
  bool ReplyToFromSendTo = false;
  std::string Body;
  std::vector<TCatalogAttachment> Attachments;
  std::string ZipName;
  bool Package = false;      // the command's file is a folder to pack
  bool HasResults = false;
  TCatalogItem Item;         // the catalog found last
};

// The words of a command line: blanks outside double quotes separate them,
// the quotes themselves go, and runs of blanks count as one.
std::vector<std::string> SplitCatalogCommand(const std::string& Line);

// The resolved path of Name below the folder Root; empty when Name is
// absolute, holds "..", NUL or a control character, does not exist, or
// resolves (links followed) outside Root. "\" counts as "/".
std::string ConfinedCatalogPath(const std::string& Root, const std::string& Name);

// Answers the commands of a message to the catalog Account (its address
// Address). Always True.
bool HandleCatalog(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Address);
// Runs Reply.Line.
void ProcessCatalogCommand(TCatalogReply& Reply);
// Adds the reply line of Code (Item and File as the code uses them); Final
// sends the reply instead, when any command gave a result.
void AppendCatalogReply(TCatalogReply& Reply, int32_t Code, const std::string& Item, const std::string& File,
                        bool Final);
// One line of a DIR listing.
void AppendCatalogFileEntry(TCatalogReply& Reply, const std::string& Name, const std::string& FullPath,
                            bool IsFolder);

void InitializeSMTPCatalog();
void FinalizeSMTPCatalog();

}  // namespace gs
