/*
 * Walks a mailbox's folder tree depth first and adds the entries to the request's list. Subfolders
 * are handled before their parent, because a parent that can't be selected itself is still shown
 * when something below it was listed. The first call obtains the tree through LoadTree, and the
 * recursive calls receive nodes inside it. AddFolderListEntry matches a name against the pattern
 * and builds its attribute text, while AddPrefixAncestors supplies the levels above a share's
 * prefix. After the start folder, the walk may add an INBOX entry that has no directory of its
 * own.
 */
#include "imap/FolderListing.h"

#include <algorithm>
#include <memory>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/RegEx.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/dircache/DirectoryCacheCore.h"
#include "accounts/dircache/DirectoryCacheTree.h"
#include "crypto/MD5.h"
#include "imap/FolderMetadata.h"
#include "imap/IMAPACL.h"
#include "imap/IMAPFolderSettings.h"
#include "imap/IMAPShared.h"
#include "imap/IMAPUnit.h"
#include "imap/MailboxCustomFlags.h"
#include "imap/MailboxResolution.h"
#include "imap/MessageStoreObject.h"
#include "imap/RSSUnit.h"
#include "mime/MimeUnitText.h"

namespace gs {

namespace {

using TListSharing = IMAPStoreRecords::TSharingType;

constexpr const char* kInboxName = "inbox";

// Pairs a stored folder type with the attribute shown for it in special-use mode 1. Types are
// compared exactly, and one not in the table adds nothing.
struct TFolderTypeAttribute {
  const char* Type;
  const char* Attribute;
};
constexpr TFolderTypeAttribute kFolderTypeAttributes[] = {
    {"junkemail", kAttrSpam},       {"mail.junkemail", kAttrSpam}, {"mail.inbox", kAttrInbox},
    {"mail.drafts", kAttrDrafts},   {"mail.sentitems", kAttrSent}, {"mail.trash", kAttrTrash},
};

void Append(std::string& text, const std::string& attribute) {
  if (attribute.empty()) return;
  if (!text.empty()) text += ' ';
  text += attribute;
}

// Runs of delimiters collapsed to one "\", none at the end.
std::string CleanName(const std::string& name) {
  std::string out;
  for (char c : name) {
    const char d = c == '/' ? '\\' : c;
    // A leading run shrinks to one delimiter but stays, so "//a/b/" becomes "\a\b".
    if (d == '\\' && !out.empty() && out.back() == '\\') continue;
    out += d;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// Joins the two texts as they are, so base must already end in a delimiter: "/m/u/" and "a\b" give
// "/m/u/a/b/".
std::string DirectoryOf(const std::string& base, const std::string& folder) {
  std::string dir;
  for (char c : base + folder) {
    const char d = c == '\\' ? '/' : c;
    if (d == '/' && !dir.empty() && dir.back() == '/') continue;
    dir += d;
  }
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// Only "\" separates levels here, so the folder has to come from CleanName.
std::string LastComponent(const std::string& folder) {
  const size_t cut = folder.find_last_of('\\');
  return cut == std::string::npos ? folder : folder.substr(cut + 1);
}

// Upper-cases an "inbox" first level.
std::string UpperInbox(const std::string& name) {
  // The character after the fifth must be a delimiter or the end: "inbox\x" becomes "INBOX\x",
  // while "inboxes" stays as it is.
  if (name.size() >= 5 && LowerCaseAscii(name.substr(0, 5)) == kInboxName &&
      (name.size() == 5 || name[5] == '\\'))
    return "INBOX" + name.substr(5);
  return name;
}

// The folder's tree: the directory cache's, or one read from the disk when
// the process has no cache (or the cache has no tree for it).
struct TWalkTree {
  // Node points into the tree held by Cached or Disk, so this object must outlive the walk over
  // it.
  TDirectoryTreeRef Cached;
  std::unique_ptr<TDirectoryNode> Disk;
  TDirectoryNode* Node = nullptr;
};

void LoadTree(const std::string& directory, TWalkTree& tree) {
  if (TDirectoryCache* cache = TDirectoryCache::Instance()) {
    // An exception from the cache counts as having no tree, and the disk is read instead.
    try {
      tree.Cached = cache->GetDirectoryTree(directory);
    } catch (const std::exception&) {
    }
    if (tree.Cached && tree.Cached->BaseNode) {
      tree.Node = tree.Cached->BaseNode.get();
      return;
    }
  }
  // Node stays null for a missing directory.
  if (!DirectoryExistsUtf8(directory, true)) return;
  tree.Disk = std::make_unique<TDirectoryNode>(directory);
  TDirectoryCache::BuildTreeFromDisk(*tree.Disk, directory);
  tree.Node = tree.Disk.get();
}

}  // namespace

bool ReadSubscribedFlag(const std::string& FolderPath) {
  TMessageStoreObject store(false);
  return GetSubscribedFlag(store, FolderPath);
}

// Path itself is not listed: "A\B\C" gives "A\B" and then "A". With a delimiter at its end,
// "A\B\", the whole path is included.
void AddPrefixAncestors(const TFolderListRequest& Request, const std::string& Path) {
  std::string path = Path;
  for (size_t cut = path.find_last_of('\\'); cut != std::string::npos; cut = path.find_last_of('\\')) {
    path.erase(cut);
    // A leading delimiter leaves nothing in front of it, which ends the climb.
    if (path.empty()) break;
    std::string own = kAttrNoselect;
    Append(own, kAttrVirtual);
    AddFolderListEntry(Request, "", path, true, own, 0);
  }
}

// Returns false only when the pattern refuses the name. Request.List must be set, as it is used
// here without a test.
bool AddFolderListEntry(const TFolderListRequest& Request, const std::string& Directory, const std::string& Name,
                        bool HasChildren, const std::string& OwnAttributes, int32_t Rights) {
  const std::string name = NormalizeIMAPFolderName(Name, '\\', false);
  if (Request.Pattern && !Request.Pattern->Matches(name.data(), name.size())) return false;
  const TIMAPConnection* connection = Request.Connection;
  const bool shared = Request.Kind != TListSharing::NoSharing;
  const int32_t mode = Request.SpecialUseMode;
  const bool connector = connection && connection->IntegrateGW == gwConnectorIntegration;

  std::string text = HasChildren ? kAttrHasChildren : kAttrHasNoChildren;
  Append(text, OwnAttributes);
  // The INBOX entry without a directory has no metadata file, so its id is derived from its name.
  // For other folders ReadFolderMetadata creates and stores a missing id, so a listing can write
  // to disk.
  if (mode != 0 && connector && !Directory.empty()) {
    std::string id;
    if (Directory == kVirtualInboxDirectory)
      id = MD5String(name, true);
    else
      ReadFolderMetadata(Directory + kFolderMetadataFile, kFolderIdEntry, id, false, false);
    if (!id.empty()) Append(text, kAttrFolderID + id);
  }
  // Limited to the first two levels: "a/b" has one delimiter and qualifies, "a/b/c" has two and
  // doesn't.
  if (mode == 1 && !shared && !Directory.empty() && std::count(name.begin(), name.end(), '/') <= 1) {
    const std::string& spamName = IMAPFolderSettings().SpamFolderName;
    std::string type;
    const std::string dir = Directory == kVirtualInboxDirectory ? std::string() : Directory;
    // The two flags supply the inbox or junk type when the metadata holds none.
    if (!dir.empty())
      ReadFolderMetadata(dir + kFolderMetadataFile, kFolderTypeEntry, type, LowerCaseAscii(name) == kInboxName,
                         LowerCaseAscii(name) == LowerCaseAscii(spamName));
    else if (LowerCaseAscii(name) == kInboxName)
      type = kFolderTypeInbox;
    for (const TFolderTypeAttribute& entry : kFolderTypeAttributes)
      if (type == entry.Type) Append(text, entry.Attribute);
  } else if (mode == 2 && !shared && connection) {
    // Here the marks come from the connection's own folder names, matched exactly. Names left
    // empty in the mapping are skipped.
    const TFolderMapping& mapping = connection->FolderMapping;
    if (!mapping.Sent.empty() && name == mapping.Sent) Append(text, kAttrSent);
    if (!mapping.Trash.empty() && name == mapping.Trash) Append(text, kAttrTrash);
    if (!mapping.Drafts.empty() && name == mapping.Drafts) Append(text, kAttrDrafts);
    // The cast gives null when there is no mapping or it is of another class, and the mark is then
    // left out.
    if (const auto* rss = dynamic_cast<const TRSSMapping*>(connection->RSSMapping); rss && rss->IsRSS(name))
      Append(text, kAttrRSS);
  }
  if (mode != 0 && shared) {
    Append(text, Request.Kind == TListSharing::UserSharing ? kAttrShared : kAttrPublic);
    // Virtual entries show their rights without the kShareRootMask bits.
    const bool isVirtual = OwnAttributes.find(kAttrVirtual) != std::string::npos;
    // RightsToFlagNames puts a blank before every name.
    text += RightsToFlagNames(isVirtual ? Rights & ~kShareRootMask : Rights);
  }
  if (mode != 0 && shared && connector && !Request.Owner.empty()) Append(text, kAttrOwner + Request.Owner);
  if (mode != 0 && Request.Kind == TListSharing::UserSharing && !Request.LinkId.empty())
    Append(text, kAttrLinkFolder + URLEncode(Request.LinkId));
  if (mode != 0 && LowerCaseAscii(Request.Prefix) == LowerCaseAscii(kArchiveFolderName)) Append(text, kAttrArchive);
  Request.List->AddElement(name, text);
  return true;
}

bool GetSubfolderListLowLevel(const TFolderListRequest& Request, const std::string& Folder_, TDirectoryNode* Node) {
  std::string base = Request.Root + Request.Base;
  // A walk that requires rights can't be answered without an ACL, so it is refused rather than run
  // unchecked.
  if (base.empty() || !Request.List || (Request.RequiredRights != 0 && !Request.ACL)) return false;
  base = DirectoryOf(base, "");
  const std::string folder = CleanName(Folder_);
  const bool atStart = folder.empty();
  const std::string directory = DirectoryOf(base, folder);

  TWalkTree tree;
  // Recursive calls pass their node, so the tree is loaded once, by the outermost call.
  TDirectoryNode* node = Node;
  if (!node) {
    LoadTree(directory, tree);
    node = tree.Node;
  }
  // A node marked Real spares the disk check; otherwise the directory has to exist.
  if (!(node && node->Real) && !DirectoryExistsUtf8(directory, true)) return false;

  const bool ownMailbox = Request.Kind == TListSharing::NoSharing;
  bool selectable = true;
  // For shares this is false for every folder, as subscription is only looked up in the own
  // mailbox.
  if (Request.SubscribedOnly) selectable = ownMailbox && Request.SubscribedFlag && Request.SubscribedFlag(directory);

  bool isSpam = false;
  std::string nameFolder = folder;
  // Leaving here for a hidden folder also skips everything below it.
  if (!IsVisibleFolderName(LastComponent(folder), Request.SpamEnabled, isSpam)) return false;
  if (isSpam) {
    const size_t cut = folder.find_last_of('\\');
    // Only the last level is replaced by the configured spam name; folder and directory keep the
    // name used on disk.
    nameFolder = (cut == std::string::npos ? std::string() : folder.substr(0, cut + 1)) +
                 IMAPFolderSettings().SpamFolderName;
  }

  int32_t rights = 0;
  bool descend = true;
  std::string key;
  if (Request.ACL) {
    key = isSpam ? std::string(kSpamFolderDir) : JoinFolderPath(Request.Base, folder);
    // The mailbox root has an empty path and is looked up in the ACL as ".".
    if (key.empty()) key = ".";
    bool inherited = false;
    rights = LookupRights(*Request.ACL, key, Request.UserId, inherited);
    if (atStart && key == "." && Request.Kind == TListSharing::UserSharing) rights |= kRightLookup;
    // When the folder itself lacks the rights, its subtree is entered only if the ACL grants them
    // somewhere below.
    if ((rights & Request.RequiredRights) != Request.RequiredRights)
      descend = SubtreeHasRights(*Request.ACL, key, Request.UserId, Request.RequiredRights, true);
  }

  bool childListed = false, inboxChild = false, descended = false;
  if (!isSpam && Request.Recurse && node && descend) {
    descended = true;
    TFolderListRequest child = Request;
    child.Recurse = true;
    child.RootInselectable = false;
    for (auto& [key, sub] : node->SubDirs) {
      // The key may be folded; the node keeps the name as on disk.
      const std::string& name = sub->Name.empty() ? key : sub->Name;
      // Noted even if that child ends up not listed, so no second INBOX is added for a folder that
      // exists.
      if (LowerCaseAscii(name) == kInboxName) inboxChild = true;
      const std::string path = folder.empty() ? name : folder + "\\" + name;
      if (GetSubfolderListLowLevel(child, path, sub.get())) childListed = true;
    }
  }

  if (Request.ACL && (rights & Request.RequiredRights) != Request.RequiredRights) selectable = false;
  if (atStart && Request.SkipRoot) selectable = false;
  const bool wrapper = IsWrapperFolder(directory, node);
  if (wrapper) selectable = false;

  bool listed = selectable;
  bool noselect = false;
  // Keeps the path to a listed child visible: if "a\b" is listed and "a" may not be selected, "a"
  // appears as \Noselect. A wrapper folder needs NoselectWrappers as well.
  if (!selectable && childListed && (!wrapper || Request.NoselectWrappers)) listed = noselect = true;

  bool result = false;
  // A virtual root is passed on with an empty directory, so no folder id or type is read for it.
  const bool virtualRoot = atStart && (Request.Kind == TListSharing::UserSharing ||
                                       (Request.Kind == TListSharing::PublicSharing && Request.RootInselectable));
  if (listed) {
    // The added delimiter makes the prefix count as its own ancestor: "A\B" yields "A\B" and "A".
    if (atStart && !Request.Prefix.empty()) AddPrefixAncestors(Request, Request.Prefix + "\\");
    std::string name = nameFolder;
    if (Request.Kind == TListSharing::UserSharing ||
        (Request.Kind == TListSharing::PublicSharing && Request.Base.empty()))
      name = UpperInbox(name);
    if (!Request.Prefix.empty()) name = Request.Prefix + "\\" + name;
    // At the start the folder part is empty, so this cuts "Prefix\" back to the prefix itself.
    // Without a prefix the name is empty and the root gets no entry.
    name = CleanName(name);
    std::string own;
    if (isSpam) {
      Append(own, kAttrNoinferiors);
      // The mapping tested in mode 2 has no spam folder, so the mark is set here.
      if (ownMailbox && Request.SpecialUseMode == 2 && folder == kSpamFolderDir) Append(own, kAttrSpam);
    }
    if (virtualRoot || noselect) Append(own, kAttrNoselect);
    if (virtualRoot) Append(own, kAttrVirtual);
    if (!name.empty()) {
      // Children are reported only after a descent, so a walk without Recurse shows
      // \HasNoChildren.
      const bool hasChildren = descended && node && node->HasSubdirs();
      AddFolderListEntry(Request, virtualRoot ? std::string() : directory, name, hasChildren, own, rights);
      // Set whether or not the pattern took the entry, so the parent still counts this folder as a
      // listed child.
      result = true;
    }
  }

  // Adds an INBOX when the walk met no such folder directly below the start, for the own mailbox
  // and for shares owned by a user or group.
  if (atStart && !inboxChild &&
      (ownMailbox || (Request.Kind == TListSharing::UserSharing &&
                      (Request.OwnerAttribute == aaUser || Request.OwnerAttribute == aaGroup)))) {
    const std::string inbox = Request.Prefix.empty() ? std::string("INBOX") : Request.Prefix + "\\INBOX";
    AddFolderListEntry(Request, kVirtualInboxDirectory, inbox, false, "", rights);
    // The root was not listed, so the prefix and its ancestors are added as virtual entries to
    // give the INBOX its parent levels.
    if (!result && !Request.Prefix.empty()) {
      std::string own = kAttrNoselect;
      Append(own, kAttrVirtual);
      AddFolderListEntry(Request, "", Request.Prefix, true, own, kRightLookup);
      AddPrefixAncestors(Request, Request.Prefix);
    }
  }
  return result;
}

}  // namespace gs
