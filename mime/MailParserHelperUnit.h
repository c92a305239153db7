// Unit MailParserHelperUnit: the named parts of a parsed message as a list of
// attachments that can be saved to a folder, renamed, replaced or removed.
// One thread uses a list at a time.
#pragma once

#include <cstdint>
#include <string>

#include "Components/Lib/ObjectCollection.h"
#include "mime/MimeStructure.h"

namespace gs {

class TMailParserAttachment : public TObject {
public:
  TMailParserAttachment() = default;
  ~TMailParserAttachment() override;
  TMailParserAttachment(const TMailParserAttachment&) = delete;
  TMailParserAttachment& operator=(const TMailParserAttachment&) = delete;

  bool FreePart() const { return FFreePart; }
  void SetFreePart(bool value) { FFreePart = value; }

  TMailStructure* Part = nullptr;
  std::string FileName;  // the file written by the last extraction
  std::string Name;      // from the part's headers
  int64_t Size = 0;
  TObject* Data = nullptr;  // owned

private:
  bool FFreePart = false;
};

// Owns its attachments; Mail is not owned.
class TMailParserAttachments : public TObjectCollection {
public:
  TMailParserAttachments(TMailStructure* AMail, const std::string& AExtractToPath,
                         const TMimeFindAttributes* AAttrib);
  ~TMailParserAttachments() override;

  TMailParserAttachment* Item(int32_t index) const { return static_cast<TMailParserAttachment*>(GetObject(index)); }

  void ExtractAll(const std::string& ExtractToPath, bool Overwrite, bool AutoCreateDir, bool UseExtractedCount);
  // ExtractToPath ends with its separator. False when no free name was
  // found; errors of writing raise.
  bool ExtractItem(TMailParserAttachment* Item, const std::string& ExtractToPath, bool Overwrite, bool AutoCreateDir,
                   bool UseExtractedCount, int32_t ExtractedCount);
  TMailParserAttachment* FindItem(const TMimeFindAttributes& Attrib);
  void RenameItem(TMailParserAttachment* Item, const std::string& Name);
  void ReplaceItemStream(TMailParserAttachment* Item, TStream* Stream, bool AFreeStream);
  void RemoveItemFromMail(TMailParserAttachment* Item);
  void DeleteItem(TMailParserAttachment* Item, bool FreeItem);

  TMailStructure* Mail = nullptr;
};

// The name an attachment is saved under: its last path segment without the
// characters a file name may not hold; device names get "@"; nothing left
// (or only "." or "..") gives "unknown.dat".
std::string AttachmentBaseName(const std::string& name);

}  // namespace gs
