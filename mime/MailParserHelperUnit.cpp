// 64-bit file offsets and sizes on 32-bit builds too.
#define _FILE_OFFSET_BITS 64

#include "mime/MailParserHelperUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnit.h"
#include "mime/MimeHeaderValues.h"
#include "mime/MimeStreams.h"
#include "platform/RandomSource.h"
#include "platform/Streams.h"

namespace gs {

namespace {

constexpr const char* kUnknownName = "unknown.dat";
constexpr const char* kExtractFailed = "Attachment Extraction Failed ";
constexpr const char* kAnyName = ".*";
constexpr int32_t kMaxNameAttempts = 1000;

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;  // a dangling link is taken too
}

// The last dot counts and stays with the extension: "a.tar.gz" gives ".gz", while ".profile" is
// all extension and leaves an empty stem.
std::string ExtOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

}  // namespace

std::string AttachmentBaseName(const std::string& name) {
  // Only a backslash or a colon ends a segment here. A forward slash is dropped by the loop below
  // instead, so "C:\docs\a/b.txt" becomes "ab.txt".
  const size_t cut = name.find_last_of("\\:");
  const std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
  std::string base;
  for (const char c : last) {
    // Without the unsigned cast, bytes from 128 up would be negative where char is signed and fall
    // under the test for control characters, which would strip UTF-8 names.
    const auto u = static_cast<uint8_t>(c);
    if (u < 32 || u == 127 || std::strchr("\"'*/:<>?\\|", c)) continue;
    base += c;
  }
  // Tested after the filter, because dropping characters can itself leave nothing or a dot name:
  // "*?" ends up empty and "/.." ends up as "..".
  if (base.empty() || base == "." || base == "..") return kUnknownName;
  FixReservedFileName(base);
  return base;
}

TMailParserAttachment::~TMailParserAttachment() {
  delete Data;
  // The part normally belongs to the mail's tree; the flag is set once RemoveItemFromMail has
  // taken it out, and then this item holds it.
  if (FFreePart && Part) TRetainableObject::Release(Part);
}

TMailParserAttachments::TMailParserAttachments(TMailStructure* AMail, const std::string& AExtractToPath,
                                               const TMimeFindAttributes* AAttrib)
    : Mail(AMail) {
  TMimeFindAttributes anyName;
  anyName.MatchFileName = kAnyName;
  std::vector<TMailStructure*> parts;
  if (Mail) Mail->FindAllParts(AAttrib ? *AAttrib : anyName, parts, 0);
  for (TMailStructure* part : parts) {
    auto* item = new TMailParserAttachment;
    item->Part = part;
    // The Content-Type name wins. The disposition's file name is a fallback for type "attachment"
    // only, so a name can stay empty and is then saved as "unknown.dat".
    if (TContentTypeHeader* ct = part->ContentType(false)) item->Name = ct->Name();
    if (item->Name.empty())
      if (TContentDispositionHeader* cd = part->ContentDisposition(false); cd && cd->Type_() == "attachment")
        item->Name = cd->FileName();
    Add(item);
  }
  // ExtractAll logs a failed write instead of raising it, so the list is complete even when some
  // files could not be written.
  if (!parts.empty() && !AExtractToPath.empty()) ExtractAll(AExtractToPath, true, true, false);
}

TMailParserAttachments::~TMailParserAttachments() {
  for (int32_t i = 0; i < Count(); ++i) delete Item(i);
}

void TMailParserAttachments::ExtractAll(const std::string& ExtractToPath, bool Overwrite, bool AutoCreateDir,
                                        bool UseExtractedCount) {
  for (int32_t i = 0; i < Count(); ++i) {
    // Caught per item, so one attachment that fails does not keep the later ones from being
    // written.
    try {
      ExtractItem(Item(i), ExtractToPath, Overwrite, AutoCreateDir, UseExtractedCount, i);
    } catch (const std::exception& e) {
      LogErrorException(kExtractFailed, e);
    }
  }
}

bool TMailParserAttachments::ExtractItem(TMailParserAttachment* Item, const std::string& ExtractToPath,
                                         bool Overwrite, bool AutoCreateDir, bool UseExtractedCount,
                                         int32_t ExtractedCount) {
  const std::string base = AttachmentBaseName(Item->Name);
  Item->FileName = ExtractToPath + base;
  if (!Overwrite && Exists(Item->FileName)) {
    const std::string ext = ExtOf(base);
    // The suffix goes between stem and extension: for "report.pdf", count 3 gives "report3.pdf"
    // and a random 42 gives "report0042.pdf".
    const std::string stem = base.substr(0, base.size() - ext.size());
    bool free = false;
    for (int32_t attempt = 0; attempt < kMaxNameAttempts && !free; ++attempt) {
      char suffix[16];
      if (UseExtractedCount) std::snprintf(suffix, sizeof(suffix), "%u", static_cast<unsigned>(ExtractedCount));
      else std::snprintf(suffix, sizeof(suffix), "%.4d", static_cast<int>(RandomBelow(9999)));
      Item->FileName = ExtractToPath + stem + suffix + ext;
      free = !Exists(Item->FileName);
    }
    if (!free) return false;
  }
  if (AutoCreateDir && !ExtractToPath.empty()) {
    std::string dir = ExtractToPath;
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    struct stat st {};
    // Creates the last level of the path only. The result is not checked here; if the folder is
    // still absent, the open below raises.
    if (stat(dir.c_str(), &st) != 0) ::mkdir(dir.c_str(), 0777);
  }
  // Never written through a link, and a name found free is taken only while
  // it still is.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (Overwrite ? O_TRUNC : O_EXCL);
  const int fd = ::open(Item->FileName.c_str(), flags, 0666);
  if (fd < 0) throw EFCreateError("Cannot create file \"" + Item->FileName + "\". " + strerror(errno));
  // The descriptor is closed by hand, in the handler when the copy raises and at the end
  // otherwise.
  THandleStream out(fd);
  try {
    // A part without a stream still leaves an empty file.
    if (TMimeStream* body = Item->Part->MimeStream()) {
      body->SeekBody();
      body->Save(out, me8bit);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  struct stat st {};
  // Taken from the file itself while it is still open; -1 means the size could not be read.
  Item->Size = fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  // Some file systems report a failed write only on close, so this result counts as part of the
  // write.
  if (::close(fd) != 0) throw EWriteError("Cannot write file \"" + Item->FileName + "\". " + strerror(errno));
  return true;
}

// The first match in list order wins; null when no item fits.
TMailParserAttachment* TMailParserAttachments::FindItem(const TMimeFindAttributes& Attrib) {
  for (int32_t i = 0; i < Count(); ++i) {
    std::vector<TMailStructure*> found;
    bool doExit = false;
    Item(i)->Part->CheckFindPart(Attrib, found, 1, doExit);
    if (!found.empty()) return Item(i);
  }
  return nullptr;
}

void TMailParserAttachments::RenameItem(TMailParserAttachment* Item, const std::string& Name) {
  TContentTypeHeader* ct = Item->Part->ContentType(false);
  if (!ct) return;
  ct->SetName(Name);
  if (TContentDispositionHeader* cd = Item->Part->ContentDisposition(false)) cd->SetFileName(Name);
}

void TMailParserAttachments::ReplaceItemStream(TMailParserAttachment* Item, TStream* Stream, bool AFreeStream) {
  Item->Part->ReplaceStream(Stream, me8bit, AFreeStream);
}

void TMailParserAttachments::RemoveItemFromMail(TMailParserAttachment* Item) {
  TMimePart* parent = Item->Part->Parent();
  if (!parent) {
    // The root part has no parent to be deleted from, so it stays in place with an empty body and
    // FreePart is left unset.
    Item->Part->ReplaceStream(new TMemoryStream, me8bit, true);
    return;
  }
  parent->DeletePart(Item->Part);
  Item->SetFreePart(true);
}

// Takes the item off the list but leaves its part in the mail. It must leave the list before it is
// freed, or the list's destructor would delete it again; with FreeItem false the caller has to
// free it.
void TMailParserAttachments::DeleteItem(TMailParserAttachment* Item, bool FreeItem) {
  Delete(Item);
  if (FreeItem) delete Item;
}

}  // namespace gs
