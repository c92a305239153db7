// What the mail flow needs of content security, which lies above it: the
// "%%" variable and "$$" directive expansion of texts and message files, and
// the antispam answers. Content security serves it at its unit start-up;
// until then the built-in answers below apply. Tests serve recorders.
#pragma once

#include <string>

#include "smtp/SMTPUnitServices.h"

namespace gs {

struct TSMTPConnection;

class IMailFlowContentSecurity {
public:
  // Text with its variables and directives expanded for the message of the
  // record. NoExternal: the file and program functions stay unexpanded.
  // Built in: Text unchanged.
  virtual std::string ExpandVariables(TSMTPConnection& Connection, const std::string& Text, bool NoExternal);
  // Expands the record's message file (its headers and text parts); when it
  // changed, the original moves to BackupName (when given) and the expanded
  // file takes the message file's name. DotStuffed: the file carries SMTP
  // dot-stuffing. True when the file was replaced. Built in: False, the
  // file left alone.
  virtual bool ExpandMessageFileVariables(TSMTPConnection& Connection, const std::string& BackupName,
                                          bool DotStuffed, bool NoExternal);
  // Whether antispam applies to the address. Built in: the SMTP engine's
  // content-security answer (False while content security is absent).
  virtual bool RecipientAntispamEnabled(const std::string& Address);

protected:
  constexpr IMailFlowContentSecurity() = default;
  ~IMailFlowContentSecurity() = default;
};

IMailFlowContentSecurity& MailFlowContentSecurity();
// Serves one (nullptr: the built-in answers) and gives the one served
// before. The object must live until it is replaced.
IMailFlowContentSecurity* SetMailFlowContentSecurity(IMailFlowContentSecurity* calls);

}  // namespace gs
