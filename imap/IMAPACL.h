// Access lists of IMAP folders: the rights letters and their bits, the
// mailbox's "acl.dat" and its in-memory map, the lookup of a user's rights
// with inheritance, groups, "anyone" and "*", the effective rights of a
// resolved mailbox, the entry test of group shares and the conversion to
// and from groupware folder rights.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "imap/MailboxInfo.h"

namespace gs {

inline constexpr const char* kACLFileName = "acl.dat";
// The letters in bit order (bit 0 first).
inline constexpr const char* kRightsLetters = "lrswipktexacd";
inline constexpr int32_t kRightLookup = 0x1, kRightRead = 0x2, kRightKeep = 0x4, kRightWrite = 0x8,
                         kRightInsert = 0x10, kRightPost = 0x20, kRightCreate = 0x40, kRightDelete = 0x80,
                         kRightExpunge = 0x100, kRightDeleteMailbox = 0x200, kRightAdminister = 0x400,
                         kRightObsoleteCreate = 0x800, kRightObsoleteDelete = 0x1000;
// The mark of rights inherited from a parent folder.
inline constexpr char kInheritedMark = '8';
inline constexpr const char* kACLAnyone = "anyone";
inline constexpr const char* kACLEveryFolder = "*";
inline constexpr const char* kOwnerRights = "lrswipkcdexta";
inline constexpr const char* kOwnerSpamRights = "lrswipetad";
inline constexpr const char* kArchiveRights = "lr";
// Rights a share's root never gives when the root is checked: r w i p t e.
inline constexpr int32_t kShareRootMask = 0x1BA;
// Rights the spam folder never gives: x c d.
inline constexpr int32_t kSpamFolderMask = 0x1A00;
// Lines of "acl.dat" longer than this are skipped on reading.
inline constexpr size_t kMaxACLLine = 64 * 1024;

// An access list in memory: folder key (relative store path, "." the root,
// "*" every folder) to identifier (a lower-case address, "anyone" or a
// group reference "[group@domain]") to the rights value plus 1 (0 means
// absent). Both levels ignore ASCII letter case and keep the order in which
// their entries came (the file's order), so a lookup never depends on
// hashing.
class TACLMap {
public:
  using TEntries = std::vector<std::pair<std::string, int32_t>>;
  struct TFolder {
    std::string Key;
    TEntries Entries;
  };

  // The stored value (rights plus 1); 0 when absent.
  int32_t Get(const std::string& Key1, const std::string& Key2) const;
  // Stores Value (a later value replaces an earlier one).
  void Set(const std::string& Key1, const std::string& Key2, int32_t Value);
  // Drops the entry; a folder left without entries goes too.
  void Delete(const std::string& Key1, const std::string& Key2);
  // The folder's entries, nullptr when it has none.
  const TEntries* Find(const std::string& Key1) const;
  const std::vector<TFolder>& Folders() const { return FFolders; }
  bool Empty() const { return FFolders.empty(); }
  void Clear();

private:
  std::vector<TFolder> FFolders;
  std::unordered_map<std::string, size_t> FIndex;  // lower-case key to position
};

// Letters <-> bits.
std::string RightsToLetters(int32_t Bits, bool Inherited);
int32_t RightsFromLetters(const std::string& Text);
// Appends what the obsolete letters imply: "d" brings "e" and "t", "e" with
// "t" brings "d"; "c" brings "k" and "x", "k" with "x" brings "c".
std::string NormalizeRightsLetters(const std::string& Text);
// " \iaclLookup" and the others of the set bits, in bit order.
std::string RightsToFlagNames(int32_t Bits);

// IMAP rights <-> groupware folder masks.
int32_t RightsToGroupwareMask(int32_t Bits);
int32_t GroupwareMaskToRights(int32_t Mask);
// ToMask: the letters as the decimal of their (negative) mask; else a
// decimal mask or rights level as letters.
std::string ConvertRightsText(const std::string& Text, bool ToMask, bool Inherited);
// The groupware's mask of a rights level (0 to 4), from the groupware side.
int32_t GroupwareRightsForLevel(int32_t Level);

// Whether an identifier can stand in "acl.dat" and read back as itself:
// not empty, no blank, control byte or one of ",;=<>" (the separators of
// the line and of its label form).
bool IsACLIdentifier(const std::string& Id);

// "acl.dat": read through the small-files cache when one is served, else
// from disk; a missing or empty file gives an empty map.
TACLMap LoadACLFile(const std::string& FileName);
// Writes through a temporary name and a rename; False when it failed or
// when the map holds an identifier that IsACLIdentifier refuses or an
// empty folder key (nothing is written then).
bool SaveACLFile(const TACLMap& ACL, const std::string& FileName);
// The file's text for a map (identifier-major lines); entries a save
// refuses are left out.
std::string FormatACLFile(const TACLMap& ACL);
// Reads the text into an empty map.
void ParseACLText(const std::string& Text, TACLMap& ACL);

void SetACLEntry(TACLMap& ACL, const std::string& Key1, const std::string& Key2, int32_t Value);
int32_t GetACLEntry(const TACLMap& ACL, const std::string& Key1, const std::string& Key2);
// The map with its two levels swapped.
TACLMap InvertACL(const TACLMap& ACL);

// The user's rights on the folder: the nearest folder with any entry
// decides (Inherited when that is a parent); then, unless ExactOnly, the
// first group of the folder's entries that holds the user, "anyone", and
// the "*" entries.
int32_t LookupRights(const TACLMap& ACL, const std::string& Folder, const std::string& User, bool& Inherited,
                     bool ExactOnly = false);
// Whether the user holds every Required bit on Folder or a folder below it
// (Proper: below only). Each folder's answer is kept in the map.
bool SubtreeHasRights(TACLMap& ACL, const std::string& Folder, const std::string& User, int32_t Required,
                      bool Proper);

// The folder is the spam folder ("~spam").
bool IsSpamFolderInfo(const TMailboxInfo& Info);
// The user's rights text on the resolved folder; False (Rights empty) when
// the access list could not be read.
bool EffectiveRightsText(const TMailboxInfo& Info, const std::string& User, std::string& Rights, bool RootCheck);
// Rights empty for a group share the user may not enter; always True.
bool GetMailboxRights(const TMailboxInfo& Info, std::string& Rights, const std::string& User,
                      const std::string& UserDomain, bool RootCheck);
// Whether the user may enter a group share (other kinds: always).
bool CheckPublicShareAccess(const MailboxInfo::TGeneralMailboxInfo& General, const std::string& User,
                            const std::string& UserDomain = std::string());

}  // namespace gs
