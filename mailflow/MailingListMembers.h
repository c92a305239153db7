// Unit MailingListMembers: who a mailing list's members are for one
// distribution (the list file snapshot with its groups, the database
// export, or the server's accounts), duplicates merged by nesting level,
// the personal fields that tailor a message per member, and the removal
// files of addresses whose deliveries failed for good. The member-line
// grammar itself is the SMTP engine's (smtp/SMTPUnitListMembers.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "db/StructureUnit.h"

namespace gs {

struct TSMTPConnection;

inline constexpr const char* kRemovalFileExtension = ".rem";
inline constexpr const char* kDeadAddressesName = "deadaddresses";
inline constexpr const char* kFieldOpen = "{{";
inline constexpr const char* kFieldClose = "}}";
// Field names longer than this are cut; database columns are asked for
// by names of at most kDatabaseFieldNameMax bytes.
inline constexpr size_t kFieldNameMax = 255;
inline constexpr size_t kDatabaseFieldNameMax = 31;
inline constexpr const char* kRemoveListLockTag = "MailingListUnit_238";
inline constexpr const char* kPendingRemovalsLockTag = "MailingListUnit_317";
inline constexpr int kListFilesThreadLock = 2;

// The bare addresses of a ";" list, empty items skipped.
std::vector<std::string> BareListItems(const std::string& List);

// The removal file's base name of a list: the dead-address path for a
// database list, the list file otherwise ("" for the account kinds).
std::string ListRemovalBaseName(const TUserSetting& List, const std::string& Domain);

// Appends the bare form of every ";" item of Addresses (the record's
// recipients when empty) to the record's removal file, one a line, under
// thread lock 2. True when the file was written.
bool AddToRemoveList(TSMTPConnection& Connection, const std::string& Addresses);

// Removes the addresses of BaseName + ".rem" from the list file BaseName,
// or with Database from the database of the source text Source ("a,b,c,Q;d,e,f").
// The removal file goes only once its removals were applied: a database
// that is not ready, a statement that fails or a list that cannot be
// rewritten leave it (with the addresses still pending) for a later run.
// Addresses are compared whole, case ignored, never as patterns.
void ApplyPendingRemovals(const std::string& BaseName, bool Database, const std::string& Source);

// The field names between "{{" and "}}" of the message file, trimmed, in
// order of first appearance, each once. False when there are none.
bool ScanMessageFields(const std::string& FileName, std::vector<std::string>& Fields);

// One field of a member: a name holding "%%" is expanded for the send
// record (never with file or program access); otherwise the value of
// "&name=" in MemberFields ("&" field text "&"), percent-decoded, case of
// the name ignored; "" when missing.
std::string MemberFieldValue(TSMTPConnection& Send, const std::string& MemberFields, const std::string& Name);

// A message cut once at its "{{name}}" markers, written again for every
// member with that member's values. A value never brings in markers of its
// own: it is not read again for further fields.
class TPersonalizer {
public:
  // False when the file cannot be read.
  bool Load(const std::string& FileName, const std::vector<std::string>& Fields);
  // The text for one member.
  std::string Render(TSMTPConnection& Send, const std::string& MemberFields) const;
  // Writes it to a new temporary ".tmp" file and gives its name ("" on
  // failure).
  std::string PersonalizeMessage(TSMTPConnection& Send, const std::string& MemberFields) const;

private:
  struct TSegment {
    std::string Text;    // constant text, or
    int32_t Field = -1;  // the index of a field
  };
  std::vector<std::string> FFields;
  std::vector<TSegment> FSegments;
};

// Merges lines of one member (the bare address of the first field, case
// ignored): the shallower nesting level (the line's TMemberInfo, 0 without
// one) gives the rights, the longer address text is kept. A merged line
// keeps only its address and rights. First-appearance order; the objects
// are freed.
void MergeListMembers(TAnsiStringList& Members);

// What a distribution reads its members from.
struct TMemberSource {
  TAllList Kind = alListFile;
  std::string Source;  // the list file snapshot, or the database source text
  std::string Domain;  // the list's domain (for the account kinds)
  bool Group = false;  // the list account is a group: member lines cut to the member
};

// Loads and merges the members. Personalize: in, whether the list
// personalises; out, whether any field was found (Fields gets them). The
// list file snapshot and the database export are deleted after reading.
void LoadDistributionMembers(const TMemberSource& Source, const std::string& MessageFile, bool& Personalize,
                             std::vector<std::string>& Fields, TAnsiStringList& Members);

}  // namespace gs
