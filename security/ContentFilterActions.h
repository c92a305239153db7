// Unit ContentFilterActions: what a matched content filter does to a
// message: the outside filter (library, program or URL), the SQL call, the
// stripping and renaming of attachments (these three conditions share), and
// the file actions of a filter run: header edits, text-file appends and the
// extraction of attachments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// One line of a header-edit list as it is written, before expansion.
struct THeaderEdit {
  bool Delete = false;       // operation "1"; anything else sets
  bool Conditional = false;  // the name began with "^"
  std::string Name;          // trimmed, with ": " after it
  std::string Value;         // the new value (trimmed; colons kept)
  std::string Expression;    // conditional: the pattern the present value must match
};

// Logged when an edit, an append or an extraction is refused for what its
// expanded text holds.
inline constexpr const char* kHeaderEditRefusedText = "Content filter: header edit refused: ";
inline constexpr const char* kActionPathRefusedText = "Content filter: path refused: ";
// Bounds of one unpacked archive.
inline constexpr size_t kMaxUnpackEntries = 1000;
inline constexpr int64_t kMaxUnpackBytes = int64_t{512} << 20;

// The edits of an LF-separated list, empty lines (and lines without a name)
// left out. The first character of a line is the operation; a conditional
// value holding "||" is the pattern before it and the new value after it,
// without "||" it is both.
std::vector<THeaderEdit> ReadHeaderEdits(const std::string& Edits);

// Applies the edit list to the message file, each edit writing a new file
// that becomes the connection's. DeleteOld: the file the connection held on
// entry is deleted once replaced (the later intermediate files always
// are). A value holding CR or LF after expansion is refused; one holding
// 8-bit bytes becomes a "utf-8" Q encoded word.
void ApplyEditHeaders(TSMTPConnection& Connection, const std::string& Edits, bool DeleteOld);

// "%%name%%" markers of Text expanded one by one (no outside access); a
// value that is not a single name (a "/" or "\", "." or "..", a control
// character) refuses the whole text (empty result, Refused set).
std::string ExpandNameVariables(TSMTPConnection& Connection, const std::string& Text, bool& Refused);

// A file or folder text expanded for the message so that it stays where the
// administrator put it: every variable's value must be one name (no "/",
// "\", "..", control characters), double-quoted date formats become the
// current time, a relative result is taken below the configuration folder,
// and the result must lie below the configuration, archive or mail folder.
// Empty when refused (logged).
std::string ExpandActionPath(TSMTPConnection& Connection, const std::string& Text);

// Appends the expanded Text and CR LF to the file FileText names (created,
// with its folder, when missing; rewritten with Rewrite). True when written.
bool AppendToTextFile(TSMTPConnection& Connection, const std::string& FileText, const std::string& Text,
                      bool Rewrite);

// Saves every attachment of the message under the folder FolderText names
// (numbered names unless Overwrite). With Unpack, ".zip" and ".idp" files
// are unpacked there (entries reduced to their base names, within
// kMaxUnpackEntries and kMaxUnpackBytes) and deleted when that worked; an
// archive with an entry name that leaves its folder stays packed.
bool ExtractMessageAttachments(TSMTPConnection& Connection, const std::string& FolderText, bool Unpack,
                               bool Overwrite);

// Whether the message is signed or S/MIME: its Content-Type subtype is
// "signed" or holds "pkcs".
bool IsSignedOrSMIMEMessage(const std::string& FileName);
// The recipient attribute Flags of the encrypt, priority and message-flag
// actions (0: none of them).
int32_t ContentFilterRecipientFlags(bool Encrypt, int32_t Priority, int32_t MessageFlags);
// Sets attribute Id to Value for every recipient.
void SetAllRecipientsAttribute(TSMTPConnection& Connection, int32_t Id, int32_t Value);
void SetAllRecipientsAttribute(TSMTPConnection& Connection, int32_t Id, const std::string& Value);

}  // namespace gs
