// The naming layer of the IMAP folders: client names to store names and
// back, the special names (INBOX, the spam folder, hidden names, the
// shared-mailbox prefix), mail and wrapper folders, the creation of wrapper
// folders, the folder list the listing fills, the SEARCH key table and the
// process's "GWMode" switch.
//
// Two forms of a folder name: the IMAP form clients see ("/" between
// levels) and the store form (a backslash between levels, relative to the
// mailbox root, "." for the root itself). Directory paths accept either
// delimiter.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "Components/Lib/ObjectCollection.h"

namespace gs {

class TAnsiStringList;
class TDirectoryNode;

inline constexpr const char* kSharedFolderPrefix = "~";
inline constexpr const char* kWrapperFile = "wrapper.dat";
inline constexpr const char* kIMAPIndexFile = "imapindex.dat";
inline constexpr const char* kACLFile = "acl.dat";

// A store or client name in IMAP form: the "inbox" prefix made "INBOX",
// "~spam" shown as the spam folder's name with MapSpam, every Separator
// turned into "/".
std::string NormalizeIMAPFolderName(const std::string& Name, char Separator, bool MapSpam);

// Whether a folder whose last level is LastComponent is listed: names
// starting with "~" are hidden, except "~spam" (IsSpam) when SpamEnabled.
bool IsVisibleFolderName(const std::string& LastComponent, bool SpamEnabled, bool& IsSpam);

// Prefix, an owner address and optionally Separator and a rest name another
// account's folder. Owner and Rest may be nullptr.
bool ParseSharedPrefix(const std::string& Name, const std::string& Prefix, std::string* Owner, std::string* Rest,
                       char Separator = '\\');
bool SplitSharedFolderName(const std::string& Name, std::string* Owner = nullptr, std::string* Rest = nullptr);

// The store-form parent of Path ("." for a top folder, "" for the root
// "."), Last its last level.
std::string ParentFolder(const std::string& Path, bool StripTrailing, std::string* Last = nullptr);

// Root and Folder joined in store form, the "inbox" prefix in lower case.
// Folder's levels that are empty, "." or ".." and its NULs are dropped, so
// the path stays below Root.
std::string JoinFolderPath(const std::string& Root, const std::string& Folder);

// Whether the directory is an existing mail folder.
bool IsMailboxFolder(const std::string& Directory);

// Whether the directory is a wrapper folder (holds "wrapper.dat"). A node
// of the directory cache answers when it knows; else the answer is learnt
// and recorded in the node and the cache.
bool IsWrapperFolder(const std::string& Directory, TDirectoryNode* Node);
// The same from a flags value; nothing recorded.
bool IsWrapperFolderCached(const std::string& Directory, int32_t FolderFlags);

// Creates the missing directories from StopPath's top down to StopPath, each
// a wrapper folder; LeafPath (a dummy below StopPath) itself is never made.
// Nothing outside StopPath and its ancestors is created. True when
// LeafPath exists (as before) or was never to be made and StopPath now does.
bool ForceWrapperFolders(const std::string& LeafPath, const std::string& StopPath, bool UTF8);
// The recursive step: Path's missing ancestors first, then Path itself when
// it is StopPath or one of its ancestors.
void CreateWrapperChain(const std::string& Path, const std::string& StopPath, bool UTF8);

// Folder name (IMAP form; letter case ignored) to its attribute text.
class TIMAPFolderList : public THashObjectCollection {
public:
  TIMAPFolderList() = default;
  ~TIMAPFolderList() override;

  // Stores Val under Key, freeing what the key held.
  void AddElement(const std::string& Key, const std::string& Val);
  // The attribute text of a name; nullptr when the name is not listed.
  const std::string* Attributes(const std::string& Key);
  // The names, in the hash's order.
  std::unique_ptr<TAnsiStringList> ExportList();
  // The names, one a line, each ended by CR LF.
  std::string ExportString();
};

// The SEARCH keys by argument kind, each group in its fixed order.
enum class TSearchKeyKind : uint8_t { None, String, Date, Keyword, Size };
struct TSearchKey {
  const char* Name;
  TSearchKeyKind Kind;
};
std::span<const TSearchKey> IMAPSearchKeys();

// The process was started with "GWMode".
bool GWMode();

// The unit: serves the directory cache's wrapper test.
void InitializeIMAPShared();
void FinalizeIMAPShared();

}  // namespace gs
