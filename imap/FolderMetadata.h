// Named metadata entries of an IMAP folder, kept in "metadata.dat" in its
// directory: one profile-file section per entry, its value under "value".
// Two entries matter to the server: the folder type (from which the listing
// derives the special-use attributes) and the folder id.
#pragma once

#include <string>

namespace gs {

inline constexpr const char* kFolderMetadataFile = "metadata.dat";
inline constexpr const char* kFolderMetadataKey = "value";
inline constexpr const char* kFolderTypeEntry = "/public/vendor/kolab/folder-type/value.shared";
inline constexpr const char* kFolderIdEntry = "/public/vendor/tarnvek/folderinfo/folderid";
inline constexpr const char* kFolderTypeInbox = "mail.inbox";
inline constexpr const char* kFolderTypeJunk = "junkemail";

// Writes Entry's value into the file and tells the directory cache how the
// file's size changed. False on any error.
bool WriteFolderMetadata(const std::string& FileName, const std::string& Entry, const std::string& Value);

// Reads Entry's value ("" when absent). An absent folder type reads as
// "mail.inbox" with DefaultInbox, else as "junkemail" with DefaultJunk; an
// absent folder id is made and stored (one id survives when several
// readers race; "" when it cannot be stored). False when the file cannot be
// read (Value is then empty); a missing file is no error.
bool ReadFolderMetadata(const std::string& FileName, const std::string& Entry, std::string& Value, bool DefaultInbox,
                        bool DefaultJunk);

}  // namespace gs
