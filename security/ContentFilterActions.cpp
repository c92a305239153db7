/*
 * Carries out what a content filter asks for: outside checks, SQL statements, and changes to the
 * message file, its headers, its attachments and its recipients' attributes. Text of the filter is
 * expanded with values of the current message, and those values are handled by where they end up:
 * program arguments, bound SQL parameters, header values or single names inside a path. Appends
 * and extractions get their target from ExpandActionPath before they write. Header edits run in
 * list order on the connection's current file, so a later edit works on the result of an earlier
 * one. Where std::exception is caught, the failure ends as False or as a log line.
 */
#include "security/ContentFilterActions.h"

#include <cctype>
#include <filesystem>
#include <unistd.h>
#include <memory>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/RawHeaders.h"
#include "Components/Lib/RegEx.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnitProcess.h"
#include "db/AccountRecords.h"
#include "crypto/DataUnit.h"
#include "db/DBInterface.h"
#include "mime/MailParser.h"
#include "mime/MailParserHelperUnit.h"
#include "mime/MimeUnitHeaderWords.h"
#include "platform/DateTimeCore.h"
#include "platform/ProcessSpawn.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitLog.h"
#include "security/SystemVariableUnit.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitExecutable.h"
#include "smtp/SMTPUnitFilterPlugin.h"
#include "smtp/SMTPUnitHeaderEdits.h"

namespace gs {

namespace {

// The same two bytes open and close a variable, so the searches for the closing marker start at
// open + 2; from open they would find the opening marker again.
constexpr const char* kVariableMarker = "%%";

void ExecutableLine(const std::string& text) {
  WriteLogLine(CurrentLogThreadId(), ltSMTP, kLogSystemSource, text, 1, 0);
}

// The argument vector as the log shows it; a control character cannot
// start a line of its own.
std::string ShownCommand(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
  for (char& ch : text)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
  return text;
}

// The verdict is a non-zero exit code, so a program that ends with 0 and one that could not be
// started both give false. Without a "%" the line is cut at the first "|"; with one, the "|" stays
// in the line. The method waits for the program before it reads the exit code.
bool RunFilterProgram(TSMTPConnection& c, const std::string& target) {
  std::string line = target;
  const bool variables = target.find('%') != std::string::npos;
  if (!variables) {
    const size_t bar = target.find('|');
    if (bar != std::string::npos) line = target.substr(0, bar);
  }
  // The program and its words as an executable account holds them, so the
  // engine's own builder splits and expands them.
  TUserSetting account;
  // Only the first token becomes the program; the rest stays one unsplit string, because
  // BuildExecutableArguments does the splitting and expanding.
  std::string program;
  const size_t rest = NextCmdLineToken(line, 0, program);
  account.Set(ExecFields::Application, program);
  account.Set(ExecFields::Parameters, rest < line.size() ? line.substr(rest) : std::string());
  std::vector<std::string> args;
  // An empty program name skips the builder. The message file name is added only to a target with
  // neither "%" nor "|"; it goes in as an element of its own, so spaces in it cannot split it.
  const bool clean = !program.empty() && BuildExecutableArguments(c, account, args);
  if (clean && !variables && target.find('|') == std::string::npos) args.push_back(c.FileName);
  TSpawnedProcess process;
  if (!clean || !process.Spawn(args)) {
    ExecutableLine(FormatAnsi(kExecutableFailureFormat, {ShownCommand(args)}));
    return false;
  }
  process.Wait(-1);
  ExecutableLine(FormatAnsi(kExecutableSuccessFormat, {ShownCommand(args), std::to_string(process.ExitCode())}));
  return process.ExitCode() != 0;
}

// The SQL as a template of the query builder: every "%%name%%" marker
// becomes a "%s" parameter with its expanded value (quotes written around
// the marker go, the value is bound whole), and a lone "%" of the text is
// doubled so the builder keeps it.
void BuildFilterSQL(TSMTPConnection& c, const std::string& sql, std::string& templ, std::vector<TVarRec>& params) {
  // Example: a='%%x%%' AND b LIKE 'z%' gives the template a=%s AND b LIKE 'z%%' and one parameter,
  // the value of %%x%%. The number and order of "%s" in templ must match params, so both are
  // appended in the same pass.
  size_t pos = 0;
  while (pos < sql.size()) {
    const size_t open = sql.find(kVariableMarker, pos);
    const size_t close = open == std::string::npos ? std::string::npos : sql.find(kVariableMarker, open + 2);
    const size_t literalEnd = close == std::string::npos ? sql.size() : open;
    std::string literal = sql.substr(pos, literalEnd - pos);
    // No complete marker is left: the remainder, including an opening marker without its partner,
    // is copied as literal text with each "%" doubled.
    if (close == std::string::npos) {
      templ += ReplaceFlags(literal, "%", "%%", rfReplaceAll);
      break;
    }
    const std::string token = sql.substr(open, close + 2 - open);
    size_t next = close + 2;
    // Quotes go only when one stands directly on both sides of the marker. The front one is taken
    // off the literal before that is added to templ, the back one is skipped by moving next past
    // it.
    if (!literal.empty() && literal.back() == '\'' && next < sql.size() && sql[next] == '\'') {
      literal.pop_back();
      ++next;
    }
    templ += ReplaceFlags(literal, "%", "%%", rfReplaceAll) + "%s";
    params.emplace_back(ExpandVariablesEx(c, token, true, false, false));
    pos = next;
  }
}

// The bytes are read as unsigned, so those of 128 and more, as in UTF-8 names, do not count as
// control characters; as negative signed values they would pass the "< 0x20" test.
bool HasControl(const std::string& text) {
  for (unsigned char ch : text)
    if (ch < 0x20 || ch == 0x7F) return true;
  return false;
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Logs the refused text with control characters shown as "?", as it may already hold expanded
// values.
void Refused(const char* what, const std::string& text) {
  std::string shown = text;
  for (char& ch : shown)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
  WriteLog(ltError, kLogSystemSource, what + shown, 1, 0);
}

// The header value a text becomes: 8-bit bytes go into a "utf-8" Q word.
std::string HeaderWordValue(const std::string& text) {
  // One 8-bit byte is enough to encode the whole text; pure ASCII text comes back unchanged.
  for (unsigned char ch : text)
    if (ch >= 0x80) return EncodeHeaderWord(text, "utf-8", meQuoted);
  return text;
}

// New with each "$n" replaced by group n of the match in vector (groups
// that did not take part give nothing; "$" before anything else stays).
std::string FillGroups(const std::string& value, const std::string& subject, const int32_t* vector, int32_t pairs) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '$' || i + 1 >= value.size() || !std::isdigit(static_cast<unsigned char>(value[i + 1]))) {
      out += value[i];
      continue;
    }
    // All digits that follow belong to the number, so "$12" means group 12 and not group 1
    // followed by "2". Reading stops once n reaches 1000, which keeps n from overflowing.
    size_t j = i + 1;
    int32_t n = 0;
    while (j < value.size() && std::isdigit(static_cast<unsigned char>(value[j])) && n < 1000)
      n = n * 10 + (value[j++] - '0');
    // The test against pairs comes first because it keeps the index inside vector. Example:
    // subject "abc" with vector 0,3,1,2 and 2 pairs turns "X-$1" into "X-b".
    if (n < pairs && vector[2 * n] >= 0)
      out += subject.substr(static_cast<size_t>(vector[2 * n]), static_cast<size_t>(vector[2 * n + 1] - vector[2 * n]));
    // The loop's own ++i then lands on the first character after the digits.
    i = j - 1;
  }
  return out;
}

// Whether the present value of a conditional edit matches its pattern
// (case-sensitive); Value gets its groups.
bool ConditionalEditMatches(const std::string& fileName, const THeaderEdit& edit, const std::string& pattern,
                            std::string& value) {
  // An edit whose header is missing, or whose pattern does not compile, counts as not matching and
  // is skipped by the caller.
  bool found = false;
  const std::string present =
      ReadHeaderValue(fileName, edit.Name, found, rhFirst, std::string(), std::string());
  if (!found) return false;
  TRegExHandle regex = RegExCompile(pattern.c_str(), 0);
  if (!regex) return false;
  constexpr int32_t kPairs = 10;
  // Room for the whole match and nine groups at three integers each; FillGroups reads entries 2n
  // and 2n+1 as the start and end of group n.
  int32_t vector[kPairs * 3] = {};
  const int32_t rc = RegExExecAt(regex, present.c_str(), 0, vector, kPairs * 3);
  RegExFree(regex);
  // Only a positive result goes on, and it is the pair count that limits which groups FillGroups
  // may read. The vector holds offsets into present, so it stays usable after the regex is freed.
  if (rc <= 0) return false;
  if (value.find('$') != std::string::npos) value = FillGroups(value, present, vector, rc);
  return true;
}

}  // namespace

// Each marker is expanded and tested on its own, so separators written in the text itself are kept
// while one inside a value refuses everything. Example: "in/%%x%%.txt" gives "in/a.txt" for the
// value "a" and is refused for "../a". Inserted values are not scanned again for markers. An empty
// result can also come from an empty text, so callers must look at refused.
std::string ExpandNameVariables(TSMTPConnection& Connection, const std::string& text, bool& refused) {
  TSMTPConnection& c = Connection;
  std::string out;
  size_t pos = 0;
  refused = false;
  while (pos < text.size()) {
    const size_t open = text.find(kVariableMarker, pos);
    const size_t close = open == std::string::npos ? std::string::npos : text.find(kVariableMarker, open + 2);
    if (close == std::string::npos) {
      out += text.substr(pos);
      break;
    }
    out += text.substr(pos, open - pos);
    const std::string value = ExpandVariablesEx(c, text.substr(open, close + 2 - open), true, false, false);
    if (value.find_first_of("/\\") != std::string::npos || value == ".." || value == "." || HasControl(value)) {
      refused = true;
      return std::string();
    }
    out += value;
    pos = close + 2;
  }
  return out;
}

namespace {

// A root that is not set is skipped, so it neither allows nor blocks a path.
bool BelowAllowedRoot(const std::string& path) {
  for (const std::string& root : {ConfigPath(), ArchivePath(), std::string(ServerSettings().MailPath)})
    if (!root.empty() && PathIsBelow(root, path, true)) return true;
  return false;
}

// Moves the files below from (a scratch folder of one archive) into folder
// under their base names; numbered names unless overwrite.
void MoveUnpackedFiles(const std::string& from, const std::string& folder, bool overwrite) {
  namespace fs = std::filesystem;
  // The error_code overloads report trouble without throwing; an error while stepping through the
  // tree ends the walk, and the files not yet reached stay in the scratch folder.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(from, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    // The regular-file test follows links, so links need their own test; otherwise a link to a
    // regular file would be moved too.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string base = AttachmentBaseName(it->path().filename().string());
    std::string target = folder + base;
    // Subfolders are flattened, so two entries can share a base name. The number goes before the
    // last extension: when "a.txt" is taken, "a1.txt" is tried, then "a2.txt".
    if (!overwrite) {
      const std::string ext = std::filesystem::path(base).extension().string();
      const std::string stem = base.substr(0, base.size() - ext.size());
      for (int32_t n = 1; FileExistsUtf8(target, true) && n < 10000; ++n)
        target = folder + stem + std::to_string(n) + ext;
    }
    MoveFileCached(it->path().string(), target, true, true);
  }
}

bool IsArchiveName(const std::string& name) {
  const std::string ext = LowerCaseAscii(std::filesystem::path(name).extension().string());
  return ext == ".zip" || ext == ".idp";
}

// Unpacks archive into folder through a scratch folder beside it, within
// the entry and size bounds. An archive holding an entry name that climbs
// out or is absolute is refused by the reader as a whole and stays packed;
// what it wrote before that goes with the scratch folder. True when
// unpacked.
bool UnpackAttachment(const std::string& archive, const std::string& folder, bool overwrite) {
  TAnsiStringList entries;
  // Count and sizes are checked from the listing before anything is written, so an archive over
  // the bounds leaves no files behind.
  if (!ListArchiveEntries(archive, &entries, true) || entries.GetCount() == 0) return false;
  if (static_cast<size_t>(entries.GetCount()) > kMaxUnpackEntries) return false;
  int64_t total = 0;
  for (int32_t i = 0; i < entries.GetCount(); ++i) {
    // name;data size;date;uncompressed size;flags;encrypted; the name may
    // hold ";", so the size is counted from the end.
    const std::string line = entries.Get(i);
    size_t end = line.size();
    // Steps back over the last two fields, so end is the ";" after the uncompressed size and start
    // the one before it. Example: "a;b.txt;10;d;20;0;0" yields 20, although the name holds a ";".
    for (int k = 0; k < 2 && end != std::string::npos && end > 0; ++k) end = line.rfind(';', end - 1);
    const size_t start = end == std::string::npos || end == 0 ? std::string::npos : line.rfind(';', end - 1);
    if (start == std::string::npos) return false;
    int64_t size = 0;
    try {
      size = std::stoll(line.substr(start + 1, end - start - 1));
    } catch (const std::exception&) {
      return false;
    }
    total += size;
    // The total is tested after each entry, so the loop stops at the first entry that takes the
    // sum over the bound.
    if (size < 0 || total > kMaxUnpackBytes) return false;
  }
  // The process id and the archive's file name are part of the scratch name, which keeps it apart
  // from that of another process or another archive in the same folder.
  const std::string scratch = folder + ".unpack" + std::to_string(getpid()) + "_" +
                              std::filesystem::path(archive).filename().string() + "/";
  int32_t code = 0;
  const bool ok = UnpackArchive(archive, scratch, code, true, std::string(), std::string(), std::string(), true,
                                nullptr, nullptr, nullptr, true);
  // Files reach the target folder only after the whole archive was unpacked. The scratch folder is
  // removed in both cases, and an error in removing it does not change the result.
  if (ok) MoveUnpackedFiles(scratch, folder, overwrite);
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return ok;
}

// Lets a unique_ptr hand its query back through the cache class instead of deleting it, also when
// an exception leaves the block. A null query is not passed on.
struct TQueryCloser {
  void operator()(TDBQuery* query) const { TDBQueryCache::CloseQueryWithoutCache(query); }
};

}  // namespace

// An unknown kind or a caught exception gives False, the same answer as a filter that did not
// match. For the two library kinds the verdict counts only when the call itself succeeded; they
// differ just in the calling convention flag.
bool RunExternalFilter(TSMTPConnection& Connection, TExternalFilterType Kind, const std::string& Target) {
  try {
    switch (Kind) {
      case eftStdCall:
      case eftCdecl: {
        bool verdict = false;
        return CallFilterPlugin(Connection, ConfigFilePath(Target, std::string(), false), Kind == eftCdecl, verdict) &&
               verdict;
      }
      case eftExecutable:
        return RunFilterProgram(Connection, Target);
      case eftURL:
        return ExecuteURL(Connection, Target, ltSMTP, 1);
      default:
        return false;
    }
  } catch (const std::exception&) {
    return false;
  }
}

// A session opened here has to be ended by the second DBThreadSession call, which is why errors
// are caught and there is no return in between. The query lives inside the try block, so it is
// closed before the session ends.
bool RunContentFilterSQL(TSMTPConnection& Connection, const std::string& ConnectionString, const std::string& SQL,
                         bool Query) {
  if (!DBThreadSession(true)) return false;
  bool result = false;
  try {
    std::string templ;
    std::vector<TVarRec> params;
    BuildFilterSQL(Connection, SQL, templ, params);
    TDBQueryBuilder builder;
    builder.AppendVariantArray(templ, params);
    std::unique_ptr<TDBQuery, TQueryCloser> query(
        TDBQueryCache::GetQueryWithoutCache(ServerSettings().ConfigPath, ConnectionString));
    if (query) {
      if (Query) {
        result = TDBQueryCache::GeneralProcessExistsQueryWithTemplate(builder, *query, false);
      } else {
        std::string err;
        result = builder.ProcessQuery(*query, err, false, nullptr, false, true);
      }
    }
  } catch (const std::exception&) {
    result = false;
  }
  DBThreadSession(false);
  return result;
}

// Example: "old_*" with "a.txt" gives "old_a.txt", and "*.bak" gives "a.txt.bak". A second "*"
// stays in the result.
std::string ApplyRenameMask(const std::string& Mask, const std::string& Name) {
  const size_t star = Mask.find('*');
  if (star == std::string::npos) return Mask;
  return Mask.substr(0, star) + Name + Mask.substr(star + 1);
}

bool StripOrRenameAttachments(const std::string& FileName, const std::string& Name, const std::string& NewNameMask) {
  // All changes go to this side file, and the message itself is replaced only by the final move,
  // so a failure before that leaves it as it was.
  const std::string saved = FileName + ".tmp";
  try {
    TRetained<TMailParser> mail(TMailParser::ParseFile(FileName, false));
    if (!mail) return false;
    TMimeFindAttributes named;
    named.MatchFileName = ".*";
    TMailParserAttachments list(mail.get(), std::string(), &named);
    // Runs from the last item to the first, so that if a removal shortens the list, the positions
    // still to be visited do not shift.
    for (int32_t i = list.Count() - 1; i >= 0; --i) {
      TMailParserAttachment* item = list.Item(i);
      // The top part is the message itself, never an attachment to drop.
      if (item->Part == mail.get() || (!Name.empty() && item->Name != Name)) continue;
      if (!NewNameMask.empty())
        list.RenameItem(item, ApplyRenameMask(NewNameMask, item->Name));
      else
        list.RemoveItemFromMail(item);
    }
    // Saved even when no attachment matched, so True does not mean that something was changed. The
    // parser is released before its source file is replaced.
    mail->SaveToFile(saved, false);
    mail.reset();
    if (MoveFileUtf8(saved, FileName, true)) return true;
  } catch (const std::exception& e) {
    LogException(e);
  }
  // Reached when the move failed or an exception was caught; it clears away the side file.
  DeleteFileUtf8(saved, true);
  return false;
}

// Example: "0^Subject: old||new" gives a conditional set with Name "Subject: ", Expression "old"
// and Value "new". The name ends at the first colon, and a line without a colon is all name with
// an empty value.
std::vector<THeaderEdit> ReadHeaderEdits(const std::string& Edits) {
  std::vector<THeaderEdit> edits;
  size_t pos = 0;
  while (pos < Edits.size()) {
    size_t end = Edits.find('\n', pos);
    if (end == std::string::npos) end = Edits.size();
    const std::string line = Edits.substr(pos, end - pos);
    pos = end + 1;
    // This test also guarantees a first character for line[0] and for the substr(1) below.
    if (TrimSpaces(line).empty()) continue;
    THeaderEdit edit;
    edit.Delete = line[0] == '1';
    const std::string rest = line.substr(1);
    const size_t colon = rest.find(':');
    std::string name = Trim(rest.substr(0, colon));
    edit.Value = colon == std::string::npos ? std::string() : Trim(rest.substr(colon + 1));
    if (!name.empty() && name[0] == '^') {
      edit.Conditional = true;
      name = Trim(name.substr(1));
      const size_t bars = edit.Value.find("||");
      if (bars == std::string::npos) {
        edit.Expression = edit.Value;
      } else {
        edit.Expression = edit.Value.substr(0, bars);
        edit.Value = edit.Value.substr(bars + 2);
      }
    }
    if (name.empty()) continue;
    // ApplyEditHeaders cuts exactly these two added characters off again to get the bare name.
    edit.Name = name + ": ";
    edits.push_back(std::move(edit));
  }
  return edits;
}

void ApplyEditHeaders(TSMTPConnection& Connection, const std::string& Edits, bool DeleteOld) {
  TSMTPConnection& c = Connection;
  bool deleteOld = DeleteOld;
  for (const THeaderEdit& edit : ReadHeaderEdits(Edits)) {
    // The try block is inside the loop, so an edit that throws is logged and the next one still
    // runs.
    try {
      // A name is one token; a line break or control character would start
      // a header of its own.
      const std::string bare = edit.Name.substr(0, edit.Name.size() - 2);
      if (HasControl(bare) || bare.find(' ') != std::string::npos) {
        Refused(kHeaderEditRefusedText, edit.Name);
        continue;
      }
      std::string value = ExpandVariables(c, edit.Value, true, false);
      std::string pattern = edit.Conditional ? ExpandVariables(c, edit.Expression, true, false) : std::string();
      // Tested before HeaderWordValue, so the check sees the expanded text itself and not its
      // encoded form.
      if (HasLineBreak(value) || HasLineBreak(pattern)) {
        Refused(kHeaderEditRefusedText, edit.Name + value);
        continue;
      }
      value = HeaderWordValue(value);
      pattern = HeaderWordValue(pattern);
      // This may rewrite value with text captured from the present header, which is why line
      // breaks are tested once more after it.
      if (edit.Conditional && !ConditionalEditMatches(c.FileName, edit, pattern, value)) continue;
      if (HasLineBreak(value)) continue;  // a group can carry no break, but stay sure
      const bool written =
          edit.Delete ? RemoveMessageFileHeader(c.FileName, edit.Name, deleteOld,
                                                edit.Name.find('*') != std::string::npos)
                      : ReplaceMessageFileHeader(c.FileName, edit.Name, value, deleteOld, true);
      // From the first written edit on, the connection's file is one made by this run, so later
      // edits may delete it whatever the caller passed. A skipped or failed edit leaves the
      // caller's choice in force.
      if (written) deleteOld = true;
    } catch (const std::exception& e) {
      LogException(e);
    }
  }
}

// The order matters: variables are tested as single names before dates, delimiters and the base
// folder are applied, and the root test comes last, on the canonical path. That same canonical
// path is returned, so callers open exactly what was tested. Example: "logs/a.txt" becomes
// ConfigPath() + "logs/a.txt", while a text starting with "/" gets no prefix and must already lie
// below a root.
std::string ExpandActionPath(TSMTPConnection& Connection, const std::string& Text) {
  bool refused = false;
  std::string path = ExpandNameVariables(Connection, Text, refused);
  if (refused || HasControl(path)) {
    Refused(kActionPathRefusedText, Text);
    return std::string();
  }
  path = ReplaceDateTags(path, NowLocal(), '"');
  path = NormalizePathDelimiters(path);
  if (!path.empty() && path[0] != '/') path = ConfigPath() + path;
  std::string canonical;
  // Control characters are tested again because the date step may have added text. An empty path
  // gets no base folder and is refused here.
  if (path.empty() || HasControl(path) || !CanonicalPath(path, canonical) || !BelowAllowedRoot(canonical)) {
    Refused(kActionPathRefusedText, path.empty() ? Text : path);
    return std::string();
  }
  return canonical;
}

bool AppendToTextFile(TSMTPConnection& Connection, const std::string& FileText, const std::string& Text,
                      bool Rewrite) {
  if (FileText.empty()) return false;
  try {
    const std::string file = ExpandActionPath(Connection, FileText);
    if (file.empty()) return false;
    // Appending is asked for only when the file already exists; a missing file is written as a new
    // one. The text may hold any expanded value, as the one-name rule applies only to the path.
    const bool append = !Rewrite && FileExistsUtf8(file, true);
    return SaveStringToFileCached(ExpandVariables(Connection, Text, true, false) + "\r\n", file, false, append,
                                  true, false);
  } catch (const std::exception& e) {
    LogException(e);
    return false;
  }
}

bool ExtractMessageAttachments(TSMTPConnection& Connection, const std::string& FolderText, bool Unpack,
                               bool Overwrite) {
  try {
    std::string folder = ExpandActionPath(Connection, FolderText);
    if (folder.empty()) return false;
    // The helpers add file names directly to folder, so it must end with "/".
    if (folder.back() != '/') folder += '/';
    TRetained<TMailParser> mail(TMailParser::ParseFile(Connection.FileName, false));
    if (!mail) return false;
    TMimeFindAttributes named;
    named.MatchFileName = ".*";
    TMailParserAttachments list(mail.get(), folder, &named);
    // Created only after the message was parsed, so an unreadable message leaves no empty folder.
    if (!EnsureDirectory(folder, true)) return false;
    std::vector<std::string> saved;
    for (int32_t i = 0; i < list.Count(); ++i) {
      TMailParserAttachment* item = list.Item(i);
      if (item->Part == mail.get()) continue;
      if (list.ExtractItem(item, folder, Overwrite, true, false, i)) saved.push_back(item->FileName);
    }
    // Unpacking starts after all attachments are saved and goes through that list only, so an
    // archive found inside an archive stays packed. The packed file is deleted only after its
    // unpacking succeeded.
    if (Unpack)
      for (const std::string& file : saved)
        if (IsArchiveName(file) && UnpackAttachment(file, folder, Overwrite)) DeleteFileCached(file, true, true);
    // True means that the run finished, also for a message without attachments or when a single
    // one could not be extracted.
    return true;
  } catch (const std::exception& e) {
    LogException(e);
    return false;
  }
}

bool IsSignedOrSMIMEMessage(const std::string& FileName) {
  const std::string type =
      LowerCaseAscii(GetHeaderValue(FileName, "Content-Type: ", rhFirst, std::string(), std::string()));
  // Parameters are cut off first, so a "pkcs" in one of them does not count. Example:
  // "multipart/signed; micalg=x" leaves "signed", and "application/pkcs7-mime" matches through
  // "pkcs". A type without "/" has an empty subtype and gives false.
  const std::string full = Trim(type.substr(0, type.find(';')));
  const size_t slash = full.find('/');
  const std::string subtype = slash == std::string::npos ? std::string() : full.substr(slash + 1);
  return subtype == "signed" || subtype.find("pkcs") != std::string::npos;
}

int32_t ContentFilterRecipientFlags(bool Encrypt, int32_t Priority, int32_t MessageFlags) {
  // Bit 0 is encryption, bit 1 marks a priority whose value starts at bit 2, and bit 5 marks
  // message flags that start at bit 6. Example: encryption with priority 3 gives 1 + 2 + 12 = 15,
  // and message flags 2 alone give 32 + 128 = 160.
  int32_t flags = 0;
  if (Encrypt) flags |= 1;
  if (Priority > 0) flags |= 2 | (Priority * 4);
  if (MessageFlags > 0) flags |= 0x20 | (MessageFlags << 6);
  return flags;
}

void SetAllRecipientsAttribute(TSMTPConnection& Connection, int32_t Id, int32_t Value) {
  // Covers the recipients the connection has at this moment; with none, nothing is set.
  for (int32_t i = 0; i < Connection.Recipients; ++i) SetRecipientAttribute(Connection, i, Id, Value);
}

void SetAllRecipientsAttribute(TSMTPConnection& Connection, int32_t Id, const std::string& Value) {
  for (int32_t i = 0; i < Connection.Recipients; ++i) SetRecipientAttribute(Connection, i, Id, Value);
}

}  // namespace gs
