// Unit ContentFilterActions: what a matched content filter does to a
// message. This part holds the actions that conditions share: the outside
// filter (library, program or URL), the SQL call, and the stripping and
// renaming of attachments in the message file.
#pragma once

#include <string>

#include "db/StructureUnit.h"  // TExternalFilterType

namespace gs {

struct TSMTPConnection;

// The verdict of an outside filter of kind Kind named by Target: a filter
// library's answer, a program's exit code other than 0, or a URL that
// answered. A program starts from an argument vector, never through a
// shell: a Target holding "%" is split into words first and each word's
// variables are expanded after, so a value from the message stays one
// argument; a Target holding "|" runs the part before it; any other Target
// gets the quoted message file name as its last argument.
bool RunExternalFilter(TSMTPConnection& Connection, TExternalFilterType Kind, const std::string& Target);

// SQL on the database of ConnectionString under the "DBThreadSession" pool.
// Every "%%" variable of SQL becomes a bound parameter holding its expanded
// value, never text of the statement. Query: True when it returned a row;
// else True when it ran. Errors give False.
bool RunContentFilterSQL(TSMTPConnection& Connection, const std::string& ConnectionString, const std::string& SQL,
                         bool Query);

// Mask with its first "*" replaced by Name (Mask as it stands without one).
std::string ApplyRenameMask(const std::string& Mask, const std::string& Name);

// Removes the attachments called Name (every attachment when Name is
// empty) from the message file, or renames them with NewNameMask when one
// is given. The message is written beside the file and then moved over it.
// True when it was saved; an error is logged and gives False.
bool StripOrRenameAttachments(const std::string& FileName, const std::string& Name, const std::string& NewNameMask);

}  // namespace gs
