// The groupware link's road to the groupware service: one named command
// over the command pipe, the calendar's class codes and the rows of a
// result text, all through the SMTP engine's groupware calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/PipeObjs.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

// Calendar definition keys of the codes the link compares with.
inline constexpr const char* kGWEventClass = "EVENTCLASSEVENT";
inline constexpr const char* kGWTaskClass = "EVENTCLASSTASK";
inline constexpr const char* kGWNoteClass = "EVENTCLASSNOTE";
inline constexpr const char* kGWJournalClass = "EVENTCLASSJOURNAL";
inline constexpr const char* kGWFileClass = "EVENTCLASSFILE";
inline constexpr const char* kGWContactClass = "CONTACTCLASSCONTACT";
inline constexpr const char* kGWListClass = "CONTACTCLASSLIST";
inline constexpr const char* kGWMailFolderClass = "MAILFOLDERCLASS";
inline constexpr const char* kGWSharedFolderClass = "SHAREDFOLDERCLASS";
inline constexpr const char* kGWPublicFolderClass = "PUBLICFOLDERCLASS";
inline constexpr const char* kGWPublicShare = "EVENTPUBLIC";
inline constexpr const char* kGWAttachmentFile = "ATTACHMENTFILE";

// The first character of a calendar definition, or its built-in code.
char GWClassCode(const char* Key);

// The answer to a groupware command; empty when none came. With Pipe the
// command goes over that held connection (opened on first use, freed and
// emptied when the call fails).
std::string GWCommand(std::unique_ptr<TPipeClient>* Pipe, const std::string& Name, const std::string& A1 = {},
                      const std::string& A2 = {}, const std::string& A3 = {}, const std::string& A4 = {},
                      const std::string& A5 = {});

// A result text split into its column index and its non-empty rows.
struct TGWResultRows {
  THeaderIndexList Index;
  std::vector<std::string> Rows;
  std::string Field(const std::string& Row, const std::string& Column) const;
};
// False for "-1" and for an empty text ("no data").
bool ReadGWResult(const std::string& Answer, TGWResultRows& Result);

}  // namespace gs
