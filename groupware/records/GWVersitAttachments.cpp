/*
 * Moves attachments between a versit object's list and the attachment store of one groupware item.
 * Export walks the item's index and turns files and links into list entries, and a photo into the
 * card's picture. Import takes two passes with one deletion between them: the first settles what
 * each entry's value refers to and gathers the stored names to keep, the second stores each entry
 * that still has a value. Emptying a value is therefore how the first pass tells the second that
 * nothing is left to store. A file note skips this matching and replaces the item's whole content.
 */
#include "groupware/records/GWVersitAttachments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string_view>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/GWAttachmentStore.h"
#include "groupware/records/GWAttachments.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GWVersitParams.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "groupware/records/ImageTools.h"
#include "mime/MailParser.h"
#include "mime/MailParserHelperUnit.h"
#include "mime/MimeUnitText.h"
#include "runtime/CommandUnitNames.h"
#include "versit/VersitUnitCard.h"
#include "versit/VersitUnitNote.h"

namespace gs {

namespace {

constexpr const char* kVersitTempExtension = ".tmp";
// CopyFromOtherItem brackets its direct overwrite of a stored file with these two forms: the first
// call yields the path to write to, the second follows once the copy is done.
constexpr const char* kVersitLockForm = "LOCK";
constexpr const char* kVersitUnlockForm = "UNLOCK";
constexpr const char* kVersitNameColumn = "attname";
constexpr const char* kCIDFileRefused = "Groupware: ignored a MIME file the server did not make: ";
constexpr uint8_t kVersitOwnService = 26;

// Index entries hold the looked-up text as their type, so comparisons and new entries must go
// through this lookup and not use the key itself.
std::string Kind(const char* Key) { return CalendarDefinition(Key); }

// The add-parameter string of a new stored attachment.
std::string AddParams(const std::string& Name, const std::string& Kind, size_t Size, const std::string& Desc,
                      const std::string& MimeType) {
  std::string params;
  AppendEncodedParam(params, kAttNameParam, Name);
  // Size and time are plain digits, so they are added without encoding; names and descriptions can
  // hold "&" or "=" and cannot be.
  params += std::string(kAttTypeParam) + "=" + Kind + "&";
  params += std::string(kAttSizeParam) + "=" + std::to_string(Size) + "&";
  params += std::string(kAttTimeParam) + "=" + std::to_string(static_cast<int64_t>(std::time(nullptr))) + "&";
  AppendEncodedParam(params, kAttDescParam, Desc);
  // The media type is encoded as the value of a nested parameter, and that nested string is then
  // encoded again as a whole, so its own "=" cannot be taken for part of the outer list.
  // LoadVersitAttachments reads it back out of the entry's Params.
  AppendEncodedParam(params, kAttParamsParam, std::string(kMimeTypeParam) + "=" + URLEncode(MimeType));
  return params;
}

// With folder, item and name left empty, the result is the common start of the owner's attachment
// URLs. StoreVersitAttachments compares links with it to tell the owner's files from foreign
// links.
std::string OwnerBaseURL(const TGWSessionObject& Session) {
  return GroupwareAPI().GetWebDAVURL(Session.Email, std::string(), std::string(), std::string(), true);
}

std::string GroupFolderPath(const TGWSessionObject& Session, const TGroupSession& Group) {
  return GetGroupFolderPath(Session, static_cast<size_t>(Group.GroupFolderMaster), Group.GroupFolder);
}

// The parts of a server-made MIME file that "cid:" references name, with
// the folder they are extracted into; everything goes with the object.
class TCIDSource {
public:
  ~TCIDSource() {
    // The order matters: the part list was built on the parser and goes before it, and the claimed
    // file goes last so its name stays reserved until the folder beside it is gone. Removal errors
    // land in ec, so the destructor does not throw for them.
    FParts.reset();
    FMail.reset();
    if (!FFolder.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(FFolder, ec);
    }
    if (!FClaim.empty()) unlink(FClaim.c_str());
  }
  bool Open(const std::string& File) {
    FMail.reset(TMailParser::ParseFile(File, false));
    if (!FMail) return false;
    const std::string claim = ServiceTempFileName(std::string(), false);
    if (claim.empty()) return false;
    // The claimed name stays taken while the folder beside it is used.
    FClaim = claim;
    // A claim "/t/a1" gives the folder "/t/a1.parts/".
    FFolder = claim + ".parts/";
    // mkdir also fails when the folder already exists. FFolder is then emptied, so the destructor
    // does not delete a folder this object did not create.
    if (mkdir(FFolder.c_str(), 0700) != 0) {
      FFolder.clear();
      return false;
    }
    TMimeFindAttributes any;
    // The patterns accept any text, because the choice by Content-ID is made in Take.
    any.MatchFileName = ".*";
    any.MatchContentID = ".*";
    FParts = std::make_unique<TMailParserAttachments>(FMail.get(), std::string(), &any);
    return true;
  }
  // Fills Entry from the part whose Content-ID is "<" + ID + ">".
  bool Take(const std::string& ID, TvAttachment& Entry) {
    if (!FParts) return false;
    const std::string wanted = "<" + ID + ">";
    for (int32_t i = 0; i < FParts->Count(); ++i) {
      TMailParserAttachment* item = FParts->Item(i);
      THeaderValue* cid = item->Part ? item->Part->GetHeaderFirstValue("Content-ID: ") : nullptr;
      // The comparison is exact and case-sensitive once outer blanks are gone: the ID "p1@x"
      // matches only "<p1@x>". The first matching part is used.
      if (!cid || Trim(cid->GetValue()) != wanted) continue;
      try {
        if (!FParts->ExtractItem(item, FFolder, true, true, false, i)) return false;
      } catch (...) {
        // An exception from the extraction becomes a plain False, so one bad part does not end the
        // whole import.
        return false;
      }
      // Changing the type from a link to binary makes the second pass of StoreVersitAttachments
      // store the part as a file.
      Entry.ValueType = vtBinary;
      Entry.Name = item->Name;
      // The contents are held in the entry itself, so it stays valid after this object has removed
      // its folder.
      Entry.Value = LoadFileToString(item->FileName, false, true, false);
      if (TContentTypeHeader* ct = item->Part->ContentType(false)) Entry.Type_ = ct->MimeType();
      return true;
    }
    return false;
  }
private:
  TRetained<TMailParser> FMail;
  std::unique_ptr<TMailParserAttachments> FParts;
  // An empty string means there is nothing of that kind to remove.
  std::string FClaim, FFolder;
};

// Copies the stored attachment Name of another item (SourceItem in the
// owner's folder SourceFolder) into this item; True when it was copied.
bool CopyFromOtherItem(TGWSessionObject& Session, TGroupSession& Group, const std::string& ItemID,
                       const std::string& Name, const std::string& SourceItem, const std::string& SourceFolder,
                       std::string& Value) {
  if (Session.GroupSessions.empty()) return false;
  IGroupwareAPI& api = GroupwareAPI();
  const std::string first = Session.GroupSessions[0].GroupSessionID;
  const std::string folder = api.OpenFolder(first, SourceFolder, 0);
  // A result equal to the first session is refused here, because CloseGroup at the end would
  // otherwise close the owner's own session.
  if (folder.empty() || folder == first) return false;
  bool copied = false;
  std::string list = api.GetItemAttachmentList(folder, SourceItem);
  THeaderIndexList index;
  if (ParseResultHeader(list, index, false)) {
    // The loop below expects only rows in list, so the header line is rebuilt from the index for
    // ResultRowToParams, which gets a header and a single row.
    std::string header;
    for (const THeaderIndexEntry& entry : index) header += entry.Header + "&";
    size_t at = 0;
    while (at < list.size()) {
      // The last row may lack its line feed; it then runs to the end of the list.
      size_t end = list.find('\n', at);
      if (end == std::string::npos) end = list.size();
      const std::string row = list.substr(at, end - at);
      at = end + 1;
      if (GetResultField(row, kVersitNameColumn, index) != Name) continue;
      const std::string params = ResultRowToParams(header + "\r\n" + row + "\n");
      if (params.empty()) break;
      // The entry is first stored with the link text as its content, under the source row's
      // parameters. That gives the item an entry and a file, and the source file is then copied
      // over the path the lock form returns.
      std::string data = Value;
      if (StoreAttachment(Group, Group.GroupID, ItemID, params, data, false).empty()) break;
      const std::string target = api.GetAttachment(Group.GroupSessionID, ItemID, Name, kVersitLockForm);
      if (!target.empty()) CopyItemAttachmentFile(folder, SourceItem, Name, target);
      api.GetAttachment(Group.GroupSessionID, ItemID, Name, kVersitUnlockForm);
      // The emptied value keeps the second pass of the import from storing the link as well. When
      // the function returns False, Value is untouched and that pass still has the link to store.
      Value.clear();
      copied = true;
      break;
    }
  }
  // The breaks above leave only the loop, so the folder opened here is closed on those paths too.
  api.CloseGroup(folder);
  return copied;
}

// Whether a stored type is a media type the export can write as a
// parameter: type "/" subtype of the characters media type names use. Any
// other text (a ":" or ";", a control byte) would change the line around it.
bool IsPlainMimeType(const std::string& Mime) {
  // "image/svg+xml" passes; "text", "/png" and "text/" fail here for want of one half.
  const size_t slash = Mime.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == Mime.size()) return false;
  // The permitted characters include "/" so that the separator passes, and the search after it
  // refuses a second one, as in "a/b/c". "text/plain; charset=x" fails on its ";".
  return std::all_of(Mime.begin(), Mime.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&^_.+-/").find(c) != std::string_view::npos;
  }) && Mime.find('/', slash + 1) == std::string::npos;
}

}  // namespace

std::string ConfinedCIDFile(const std::string& Value) {
  if (Value.empty()) return std::string();
  std::error_code ec;
  // Resolving both paths removes ".." steps and symbolic links, so the comparison below works on
  // real locations. The second call overwrites ec; a failure of the first still shows, because it
  // returns an empty path.
  const std::filesystem::path file = std::filesystem::canonical(Value, ec);
  const std::filesystem::path temp = std::filesystem::canonical(ServiceTempPath(kVersitOwnService, false), ec);
  struct stat st {};
  bool ok = !ec && !file.empty() && !temp.empty() && lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid();
  if (ok) {
    // The added "/" makes the match end at a folder boundary: for the folder "/t/svc", the file
    // "/t/svc2/f" does not match while "/t/svc/f" does. The length test demands a name after the
    // folder.
    const std::string f = file.string(), t = temp.string() + "/";
    ok = f.size() > t.size() && f.compare(0, t.size(), t) == 0;
  }
  if (ok) return file.string();
  LogError(kCIDFileRefused + Value);
  return std::string();
}

void LoadVersitAttachments(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID,
                           TvAttachments& Attachments, TvCard* Card, bool Embed) {
  if (GroupIndex >= Session.GroupSessions.size()) return;
  TGroupSession& group = Session.GroupSessions[GroupIndex];
  const std::string groupID = group.GroupID;
  if (!HasAttachmentIndex(group, groupID, ItemID, std::string())) return;
  TAttachments list;
  LoadAttachmentIndex(group, groupID, ItemID, std::string(), list);
  const std::string file = Kind(kAttachmentFileKey), url = Kind(kAttachmentURLKey), photo = Kind(kAttachmentPhotoKey);
  std::string folderPath;
  bool folderKnown = false;
  for (const TAttachment& entry : list) {
    const std::string mime = URLParamValue(kMimeTypeParam, entry.Params, '&', false, std::string(), false);
    // Without a card a photo falls through to the type test below, which passes over it.
    if (entry.Type_ == photo && Card) {
      Card->Photo.Data = LoadAttachmentData(group, groupID, ItemID, std::string(), entry.Name);
      Card->Photo.Type_ = mime.empty() ? kJPEGMimeType : mime;
      // A photo within the limit goes out byte for byte; only a larger one is scaled, starting
      // from the greatest sides allowed.
      if (static_cast<int64_t>(Card->Photo.Data.size()) > GroupwareRecordsSettings().MaxPhotoSize) {
        int32_t width = kPhotoMaxSide, height = kPhotoMaxSide;
        ShrinkImageData(Card->Photo.Data, Card->Photo.Type_, width, height, ServiceTempFileName(kVersitTempExtension, false),
                        true);
      }
      continue;
    }
    if (entry.Type_ != file && entry.Type_ != url) continue;
    TvAttachment att;
    att.Type_ = IsPlainMimeType(mime) ? mime : kDefaultAttachmentMimeType;
    // The visible name is the description, while the WebDAV link below is built from the stored
    // name. Import takes the stored name back from that link, so a differing description does no
    // harm to the match.
    att.Name = entry.Desc;
    // File contents are read only when they are to be embedded; a link entry needs its data in
    // either case, since the data is the URL.
    if (entry.Type_ == url || Embed)
      att.Value = LoadAttachmentData(group, groupID, ItemID, std::string(), entry.Name);
    // An empty file cannot be embedded (the export writes no attachment
    // without a value, and an import keeps no empty content): it goes as
    // its link, which an import keeps.
    const bool embedded = Embed && entry.Type_ == file && !att.Value.empty();
    att.ValueType = embedded ? vtBinary : vtURL;
    if (entry.Type_ == url) {
      // A link goes into the export as it stands: one with a line break
      // (or another control byte) would write lines of its own, and a blank
      // at its end would be lost (the reader trims lines). Neither is a URL.
      if (std::any_of(att.Value.begin(), att.Value.end(), [](char c) { return static_cast<uint8_t>(c) < 0x20; }) ||
          (!att.Value.empty() && att.Value.back() == ' '))
        continue;
    } else if (!embedded) {
      // The folder path is the same for the whole item, so it is worked out once, and only when
      // some file goes out as a link.
      if (!folderKnown) {
        folderPath = GroupFolderPath(Session, group);
        folderKnown = true;
      }
      att.Value = GroupwareAPI().GetWebDAVURL(Session.Email, folderPath, ItemID, entry.Name, true);
    }
    // Nothing would carry an empty value (an empty link, or a file with no
    // WebDAV address): the list holds only what the export writes.
    if (att.Value.empty()) continue;
    Attachments.push_back(std::move(att));
  }
}

void StoreVersitAttachments(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID,
                            TvAttachments& Attachments, bool& ItemModified, TvCard* Card, const std::string& Params) {
  if (GroupIndex >= Session.GroupSessions.size()) return;
  TGroupSession& group = Session.GroupSessions[GroupIndex];
  const std::string groupID = group.GroupID;
  std::string keep;
  // Collects names separated by ";", as in "a.pdf;b.txt", for the deletion between the passes.
  auto Keep = [&keep](const std::string& Name) { keep += (keep.empty() ? "" : ";") + Name; };
  std::unique_ptr<TCIDSource> cidSource;
  // One attempt serves all references: a refused or unreadable MIME file is neither opened nor
  // logged again for the next "cid:" entry.
  bool cidTried = false;
  const std::string base = OwnerBaseURL(Session);
  std::string ownURL;
  bool ownKnown = false;

  for (TvAttachment& entry : Attachments) {
    // The type and name are settled before binary entries leave the loop, because the second pass
    // builds the stored name and parameters from them.
    if (entry.Type_.empty()) entry.Type_ = kDefaultAttachmentMimeType;
    entry.Name = ExtractFileNamePart(entry.Name);
    if (entry.ValueType == vtBinary) continue;
    if (LowerCaseAscii(entry.Value.substr(0, 4)) == kCIDPrefix) {
      if (!cidTried) {
        cidTried = true;
        const std::string named = GetOrSetParamValue(Params, kCIDFileKey, false, false, std::string());
        const std::string cidFile = named.empty() ? std::string() : ConfinedCIDFile(named);
        if (!cidFile.empty()) {
          cidSource = std::make_unique<TCIDSource>();
          if (!cidSource->Open(cidFile)) cidSource.reset();
        }
      }
      // Without a MIME file the reference leads nowhere, and the empty value keeps it out of the
      // second pass.
      if (cidSource)
        cidSource->Take(Trim(entry.Value.substr(4)), entry);
      else
        entry.Value.clear();
      continue;
    }
    if (base.empty() || entry.Value.compare(0, base.size(), base) != 0) {
      // An entry with a name but no value asks for nothing to be stored; it only protects the
      // stored file of that name from deletion.
      if (entry.Value.empty() && !entry.Name.empty()) Keep(entry.Name);
      continue;
    }
    std::string name, sourceItem, sourceFolder;
    ParseAttachmentURL(entry.Value, base, name, &sourceItem, &sourceFolder);
    // The name is kept for links into other items too: the copy below is stored under the same
    // name before the deletion runs, which would otherwise remove it again.
    Keep(name);
    if (!ownKnown) {
      ownURL = GroupwareAPI().GetWebDAVURL(Session.Email, GroupFolderPath(Session, group), ItemID, std::string(), true);
      ownKnown = true;
    }
    // The link points into this very item, so its file is already in place and needs only the kept
    // name.
    if (!ownURL.empty() && entry.Value.compare(0, ownURL.size(), ownURL) == 0) {
      entry.Value.clear();
      continue;
    }
    if (CopyFromOtherItem(Session, group, ItemID, name, sourceItem, sourceFolder, entry.Value)) ItemModified = true;
  }
  // Parts taken are already held in the entries, so the temporary files can go before anything is
  // stored.
  cidSource.reset();

  // This has to stand between the passes: earlier, the names to keep are not yet complete; later,
  // it would remove what the photo step and the second pass store, as their names are not in keep.
  DeleteAttachments(group, groupID, ItemID, std::string(), keep);

  if (Card && !Card->Photo.Data.empty()) {
    std::string data = Card->Photo.Data;
    StoreAttachment(group, groupID, ItemID,
                    AddParams(kContactPictureName, Kind(kAttachmentPhotoKey), data.size(), kContactPictureName,
                              Card->Photo.Type_),
                    data, false);
  }

  const std::string file = Kind(kAttachmentFileKey), url = Kind(kAttachmentURLKey);
  for (size_t i = 0; i < Attachments.size(); ++i) {
    TvAttachment& entry = Attachments[i];
    if (entry.Value.empty()) continue;
    std::string name, desc, kind;
    if (entry.ValueType == vtURL) {
      // For a link ending in "docs/b%20c?x=1" the query is cut, the last segment "b%20c" is
      // decoded to "b c", encoded anew and given the ".url" ending.
      std::string segment = entry.Value.substr(0, entry.Value.find('?'));
      segment = URLDecode(segment.substr(segment.rfind('/') == std::string::npos ? 0 : segment.rfind('/') + 1));
      name = URLEncode(segment) + kURLFileExtension;
      desc = entry.Name.empty() ? name : entry.Name;
      kind = url;
    } else {
      name = entry.Name;
      // The number is the place in the whole list, so nameless entries do not collide with each
      // other: a third entry of type "image/png" becomes "3.png".
      if (name.empty()) {
        const size_t slash = entry.Type_.find('/');
        name = std::to_string(i + 1) + "." +
               Trim(slash == std::string::npos ? std::string() : entry.Type_.substr(slash + 1));
      }
      desc = entry.Name.empty() ? name : entry.Name;
      kind = file;
      // Binary contents and files copied from another item mark the item as modified; stored links
      // and the card's photo do not.
      ItemModified = true;
    }
    std::string data = entry.Value;
    StoreAttachment(group, groupID, ItemID, AddParams(name, kind, data.size(), desc, entry.Type_), data, false);
  }
}

void SaveFileNoteContent(TGWSessionObject& Session, size_t GroupIndex, const std::string& ItemID, const TvNote& Note) {
  if (GroupIndex >= Session.GroupSessions.size()) return;
  TGroupSession& group = Session.GroupSessions[GroupIndex];
  std::string groupRef = group.GroupID, itemRef = ItemID;
  // The call may redirect both references, so the deletion and the storing below must use the
  // mapped pair and not ItemID.
  MapFileFolderAttachmentRef(Session, GroupIndex, groupRef, itemRef);
  // The empty keep list spares nothing, so a note without attachments leaves the item without
  // content.
  DeleteAttachments(group, groupRef, itemRef, std::string(), std::string());
  if (Note.Attachments.empty()) return;
  std::string params;
  AppendEncodedParam(params, kAttNameParam, Note.Summary);
  AppendEncodedParam(params, kAttDescParam, Note.Summary);
  params += std::string(kAttTypeParam) + "=" + Kind(kAttachmentFileKey) + "&";
  params += std::string(kAttSizeParam) + "=" + std::to_string(Note.Body.size()) + "&";
  // The stored time is the note's creation time, unlike AddParams, which takes the current time.
  params += std::string(kAttTimeParam) + "=" + std::to_string(DateTimeToUnixTime(Note.Created)) + "&";
  std::string data = Note.Attachments.front().Value;
  StoreAttachment(group, groupRef, itemRef, params, data, false);
}

void ParseAttachmentURL(const std::string& URL, const std::string& BaseURL, std::string& Name, std::string* Item,
                        std::string* Folder) {
  // The URL is taken apart from its end, in the order name, item, folder. A URL too short for a
  // later field leaves that output as the caller set it.
  try {
    const size_t p = URL.rfind('/');
    const size_t nameStart = p == std::string::npos ? 0 : p + 1;
    std::string name = URL.substr(nameStart);
    Name = URLDecode(name.substr(0, name.find('?')));
    if (p == std::string::npos || p == 0) return;
    const size_t q = URL.rfind('/', p - 1);
    const size_t itemStart = q == std::string::npos ? 0 : q + 1;
    if (Item) {
      std::string item = URL.substr(itemStart, p - itemStart);
      *Item = URLDecode(item.substr(0, item.find('?')));
    }
    // With the base "B/", the URL "B/Docs/Sub/17/a.pdf" gives the folder "Docs\Sub". For
    // "B/17/a.pdf" the slash before the item is the base's own last character, and the folder is
    // empty.
    if (Folder && q != std::string::npos && !BaseURL.empty() && URL.compare(0, BaseURL.size(), BaseURL) == 0 &&
        q + 1 >= BaseURL.size()) {
      std::string folder = q > BaseURL.size() ? URL.substr(BaseURL.size(), q - BaseURL.size()) : std::string();
      folder = URLDecode(folder.substr(0, folder.find('?')));
      for (char& c : folder)
        if (c == '/') c = '\\';
      *Folder = folder;
    }
  } catch (...) {
    // The fields not reached keep what they held.
  }
}

bool CopyItemAttachmentFile(const std::string& SourceSession, const std::string& SourceItem, const std::string& Name,
                            const std::string& TargetPath) {
  const std::string path = GroupwareAPI().GetAttachment(SourceSession, SourceItem, Name, std::string());
  // TargetPath is not touched when the source has no such file.
  if (path.empty()) return false;
  return CopyFileUtf8(path, TargetPath, false, true, false);
}

}  // namespace gs
