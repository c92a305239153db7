// Part of unit VersitUnit: TvNote, the note object. One VNOTE (vNote 1.1)
// with a subject, a plain and an HTML body, categories, class, dates and
// attachments, read into fields by SetVersit and rebuilt from them by
// GetVersit(true). Extension properties travel through unchanged.
#pragma once

#include <string>

#include "platform/VclBase.h"
#include "versit/VersitRecords.h"
#include "versit/VersitUnit.h"
#include "versit/VersitValues.h"

namespace gs {

class TvNote : public TXVersitParser {
 public:
  // An empty note: Version empty, Format vf8bit, DefaultFormatVersion 1.1
  // (a note read with a lower version is written in the 7-bit format).
  TvNote();

  // With DataOnly False also empties the fields; Attachments stay (reading
  // empties them).
  void ClearVersit(bool DataOnly) override;
  // Parses and fills every field; an absent property empties its field.
  bool SetVersit(const std::string& Obj, bool Embedded = false, bool SetPlain = false) override;
  // With Recreate the property list is emptied first and rebuilt from the
  // fields.
  std::string GetVersit(bool Recreate = false) override;
  // Builds the property list: BEGIN:VNOTE, the version (1.1, or 1.0 in the
  // 7-bit format, when none is set), no PRODID, CLASS always.
  virtual void GetItems();

  std::string UID;
  std::string ServerUID;  // X-SERVER-UID
  TVersitClass Class_ = vcPublic;
  std::string Categories;  // comma-separated
  std::string Summary;
  std::string AltDesc;    // the HTML body (X-ALT-DESC with FMTTYPE text/html)
  std::string Body;       // the plain body
  bool Document = false;  // X-DOCUMENT: the note stands for a document (file item)
  TDateTime Created = 0;
  TDateTime Modified = 0;  // LAST-MODIFIED
  TDateTime DTStamp = 0;
  TvAttachments Attachments;
};

}  // namespace gs
