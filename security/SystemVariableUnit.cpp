/*
 * Fills "%%" markers in texts with values from an SMTP connection, its message file and the
 * server's settings, and handles the "$$set" directives of message bodies. A text is parsed into
 * pieces once, its functions are run in table order, and the results are joined in text order.
 * Directives are read out of a body to set headers of composed mail, and are cut from expanded
 * text. A whole message file is parsed, expanded header by header and part by part, and swapped in
 * only on success. At start-up two adapters offer this to the welcome messages and the mail flow.
 */
#include "security/SystemVariableUnit.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <typeinfo>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/RawHeaders.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/UtilsUnitProcess.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/WelcomeMessages.h"
#include "crypto/MD5.h"
#include "mailflow/MailFlowContentSecurity.h"
#include "mime/MailParser.h"
#include "mime/MimeUnit.h"
#include "platform/DateTimeCore.h"
#include "platform/RandomSource.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitNames.h"
#include "security/AVPluginUnit.h"
#include "security/AntiSpamUnit.h"
#include "security/ContentSecuritySettings.h"
#include "security/VcardBufferUnit.h"
#include "smtp/SMTPUnit.h"

namespace gs {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

// Only the text is folded, so the prefix must be given in lower case. An offset past the end
// leaves a remaining length of 0 and fails before any byte is read.
bool StartsWithNoCase(std::string_view text, size_t at, std::string_view lowerPrefix) {
  if (text.size() - std::min(at, text.size()) < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

// The needle must already be in lower case. An empty one would match at every offset, so it counts
// as not found.
size_t FindNoCase(std::string_view text, std::string_view lowerNeedle, size_t from = 0) {
  if (lowerNeedle.empty()) return std::string_view::npos;
  for (size_t i = from; i + lowerNeedle.size() <= text.size(); ++i)
    if (StartsWithNoCase(text, i, lowerNeedle)) return i;
  return std::string_view::npos;
}

// The search goes on behind each match in the source and never looks at the output, so replacing
// "a" by "aa" ends. An empty old text would match without moving on and is refused first.
std::string ReplaceAllText(const std::string& s, const std::string& oldText, const std::string& newText,
                           bool caseSensitive) {
  if (oldText.empty()) return s;
  std::string out;
  const std::string lowerOld = Lower(oldText);
  size_t pos = 0;
  for (;;) {
    const size_t at = caseSensitive ? s.find(oldText, pos) : FindNoCase(s, lowerOld, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos).append(newText);
    pos = at + oldText.size();
  }
  return out.append(s, pos, std::string::npos);
}

// A decimal number as the texts give them: optional sign, digits up to the
// first other byte; none gives 0.
int32_t TextToInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  int64_t value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    value = value * 10 + (s[i] - '0');
    // The cap after each digit keeps the next multiplication by ten far inside 64 bits. The result
    // is then reinterpreted as 32 bits: "4294967295" comes back as -1, which a caller can cast to
    // unsigned again.
    if (value > 0xFFFFFFFFLL) value = 0xFFFFFFFFLL;
  }
  return static_cast<int32_t>(static_cast<uint32_t>(negative ? -value : value));
}

// Fields of a parameter: runs of blanks count as one, fields are trimmed.
std::vector<std::string> Fields(const std::string& s, char separator = ' ') {
  std::vector<std::string> out;
  size_t pos = 0;
  // The "equal" lets a separator at the very end give one more, empty field: "a;b;" split at ";"
  // is "a", "b" and "". With a blank as separator empty fields are dropped instead.
  while (pos <= s.size()) {
    size_t end = s.find(separator, pos);
    if (end == std::string::npos) end = s.size();
    std::string field = Trim(std::string_view(s).substr(pos, end - pos));
    if (!field.empty() || separator != ' ') out.push_back(std::move(field));
    pos = end + 1;
  }
  return out;
}

std::string TwoDecimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

// The domain of a bare address, lower case, cut after its last "@".
std::string DomainOf(const std::string& address) {
  const size_t at = address.rfind('@');
  return at == std::string::npos ? std::string() : Lower(address.substr(at + 1));
}

std::string AliasOf(const std::string& address) { return address.substr(0, address.find('@')); }

// The display name: the trimmed text before the first "<" (none after the
// first byte: empty), one surrounding double quote removed each side.
std::string DisplayNameOf(const std::string& value) {
  // Searching from the second byte means a value that starts with the bracket has no display name.
  const size_t lt = value.find('<', 1);
  if (value.empty() || lt == std::string::npos) return std::string();
  std::string name = Trim(std::string_view(value).substr(0, lt));
  if (!name.empty() && name.front() == '"') name.erase(0, 1);
  if (!name.empty() && name.back() == '"') name.pop_back();
  return name;
}

// ---- the tables -------------------------------------------------------------------------------

enum TPlainVariable : uint8_t {
  // The position is also a priority: ReExpand lets a value bring in only variables that stand
  // later here, so moving an entry changes which values nest. kPlainNames must keep the same
  // order, because an index found there is cast back to this type.
  pvFrom, pvTo, pvSubject, pvMessageId, pvFromEmail, pvToEmail, pvFromAlias, pvToAlias, pvFromDomain, pvToDomain,
  pvFromName, pvToName, pvSender, pvSenderEmail, pvSenderAlias, pvSenderDomain, pvRecipient, pvRecipientEmail,
  pvRecipientAlias, pvRecipientDomain, pvCurrentRecipient, pvBccRecipient, pvExtension, pvExtensionNoSep,
  pvInstallPath, pvAuthEmail, pvAuthUsername, pvLocalUserName, pvSecureConnection, pvIP, pvLocalIP, pvPort,
  pvLocalPort, pvMessageFile, pvTemp, pvSize, pvVirusName, pvVirusDBDate, pvSpamProbability, pvSpamPercentage,
  pvSpamHits, pvSpamScore, pvSpamReason, pvDate, pvTime, pvUniqueID, pvHeader, pvBody, pvBodyHTML,
  pvAttachmentNames, pvCount
};

// In the order in which they are handled.
constexpr const char* kPlainNames[pvCount] = {
    "from", "to", "subject", "message-id", "from_email", "to_email", "from_alias", "to_alias", "from_domain",
    "to_domain", "from_name", "to_name", "sender", "sender_email", "sender_alias", "sender_domain", "recipient",
    "recipient_email", "recipient_alias", "recipient_domain", "current_recipient", "bcc_recipient", "extension",
    "extensionnosep", "installpath", "auth_email", "auth_username", "localuser_name", "secure_connection", "ip",
    "local_ip", "port", "local_port", "messagefile", "temp", "size", "virusname", "virusdbdate", "spamprobability",
    "spampercentage", "spamhits", "spamscore", "spamreason", "date", "time", "uniqueid", "header", "body",
    "body_html", "attachmentnames"};

// This order decides both which name is tried first at a marker and when a function runs. With
// fnExec last, the includes of a text are read before its programs are started. kFunctionNames is
// indexed by these values and must follow the same order.
enum TFunction : uint8_t {
  fnForwardRecipients, fnForwardLocalRecipients, fnForwardDomainRecipients, fnRFC822Date, fnBodyHTML, fnBody,
  fnHeader, fnDelete, fnCopy, fnFormatDateTime, fnStrReplace, fnCharEscape, fnVCard, fnInclude, fnIncludeBase64,
  fnExec, fnCount
};

// Spelled as written after "%%", with the blank that ends the name where
// the function has one.
constexpr const char* kFunctionNames[fnCount] = {
    "forward_recipients ", "forward_local_recipients ", "forward_domain_recipients ", "rfc822_date", "body_html ",
    "body ", "header ", "delete ", "copy ", "formatdatetime ", "strreplace ", "charescape ", "vcard ", "include ",
    "include_base64 ", "exec"};

// The functions that read files or run programs. With outside access off their markers are not
// recognised and stay in the text as written; the install path variable is held back the same way
// in ParseText.
bool IsExternal(TFunction f) { return f == fnInclude || f == fnIncludeBase64 || f == fnExec; }

int32_t PlainIndex(std::string_view lowerName) {
  for (int32_t i = 0; i < pvCount; ++i)
    if (lowerName == kPlainNames[i]) return i;
  return -1;
}

// ---- the parsed text ------------------------------------------------------------------------

// One piece of the caller's text: literal bytes, a plain variable (the
// marker as written kept, for a value that leaves it), or a function with
// its parameter pieces.
struct TPiece {
  enum TKind : uint8_t { pkText, pkVariable, pkFunction } Kind = pkText;
  std::string Text;      // pkText: the bytes; else the marker as written
  int32_t Index = 0;     // the variable or function
  std::vector<TPiece> Parameter;  // pkFunction: literal and variable pieces
};

// Joins text to a preceding text piece, so a run of literal bytes stays one piece even when it was
// found in several steps.
void AddText(std::vector<TPiece>& pieces, std::string_view text) {
  if (text.empty()) return;
  if (pieces.empty() || pieces.back().Kind != TPiece::pkText) pieces.push_back(TPiece{});
  pieces.back().Text.append(text);
}

// The plain variable marker "%%name%%" at at, or -1; end receives the
// offset after it.
int32_t PlainMarkerAt(const std::string& text, size_t at, size_t& end) {
  // Names are short: the closing mark is looked for only that far.
  constexpr size_t kLongestName = 32;
  // Room for the two marks of two bytes each and a name of up to 32. Without this bound each stray
  // mark in a long text would be searched to the end.
  const size_t limit = std::min(text.size(), at + 4 + kLongestName);
  const size_t close = std::string_view(text).substr(0, limit).find("%%", at + 2);
  if (close == std::string::npos) return -1;
  // For "%%to%%" at 0 the closing mark is at 4, the name is the two bytes from 2, and end becomes
  // 6. An unknown name gives -1 and leaves end alone.
  const int32_t index = PlainIndex(Lower(std::string_view(text).substr(at + 2, close - at - 2)));
  if (index >= 0) end = close + 2;
  return index;
}

// Splits the caller's text into pieces in one pass.
std::vector<TPiece> ParseText(const std::string& text, bool noExternal) {
  std::vector<TPiece> pieces;
  bool dead[fnCount] = {};
  // Start of the bytes not yet put into a piece, while at runs ahead to the next percent sign.
  // Text is added only when a piece boundary is reached, so a mark that turns out to be nothing
  // falls back into the literal text.
  size_t literal = 0;
  size_t at = text.find('%');
  while (at != std::string::npos && at + 1 < text.size()) {
    if (text[at + 1] != '%') {
      at = text.find('%', at + 1);
      continue;
    }
    AddText(pieces, std::string_view(text).substr(literal, at - literal));
    literal = at;
    // A backslash behind the mark makes it literal and is dropped itself: "%%\to%%" comes out as
    // "%%to%%". The search resumes behind it, so the name that follows is not taken for a marker.
    if (at + 2 < text.size() && text[at + 2] == '\\') {
      AddText(pieces, "%%");
      literal = at + 3;
      at = text.find('%', literal);
      continue;
    }
    size_t end = 0;
    const int32_t plain = PlainMarkerAt(text, at, end);
    // Plain variables are tried before functions: "%%body%%" is the variable, while "%%body 100%%"
    // matches no plain name and goes on to the function table.
    if (plain >= 0 && !(noExternal && plain == pvInstallPath)) {
      TPiece piece;
      piece.Kind = TPiece::pkVariable;
      piece.Index = plain;
      piece.Text = text.substr(at, end - at);
      pieces.push_back(std::move(piece));
      literal = end;
      at = text.find('%', literal);
      continue;
    }
    bool taken = false;
    for (int32_t f = 0; f < fnCount && !taken; ++f) {
      if (dead[f] || (noExternal && IsExternal(static_cast<TFunction>(f))) ||
          !StartsWithNoCase(text, at + 2, kFunctionNames[f]))
        continue;
      TPiece piece;
      piece.Kind = TPiece::pkFunction;
      piece.Index = f;
      size_t pos = at + 2 + std::char_traits<char>::length(kFunctionNames[f]);
      bool closed = false;
      while (!closed) {
        const size_t percent = text.find('%', pos);
        if (percent == std::string::npos) break;
        AddText(piece.Parameter, std::string_view(text).substr(pos, percent - pos));
        size_t varEnd = 0;
        // A complete plain marker inside a parameter becomes a piece of its own and does not close
        // the function. "%%include /a/%%ip%%.txt%%" yields the parameter pieces "/a/", the
        // variable ip and ".txt".
        const int32_t inner = text.compare(percent, 2, "%%") == 0 ? PlainMarkerAt(text, percent, varEnd) : -1;
        if (inner >= 0 && !(noExternal && inner == pvInstallPath)) {
          TPiece variable;
          variable.Kind = TPiece::pkVariable;
          variable.Index = inner;
          variable.Text = text.substr(percent, varEnd - percent);
          piece.Parameter.push_back(std::move(variable));
          pos = varEnd;
          continue;
        }
        // Any percent sign that opens no plain variable ends the parameter, and the byte behind it
        // is taken along unread, so a lone percent sign cannot stand inside a parameter. The
        // minimum covers a text that ends on that sign.
        pos = std::min(percent + 2, text.size());
        closed = true;
      }
      if (!closed) {
        // Without its closing mark the function is left as written, and so
        // is every later occurrence of it.
        dead[f] = true;
        break;
      }
      piece.Text = text.substr(at, pos - at);
      pieces.push_back(std::move(piece));
      literal = pos;
      taken = true;
    }
    // After a failed match the search moves on by one byte only. In "%%%to%%" the mark at 0 fits
    // nothing, but the one at 1 does, so the result is a percent sign followed by the value.
    at = text.find('%', taken ? literal : at + 1);
  }
  AddText(pieces, std::string_view(text).substr(std::min(literal, text.size())));
  return pieces;
}

// ---- the expansion of one text ----------------------------------------------------------

class TExpander {
public:
  TExpander(TSMTPConnection& connection, bool noExternal, bool urlEncode)
      : C(connection), NoExternal(noExternal), UrlEncode(urlEncode) {}

  std::string Expand(const std::string& text);

private:
  std::optional<std::string> Plain(int32_t index);
  std::optional<std::string> ComputePlain(int32_t index);
  // The value of a variable as inserted: later variables of the caller's
  // text replaced inside it, then encoded when asked.
  std::string Inserted(int32_t index, const std::string& marker);
  std::string ReExpand(const std::string& value, int32_t after);
  std::string ParameterText(const std::vector<TPiece>& parameter);
  std::string Function(const TPiece& piece);
  std::string Exec(const std::vector<TPiece>& parameter);
  std::string VariableOf(const std::string& name);

  std::string Header(const char* name);
  std::string DecodedHeader(const char* name) { return DecodeHeaderText(Header(name)); }
  std::string BodyText(bool htmlOnly, int32_t limit);
  std::string ForwardRecipients(const std::string& parameter, TFunction kind);
  std::string RecipientAddress(int32_t item);

  TSMTPConnection& C;
  bool NoExternal;
  bool UrlEncode;
  // Kept apart from the block, which is also empty after a failed read; without the flag the file
  // would be opened again for each header asked for.
  bool HeaderRead = false;
  std::string HeaderBlock;
  // The variables named in the caller's text, in function parameters too. ReExpand replaces only
  // these inside a value, so text from a message cannot bring in a variable the caller did not
  // name.
  bool InText[pvCount] = {};
  // Separate from Values because an empty optional is a result too: it says that the marker stays
  // as written.
  bool Computed[pvCount] = {};
  std::optional<std::string> Values[pvCount];
};

std::string TExpander::Expand(const std::string& text) {
  const std::vector<TPiece> pieces = ParseText(text, NoExternal);
  for (const TPiece& p : pieces) {
    // This must be complete before any value is made, since functions and insertions below already
    // consult it.
    if (p.Kind == TPiece::pkVariable) InText[p.Index] = true;
    for (const TPiece& q : p.Parameter)
      if (q.Kind == TPiece::pkVariable) InText[q.Index] = true;
  }
  // Functions run in the order of their table (a program may make the file
  // that an include then reads, as before), each after every variable.
  std::vector<std::string> functionValues(pieces.size());
  for (int32_t f = 0; f < fnCount; ++f)
    for (size_t i = 0; i < pieces.size(); ++i)
      if (pieces[i].Kind == TPiece::pkFunction && pieces[i].Index == f) functionValues[i] = Function(pieces[i]);
  // The function results were stored by piece number, so the text order is restored here whatever
  // order they ran in. They are appended as they are and not searched for markers again.
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (size_t i = 0; i < pieces.size(); ++i) {
    const TPiece& p = pieces[i];
    if (p.Kind == TPiece::pkText)
      out += p.Text;
    else if (p.Kind == TPiece::pkVariable)
      out += Inserted(p.Index, p.Text);
    else
      out += functionValues[i];
  }
  return out;
}

// Each variable is computed at most once per text, when first needed. Repeated markers therefore
// agree: two "%%uniqueid%%" or "%%time%%" in one text show the same value, and the message is not
// parsed twice for its attachment names.
std::optional<std::string> TExpander::Plain(int32_t index) {
  if (!Computed[index]) {
    Computed[index] = true;
    Values[index] = ComputePlain(index);
  }
  return Values[index];
}

std::string TExpander::Inserted(int32_t index, const std::string& marker) {
  const std::optional<std::string> value = Plain(index);
  // No value, as opposed to an empty one, leaves the marker standing in the output.
  if (!value) return marker;
  // An encoded value is treated as plain data and its markers are not expanded; encoding first
  // would hide them and encoding last would mix the two.
  return UrlEncode ? VariableUrlEncode(*value) : ReExpand(*value, index);
}

// Replaces markers inside a value. Each level accepts only a higher index than the one above it,
// so the recursion cannot circle and its depth is bounded by the table. A subject (index 2)
// holding "%%from%%" (0) keeps it, while "%%sender%%" (12) is replaced if the caller's text names
// sender.
std::string TExpander::ReExpand(const std::string& value, int32_t after) {
  if (value.find("%%") == std::string::npos) return value;
  std::string out;
  size_t pos = 0;
  for (size_t at = value.find("%%"); at != std::string::npos; at = value.find("%%", at + 1)) {
    if (at < pos) continue;
    size_t end = 0;
    const int32_t index = PlainMarkerAt(value, at, end);
    // An unknown name is -1 and fails the first test as well, since after is never negative here.
    // The skipped marker is copied later with the text around it.
    if (index <= after || !InText[index]) continue;
    const std::optional<std::string> inner = Plain(index);
    if (!inner) continue;
    out.append(value, pos, at - pos).append(ReExpand(*inner, index));
    pos = end;
    // The loop adds one, so the next search starts exactly behind the replaced marker.
    at = end - 1;
  }
  return out.append(value, pos, std::string::npos);
}

std::string TExpander::ParameterText(const std::vector<TPiece>& parameter) {
  std::string out;
  for (const TPiece& p : parameter) out += p.Kind == TPiece::pkText ? p.Text : Inserted(p.Index, p.Text);
  return out;
}

std::string TExpander::Header(const char* name) {
  if (C.FileName.empty()) return std::string();
  // The header block is read once per text, however many headers it asks for.
  if (!HeaderRead) {
    HeaderRead = true;
    // A read that fails is remembered as an empty block, and the headers of this text are then
    // empty.
    if (!ReadFileHeaderBlock(C.FileName, HeaderBlock)) HeaderBlock.clear();
  }
  if (HeaderBlock.empty()) return std::string();
  return GetHeaderValue(std::string(), name, rhFirst, std::string(), HeaderBlock);
}

std::string TExpander::BodyText(bool htmlOnly, int32_t limit) {
  std::string body;
  int32_t lines = 0;
  if (C.FileName.empty()) return body;
  try {
    GetMessageBodyText(C.FileName, body, limit, lines, htmlOnly ? "text/html" : "text/html;text/plain", nullptr,
                       false, false, false, nullptr, true, false, nullptr, nullptr, false);
  } catch (...) {
    // A body that was only partly collected when an error came is dropped, not shown.
    body.clear();
  }
  // The bound is enforced here once more, in bytes. A negative limit is left to GetMessageBodyText
  // and cuts nothing at this point.
  if (limit >= 0 && body.size() > static_cast<size_t>(limit)) body.resize(static_cast<size_t>(limit));
  return body;
}

std::string TExpander::RecipientAddress(int32_t item) {
  return ExtractAddress(GetListItem(C.Recipient, item), true);
}

// Many cases build on others through Plain, so the shared header or address is worked out once.
// The cases dereferenced that way (from, to and recipient_email) must return a value; only
// virusdbdate and attachmentnames may return none.
std::optional<std::string> TExpander::ComputePlain(int32_t index) {
  switch (static_cast<TPlainVariable>(index)) {
    case pvFrom: return DecodedHeader("From: ");
    case pvTo: return DecodedHeader("To: ");
    case pvSubject: return DecodedHeader("Subject: ");
    case pvMessageId: return DecodeHeaderText(Header("Message-Id: "), dhRaw);
    case pvFromEmail: return ExtractAddress(*Plain(pvFrom), true);
    case pvToEmail: return JoinAddressList(ExtractAddress(*Plain(pvTo), true), "; ");
    case pvFromAlias: return AliasOf(ExtractAddress(*Plain(pvFrom), true));
    case pvToAlias: return AliasOf(ExtractAddress(*Plain(pvTo), true));
    case pvFromDomain: return DomainOf(ExtractAddress(*Plain(pvFrom), true));
    case pvToDomain: return Lower(GetAddressDomain(ExtractAddress(*Plain(pvTo), true)));
    case pvFromName: return DisplayNameOf(*Plain(pvFrom));
    case pvToName: return DisplayNameOf(*Plain(pvTo));
    case pvSender: return C.From;
    case pvSenderEmail: return ExtractAddress(C.From, true);
    case pvSenderAlias: return AliasOf(ExtractAddress(C.From, true));
    case pvSenderDomain: return DomainOf(ExtractAddress(C.From, true));
    case pvRecipient: return C.Recipient;
    // The recipients are one list separated by ";", and only the first entry counts here. Without
    // a separator the whole string is used.
    case pvRecipientEmail: return ExtractAddress(C.Recipient.substr(0, C.Recipient.find(';')), true);
    case pvRecipientAlias: return AliasOf(*Plain(pvRecipientEmail));
    case pvRecipientDomain: {
      std::string domain = GetAddressDomain(*Plain(pvRecipientEmail));
      // A recipient without a domain is taken to belong to the server's first domain.
      if (domain.empty()) domain = DomainByIndex(0);
      const size_t at = domain.rfind('@');
      return Lower(at == std::string::npos ? domain : domain.substr(at + 1));
    }
    case pvCurrentRecipient: return RecipientAddress(C.CurrentRecipient);
    case pvBccRecipient: {
      // Collects the mailboxes of To and Cc in lower case; the envelope recipients missing from it
      // are the blind copies. The list is declared outside the try block, so mailboxes added
      // before a parse error still count as shown.
      std::vector<std::string> shown;
      for (const char* name : {"To: ", "Cc: "}) {
        TAnsiStringList mailboxes;
        try {
          ParseAddressList(DecodeHeaderText(Header(name)), &mailboxes, nullptr, false, true, true, false, false);
        } catch (...) {
        }
        for (int32_t i = 0; i < mailboxes.GetCount(); ++i) shown.push_back(Lower(mailboxes.Get(i)));
      }
      // The original list is preferred; the current one serves when none was recorded.
      const std::string& list = C.OriginalRecipient.empty() ? C.Recipient : C.OriginalRecipient;
      std::string out;
      for (int32_t i = 0;; ++i) {
        const std::string item = GetListItem(list, i);
        if (item.empty()) {
          // An empty item ends the list only when i has reached the number of separators. In
          // "a;;b", with two of them, the gap at 1 is passed over and the item at 2 is still
          // looked at.
          if (i >= static_cast<int32_t>(std::count(list.begin(), list.end(), ';'))) break;
          continue;
        }
        const std::string bracketed = ExtractAddress(item, false);
        if (std::find(shown.begin(), shown.end(), Lower(bracketed)) == shown.end()) out += bracketed + ";";
      }
      return out;
    }
    case pvExtension:
    case pvExtensionNoSep: {
      std::string local = AliasOf(RecipientAddress(C.CurrentRecipient)), detail;
      const char separator = MailboxSettings().AddressDetailSeparator;
      // A zero separator means that no address detail is in use. With "+" as separator, "joe+news"
      // gives "+news" for extension and "news" for extensionnosep.
      if (separator == '\0' || !SplitAddressDetail(local, &detail)) return std::string();
      return index == pvExtension ? std::string(1, separator) + detail : detail;
    }
    case pvInstallPath: return InstallPath();
    // The login values stay empty unless the session is authenticated, even when a local user is
    // known.
    case pvAuthEmail: return C.Auth ? ExtractAddress(C.LocalUserEmail, true) : std::string();
    case pvAuthUsername: return C.Auth ? C.LocalUser.Get(UserFields::MailBox) : std::string();
    case pvLocalUserName:
      return C.LocalUserEmail.empty() ? std::string() : CutAtSemicolon(C.LocalUser.Get(TUserSetting::Name));
    case pvSecureConnection: return std::string(C.SSL ? "1" : "0");
    case pvIP: return GetRemoteIP(C);
    case pvLocalIP: return GetLocalIP(C);
    case pvPort: return GetRemotePort(C);
    case pvLocalPort: return GetLocalPort(C);
    case pvMessageFile: return C.FileName;
    case pvTemp: return C.Temp;
    // Bytes to kilobytes: 1536 gives "1.50".
    case pvSize: return TwoDecimals(C.Size / 1024.0);
    case pvVirusName: return C.VirusName;
    case pvVirusDBDate: {
      TAVDBInfo info;
      // Without a date from the engines the marker stays in the text.
      if (!AVGetDBInfo(info, true) || info.Date.empty()) return std::nullopt;
      return info.Date;
    }
    case pvSpamProbability: return TwoDecimals(C.BayesianProb / 10000.0);
    // The same number as spamprobability on another scale: 9700 gives "0.97" there and "97.00"
    // here.
    case pvSpamPercentage: return TwoDecimals(C.BayesianProb / 100.0);
    case pvSpamHits:
    case pvSpamScore: return TwoDecimals(ClampSpamScore(C.SpamHits) / 100.0);
    case pvSpamReason: {
      std::string text;
      SpamReasonText(text, GetSpamReason(C), C, GetSpamBypass(C), -1);
      return text;
    }
    case pvDate: return FormatDateTimeAnsi(FormatSettings().ShortDateFormat, NowLocal());
    case pvTime: return FormatDateTimeAnsi(FormatSettings().LongTimeFormat, NowLocal());
    case pvUniqueID: {
      const time_t now = time(nullptr);
      struct tm local {};
      localtime_r(&now, &local);
      char stamp[64];
      // The random number keeps two texts made within the same second apart. The date takes 19
      // characters and the number at most 10, which fits the buffer.
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d%u", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, RandomValue<uint32_t>());
      return Lower(MD5String(stamp, true));
    }
    case pvHeader: {
      std::string block;
      if (C.FileName.empty() || !ReadFileHeaderBlock(C.FileName, block)) return std::string();
      std::string out;
      size_t pos = 0;
      // Writes the block out again with CRLF after each line, whichever line end the file uses,
      // and stops at the first empty line, so neither the blank line nor the body is included.
      while (pos < block.size()) {
        size_t end = block.find('\n', pos);
        if (end == std::string::npos) end = block.size();
        std::string line = block.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        out += line + "\r\n";
        pos = end + 1;
      }
      return out;
    }
    case pvBody: return BodyText(false, kBodyVariableLimit);
    case pvBodyHTML: return BodyText(true, kBodyVariableLimit);
    case pvAttachmentNames: {
      std::unique_ptr<TMailParser> mail;
      try {
        mail.reset(TMailParser::ParseFile(C.FileName, false));
      } catch (const std::exception& e) {
        LogError(std::string("Attachment names: ") + e.what());
        return std::nullopt;
      }
      if (!mail) return std::nullopt;
      std::string names;
      // Visits the parts depth first and names only the leaves; a multipart counts through its
      // children. The name from Content-Disposition wins over the one in Content-Type, and a part
      // with neither is left out. It is a std::function because it has to call itself.
      std::function<void(TMailStructure&)> walk = [&](TMailStructure& part) {
        for (int32_t i = 0; i < part.PartCount(); ++i) walk(*part.Part(i));
        if (part.PartCount() > 0) return;
        std::string name;
        if (TContentDispositionHeader* d = part.ContentDisposition(false)) name = d->FileName();
        if (name.empty())
          if (TContentTypeHeader* t = part.ContentType(false)) name = t->Name();
        if (name.empty()) return;
        if (!names.empty()) names += ", ";
        names += name;
      };
      walk(*mail);
      return names;
    }
    case pvCount: break;
  }
  return std::string();
}

// Lets a function parameter name a variable without marks. An unknown name comes back as the
// unchanged marker and then stands for itself: "subject" gives the subject, "abc" gives "abc". The
// value comes from an expander of its own, so it is computed anew and not taken from this text's
// cache.
std::string TExpander::VariableOf(const std::string& name) {
  const std::string marker = std::string(kVariableMark) + name + kVariableMark;
  const std::string value = ExpandVariablesEx(C, marker, NoExternal, UrlEncode, false);
  return value == marker ? name : value;
}

std::string TExpander::ForwardRecipients(const std::string& parameter, TFunction kind) {
  std::string host = parameter;
  std::vector<std::string> domains;
  if (kind == fnForwardDomainRecipients) {
    std::vector<std::string> parts = Fields(parameter, ';');
    host = parts.empty() ? std::string() : parts.front();
    for (size_t i = 1; i < parts.size(); ++i) domains.push_back(Lower(parts[i]));
  }
  host = Trim(host);
  std::string out;
  for (int32_t i = 0; i < C.Recipients; ++i) {
    const std::string address = RecipientAddress(i);
    if (address.empty()) continue;
    // A recipient counts as local when it has an account, or when its domain is set to forward
    // unknown users. A domain whose settings cannot be loaded is left out.
    if (kind == fnForwardLocalRecipients && !AccountExists(address)) {
      TDomainConfig config;
      if (!LoadDomainConfig(GetAddressDomain(address), config) ||
          config.Get(TDomainConfig::UnknownUsersForward) != uutForward)
        continue;
    }
    if (kind == fnForwardDomainRecipients &&
        std::find(domains.begin(), domains.end(), Lower(GetAddressDomain(address))) == domains.end())
      continue;
    out += "@" + host + ":" + address + ";";
  }
  // Each entry was written with a closing ";", so the last one is taken off.
  if (!out.empty()) out.pop_back();
  return out;
}

std::string TExpander::Exec(const std::vector<TPiece>& parameter) {
  // The caller's words split once; a variable's value joins its word as it
  // stands. The account suffix comes only from the caller's words.
  std::vector<std::string> argv;
  std::string account;
  bool inWord = false, quoted = false, inAccount = false;
  size_t used = 0;
  for (const TPiece& p : parameter) {
    // The limit counts the bytes of the caller's text and of inserted values together; what goes
    // beyond it is cut, not refused.
    if (used >= kExecCommandMax) break;
    if (p.Kind == TPiece::pkVariable) {
      // The value is appended whole, so blanks, quotes or "|" inside it neither split the word nor
      // start the account. A file name with a blank stays one argument.
      std::string value = Inserted(p.Index, p.Text);
      value.resize(std::min(value.size(), kExecCommandMax - used));
      used += value.size();
      if (inAccount) {
        account += value;
        continue;
      }
      if (!inWord) argv.emplace_back();
      argv.back() += value;
      inWord = true;
      continue;
    }
    // For the text " run "a b" c|joe" the arguments are run, a b and c, and the account is joe.
    // The first blank is the one behind the function name, which kFunctionNames leaves out for
    // exec.
    for (char c : p.Text) {
      if (used++ >= kExecCommandMax) break;
      if (inAccount) {
        account += c;
      } else if (c == '|' && !quoted) {
        inAccount = true;
      } else if (c == '"') {
        quoted = !quoted;
        // The quote itself opens a word, so a pair of quotes with nothing between them still
        // passes an empty argument.
        if (!inWord) argv.emplace_back();
        inWord = true;
      } else if (!quoted && (c == ' ' || c == '\t')) {
        inWord = false;
      } else {
        if (!inWord) argv.emplace_back();
        argv.back() += c;
        inWord = true;
      }
    }
  }
  // One control character in any argument, whether from the caller's text or from a value, stops
  // the command before it starts, and the marker becomes empty.
  for (const std::string& arg : argv)
    for (unsigned char c : arg)
      if (c < 32 || c == 127) return std::string();
  std::string output;
  int32_t exitCode = 0;
  if (!RunArgumentsCaptured(argv, account, exitCode, output, ContentSecuritySettings().ExecTimeoutMs))
    return std::string();
  return output;
}

std::string TExpander::Function(const TPiece& piece) {
  const TFunction kind = static_cast<TFunction>(piece.Index);
  // Exec gets the pieces before they are joined, because it must tell the caller's own words from
  // inserted values; the other functions work on the joined text.
  if (kind == fnExec) return Exec(piece.Parameter);
  const std::string parameter = ParameterText(piece.Parameter);
  const std::vector<std::string> fields = Fields(parameter);
  auto field = [&](size_t i) { return i < fields.size() ? fields[i] : std::string(); };
  std::string value;
  switch (kind) {
    case fnForwardRecipients:
    case fnForwardLocalRecipients:
    case fnForwardDomainRecipients: value = ForwardRecipients(parameter, kind); break;
    case fnRFC822Date: {
      // Reading the number as unsigned allows offsets up to 4294967295 seconds and only forward
      // ones. Times are counted in days, so 3600 adds 3600 / 86400, one hour.
      const uint32_t seconds = static_cast<uint32_t>(TextToInt(Trim(parameter)));
      value = RFC822DateText(NowLocal() + seconds / 86400.0, false);
      break;
    }
    case fnBodyHTML:
    // The parameter is the byte limit. A blank or non-numeric one reads as 0 and gives an empty
    // text.
    case fnBody: value = BodyText(kind == fnBodyHTML, TextToInt(Trim(parameter))); break;
    case fnHeader: {
      std::string name = Trim(parameter);
      if (name.empty()) break;
      // Header expects the name with a colon and a blank, so "Subject" and "Subject:" both become
      // "Subject: ".
      if (name.back() != ':') name += ':';
      value = DecodeHeaderText(Header((name + " ").c_str()), dhRaw);
      break;
    }
    case fnDelete:
    case fnCopy: {
      // The fields are header name, start and count, with the start counted from 0 in bytes. For
      // the value "Hello world", delete with 0 and 6 leaves "world" and copy with 0 and 5 gives
      // "Hello".
      std::string name = field(0);
      if (name.empty()) break;
      if (name.back() != ':') name += ':';
      value = DecodeHeaderText(Header((name + " ").c_str()));
      const int32_t start = TextToInt(field(1)), count = TextToInt(field(2));
      // Delete keeps the whole value when the range is empty or starts past the end, while copy
      // gives an empty text for it. A negative start leaves the value whole in both.
      if (kind == fnDelete) {
        if (start >= 0 && !value.empty() && static_cast<size_t>(start) < value.size() && count > 0)
          value.erase(static_cast<size_t>(start), static_cast<size_t>(count));
      } else if (start >= 0) {
        value = static_cast<size_t>(start) < value.size() && count > 0
                    ? value.substr(static_cast<size_t>(start), static_cast<size_t>(count))
                    : std::string();
      }
      break;
    }
    case fnFormatDateTime: value = FormatDateTimeAnsi(Trim(parameter), NowLocal()); break;
    case fnStrReplace:
      // The fields are the source, the old text, the new text and a case switch that is on for any
      // number but 0. They are split at blanks, so the old and new texts cannot hold one. A
      // missing new text deletes the old.
      value = ReplaceAllText(VariableOf(field(0)), field(1), field(2), TextToInt(field(3)) != 0);
      break;
    case fnCharEscape: {
      // One pass: each listed byte of the value gets the escape once. Escaping
      // byte by byte over the whole value escaped the escapes already put in
      // (twice for "\\" listed after "'") and grew without bound when the
      // escape itself held listed bytes.
      const std::string source = VariableOf(field(0));
      const std::string escape = field(1);
      const std::string listed = field(2);
      value.clear();
      // With a backslash as escape and the apostrophe listed, "it's" becomes "it\'s".
      for (const char c : source) {
        if (listed.find(c) != std::string::npos) value += escape;
        value += c;
      }
      break;
    }
    case fnVCard: {
      // The buffer is made on first use and stays on the connection, so later markers and texts
      // read from the same one. The cast is needed because the connection holds it under a base
      // type; for another type the value stays empty.
      if (!C.VCardBuffer) C.VCardBuffer = CreateVCardBuffer(C.FileName, C.From, C.LocalUserEmail, C.Auth);
      if (auto* buffer = dynamic_cast<VcardBufferUnit::TVCardBuffer*>(C.VCardBuffer.get()))
        value = buffer->Process(Trim(parameter));
      break;
    }
    // The file's content goes into the result as it is; markers inside it are not expanded.
    case fnInclude: value = LoadFileToString(Trim(parameter), false, false, false); break;
    case fnIncludeBase64: {
      const std::string encoded = Base64EncodeStr(LoadFileToString(Trim(parameter), false, false, false));
      for (size_t pos = 0; pos < encoded.size(); pos += kIncludeBase64LineWidth) {
        // The break goes before each line but the first, so the encoded text does not end in one.
        if (pos) value += "\r\n";
        value.append(encoded, pos, kIncludeBase64LineWidth);
      }
      break;
    }
    case fnExec:
    case fnCount: break;
  }
  return UrlEncode ? VariableUrlEncode(value) : value;
}

// Cuts the first "$$set...$" directive whole (with the byte after its "$")
// and every other "$$set" mark.
void CutSetDirectives(std::string& text) {
  const size_t first = FindNoCase(text, "$$set");
  if (first == std::string::npos) return;
  // Starts behind the five bytes of the "$$set" mark, so its own dollars are not taken for the
  // closing ones. With no dollar after it the text is left as it is.
  const size_t dollar = text.find('$', first + 5);
  if (dollar == std::string::npos) return;
  // Two bytes are taken from the closing dollar on: "a$$setsubject Hi$$b" becomes "ab".
  text.erase(first, std::min(dollar + 2, text.size()) - first);
  // The search resumes at the cut itself, where the following bytes have moved up.
  for (size_t at = FindNoCase(text, "$$set"); at != std::string::npos; at = FindNoCase(text, "$$set", at))
    text.erase(at, 5);
}

}  // namespace

std::string ExpandVariablesEx(TSMTPConnection& Connection, const std::string& Text, bool NoExternal, bool UrlEncode,
                              bool SkipVariables) {
  const bool variables = Text.find(kVariableMark) != std::string::npos;
  // Decided on the caller's text before expansion: a "$$" that only arrives inside a variable's
  // value does not start the cutting.
  const bool directives = Text.find(kDirectiveMark) != std::string::npos;
  if (!variables && !directives) return Text;
  // With SkipVariables only the directives are cut and the markers stay for a later pass, as
  // ExpandMessageFileVariables needs for the raw message text.
  std::string out = variables && !SkipVariables ? TExpander(Connection, NoExternal, UrlEncode).Expand(Text) : Text;
  if (directives) CutSetDirectives(out);
  return out;
}

std::string ExpandVariables(TSMTPConnection& Connection, const std::string& Text, bool NoExternal, bool UrlEncode) {
  return ExpandVariablesEx(Connection, Text, NoExternal, UrlEncode, false);
}

// The general expansion runs first and leaves markers it does not know as written, which is what
// lets the account's own names be replaced afterwards. Safe switches outside access off in that
// first step.
std::string ExpandAccountVariables(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Text,
                                   bool Safe) {
  std::string out = ExpandVariables(Connection, Text, Safe, false);
  if (Text.find(kVariableMark) == std::string::npos) return out;
  std::string names, phones;
  // The alias setting holds names and phone numbers together; only the phone part is wanted from
  // this split.
  SplitPhoneAliases(Account.Get(TUserSetting::Alias), names, phones);
  const std::pair<const char*, std::string> values[] = {
      {"%%mailboxpath%%", Account.Get(UserFields::MailBoxPath)},
      {"%%mailbox%%", Account.Get(UserFields::MailBox)},
      {"%%alias%%", CutAtSemicolon(Account.Get(TUserSetting::Alias))},
      {"%%phonealias%%", phones}};
  for (const auto& [name, value] : values) out = ReplaceAllText(out, name, value, false);
  return out;
}

// Reads the value between a directive's name and the next "$$", skipping one byte behind the name.
// In "$$setsubject Hello$$" the name takes 12 bytes, so the value runs from 13 to the mark at 18.
// Name must include its own "$$". The text is not changed, and an unclosed directive does not
// count as found.
bool ExtractDirective(const std::string& Text, TSMTPConnection* Connection, const std::string& Name,
                      bool AllOccurrences, std::string& Value) {
  Value.clear();
  const std::string name = Lower(Name);
  bool found = false;
  size_t from = 0;
  for (;;) {
    const size_t hit = FindNoCase(Text, name, from);
    if (hit == std::string::npos) break;
    const size_t close = Text.find(kDirectiveMark, hit + 2);
    if (close == std::string::npos) break;
    // For a directive without a value, "$$setsubject$$", the start would lie behind the closing
    // mark; the minimum makes the value empty.
    const size_t start = std::min(hit + name.size() + 1, close);
    std::string value = Text.substr(start, close - start);
    found = true;
    if (!AllOccurrences) {
      // Values are expanded without outside access whatever the caller's context, and a null
      // connection gives them back raw.
      Value = Connection ? ExpandVariables(*Connection, value, true, false) : value;
      return true;
    }
    // Each value is expanded once, as it is added: a value already
    // expanded is not read as a template again.
    Value += (Connection ? ExpandVariables(*Connection, value, true, false) : value) + "\r\n";
    from = hit + 1;
  }
  return found;
}

// Reads directives from the body and sets the matching headers; the body itself is returned
// unchanged with the directives still in it. A message without a blank line or without directives
// comes back as it was.
std::string ApplyHeaderDirectives(const std::string& Message, TSMTPConnection& Connection) {
  const size_t split = Message.find("\r\n\r\n");
  if (split == std::string::npos) return Message;
  // The blank line stays with the headers, so joining the two halves restores the message exactly.
  std::string headers = Message.substr(0, split + 4);
  const std::string body = Message.substr(split + 4);
  if (body.find(kDirectiveMark) == std::string::npos) return Message;
  static constexpr std::pair<const char*, const char*> kHeaderDirectives[] = {
      {"$$setactualto", "To: "},           {"$$setactualfrom", "From: "},
      {"$$setsubject", "Subject: "},       {"$$setreplyto", "Reply-To: "},
      {"$$setmessageid", "Message-Id: "},  {"$$setcontenttype", "Content-Type: "}};
  std::string value;
  for (const auto& [directive, header] : kHeaderDirectives)
    if (ExtractDirective(body, &Connection, directive, false, value)) SetHeaderLine(headers, header, value);
  if (ExtractDirective(body, &Connection, "$$setpartboundary", false, value)) {
    // Read after the loop above, so a type set by "$$setcontenttype" is the one that gets the
    // boundary. Only the media type before the first ";" is kept, and other parameters are
    // dropped.
    const std::string current = GetHeaderValue(std::string(), "Content-Type: ", rhFirst, std::string(), headers);
    std::string media = Trim(current.substr(0, current.find(';')));
    if (media.empty()) media = "multipart/mixed";
    SetHeaderLine(headers, "Content-Type: ", media + "; boundary=\"" + value + "\"");
  }
  return headers + body;
}

// Collects the directives of Body into Message and an extra block, writes the standard headers
// from the changed Message, and returns both joined, without the body. Context supplies the
// variable values; when it is null, New does.
std::string WriteComposedHeaders(TSMTPConnection& New, const std::string& Body, bool BodyIsFile,
                                 TSMTPConnection* Context, TComposedMessage& Message) {
  const std::string body = BodyIsFile ? LoadFileToString(Body, false, false, false) : Body;
  TSMTPConnection& context = Context ? *Context : New;
  std::string extra, heldContentType, value;
  bool ownContent = false, ownMessageId = false;
  const bool directives = body.find(kDirectiveMark) != std::string::npos;
  if (directives) {
    // The command is the administrator's text, split and run as "%%exec"
    // runs it; its output is not used. Callers whose body came from a
    // message pass NoExec.
    if (!Message.NoExec && ExtractDirective(body, nullptr, "$$exec", false, value))
      ExpandVariables(context, std::string("%%exec ") + value + kVariableMark, false, false);
    if (ExtractDirective(body, &context, "$$setactualto", false, value)) Message.To = value;
    if (ExtractDirective(body, &context, "$$setactualfrom", false, value)) {
      // With FromNameOnly a value without "@" is only a display name: "Sales" is put before the
      // address already in From. An empty value, or one with an address, replaces From whole.
      if (Message.FromNameOnly && !value.empty() && value.find('@') == std::string::npos) {
        std::string name = Trim(value);
        // The length test keeps a single quote character from being taken for both ends.
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        Message.From = FormatAddress(name, ExtractAddress(Message.From, true));
      } else {
        Message.From = value;
      }
    }
    if (ExtractDirective(body, &context, "$$setsubject", false, value)) Message.Subject = value;
    if (ExtractDirective(body, &context, "$$setreplyto", false, value)) extra += "Reply-To: " + value + "\r\n";
    // All occurrences are taken, and each already ends in CRLF, so the result can be added as
    // complete header lines.
    if (ExtractDirective(body, &context, "$$setheader", true, value)) {
      extra += value;
      // Looks at the start of each line for a content header, in this exact spelling; one found
      // means that WriteMessageHeaders must not add its own. The numbers are the lengths of the
      // two names with colon and blank.
      for (size_t pos = 0; pos < value.size();) {
        if (value.compare(pos, 27, "Content-Transfer-Encoding: ") == 0 || value.compare(pos, 14, "Content-Type: ") == 0)
          ownContent = true;
        const size_t lf = value.find('\n', pos);
        if (lf == std::string::npos) break;
        pos = lf + 1;
      }
    }
    if (ExtractDirective(body, &context, "$$setmessageid", false, value)) {
      extra += "Message-Id: " + value + "\r\n";
      ownMessageId = true;
    }
    if (ExtractDirective(body, &context, "$$setcontenttype", false, value)) {
      ownContent = true;
      // Held back and not written yet, because a boundary directive may still have to be joined to
      // this line.
      heldContentType = "Content-Type: " + value;
    }
    if (ExtractDirective(body, &context, "$$setpartboundary", false, value)) {
      ownContent = true;
      const std::string held = heldContentType.empty() ? std::string("Content-Type: multipart/mixed") : heldContentType;
      extra += held.substr(0, held.find(';')) + "; boundary=\"" + value + "\"\r\n";
      // The line has gone out with its boundary; clearing it keeps a second Content-Type from
      // being written below.
      heldContentType.clear();
    }
    if (!heldContentType.empty()) extra += heldContentType + "\r\n";
  }
  // Applies when the directives supplied content headers of their own, unless a "$$setheader"
  // already brought the version line.
  if (ownContent && extra.find("MIME-Version: 1.0") == std::string::npos) extra = "MIME-Version: 1.0\r\n" + extra;
  std::ostringstream out;
  WriteMessageHeaders(out, Message.From, Message.To, Message.Subject, Message.Socket, Message.NoSubject,
                      ownMessageId, !ownContent, std::string(), std::string());
  out << extra;
  if (directives) {
    // These two set envelope values and come last: when New is also the context, "%%sender%%" in
    // the directives above still gives the sender from before the change. The sender is cut to 255
    // bytes.
    if (ExtractDirective(body, &context, "$$setsender", false, value)) New.From = value.substr(0, 255);
    if (ExtractDirective(body, &context, "$$setrecipient", false, value)) Message.Recipient = value;
  }
  std::string headers = out.str();
  if (!Message.WithReceived) {
    // The Received header with its folded lines.
    size_t end = 0;
    if (headers.compare(0, 10, "Received: ") == 0) {
      // Takes the first line and then each line that starts with a blank or tab, which belongs to
      // the same header. If the headers do not begin with Received, end stays 0 and nothing is
      // erased.
      do {
        const size_t lf = headers.find('\n', end);
        end = lf == std::string::npos ? headers.size() : lf + 1;
      } while (end < headers.size() && (headers[end] == ' ' || headers[end] == '\t'));
    }
    headers.erase(0, end);
  }
  return headers;
}

// Works on temporary files and touches the connection's file only at the end, so false after an
// early failure means the message is as before. False is also the answer when there was nothing to
// expand.
bool ExpandMessageFileVariables(TSMTPConnection& Connection, const std::string& BackupFile, bool DotStuffed) {
  std::string text = LoadFileToString(Connection.FileName, false, false, false);
  if (text.empty()) return false;
  bool changed = false;
  if (text.find(kDirectiveMark) != std::string::npos) {
    // Only cuts directives, on the raw text. Markers wait for the parsed message below, where
    // transfer encodings no longer hide them.
    text = ExpandVariablesEx(Connection, text, true, false, true);
    changed = true;
  }
  const std::string first = ServiceTempFileName(".tmp", false);
  if (!SaveStringToFile(text, first, false, false, true, true)) return false;
  std::string source = first;
  // The parser must see the message without doubled dots; they are put back on the result before
  // it replaces the file.
  if (DotStuffed) source = ConvertDotStuffing(first, 1, false, ServiceTempFileName(".tmp", false));
  const std::string second = ServiceTempFileName(".tmp", false);
  bool saved = false;
  try {
    std::unique_ptr<TMailParser> mail(TMailParser::ParseFile(source, false));
    if (mail) {
      auto expandable = [](const std::string& v) {
        return v.find(kDirectiveMark) != std::string::npos || v.find(kVariableMark) != std::string::npos;
      };
      for (const TRetained<THeaderItem>& item : mail->HeadersList()) {
        THeaderValue* header = item->Value();
        // Only plain headers, compared by exact type, and recipient headers are expanded. Headers
        // of other derived types keep their text.
        if (!header || (typeid(*header) != typeid(THeaderValue) && !dynamic_cast<TRecipientHeader*>(header)))
          continue;
        const std::string v = header->Formatted();
        // Values without marks are skipped, so they are not set again and do not count as a
        // change.
        if (!expandable(v)) continue;
        header->SetFormatted(ExpandVariables(Connection, v, true, false));
        changed = true;
      }
      std::function<void(TMailStructure&)> walk = [&](TMailStructure& part) {
        for (int32_t i = 0; i < part.PartCount(); ++i) walk(*part.Part(i));
        // Only leaves carry text of their own; a multipart is done once its children are.
        if (part.PartCount() > 0) return;
        TContentTypeHeader* type = part.ContentType(false);
        // A part without a Content-Type counts as text; one with another type, such as an image,
        // is left alone.
        if (type && !StartsWithNoCase(type->MimeType(), 0, "text/")) return;
        const std::string bodyText = part.BodyText(false);
        if (!expandable(bodyText)) return;
        // The label is changed together with the body, because the new one is stored as 8-bit
        // text. A part that names no charset is not given one.
        if (type && !type->Charset().empty()) type->SetCharset("utf-8");
        part.ReplaceStream(new TStringStream(ExpandVariables(Connection, bodyText, true, false)), me8bit, true);
        changed = true;
      };
      walk(*mail);
      if (changed) {
        mail->SaveToFile(second, false);
        saved = true;
      }
    }
  } catch (...) {
    // Resetting both flags sends a failed run through the cleanup below, so a half-written result
    // is never moved into place.
    saved = false;
    changed = false;
  }
  DeleteFileUtf8(first, true);
  if (source != first) DeleteFileUtf8(source, true);
  if (!changed || !saved) {
    DeleteFileUtf8(second, true);
    return false;
  }
  std::string result = second;
  if (DotStuffed) result = ConvertDotStuffing(second, 0, true, ServiceTempFileName(".tmp", false));
  // The original moves aside before the result takes its name; in the other order the backup would
  // be a copy of the new message. Without a backup name it is simply replaced.
  if (!BackupFile.empty()) MoveFileUtf8(Connection.FileName, BackupFile, true);
  return MoveFileUtf8(result, Connection.FileName, true);
}

namespace {

// Server mail an account sends to itself (the welcome message).
class TWelcomeExpander final : public IMessageVariableExpander {
public:
  std::string ExpandVariables(const TMessageVariableContext& Message, const std::string& Text,
                              bool SafeMode) override {
    // The expansion needs a connection, so one is made for the call from the few fields a welcome
    // message has; the others keep their defaults. SafeMode becomes the switch against outside
    // access.
    TSMTPConnection c = Record(Message);
    return gs::ExpandVariables(c, Text, SafeMode, false);
  }
  bool ExpandMessageFileVariables(const TMessageVariableContext& Message, bool) override {
    TSMTPConnection c = Record(Message);
    return gs::ExpandMessageFileVariables(c, std::string(), false);
  }

private:
  static TSMTPConnection Record(const TMessageVariableContext& Message) {
    TSMTPConnection c;
    c.FileName = Message.FileName;
    c.From = Message.From;
    // Recipients are kept as a list, so the single one gets the closing ";" and the count is set
    // to match.
    c.Recipient = Message.Recipient + ";";
    c.Recipients = 1;
    c.LocalUser = Message.LocalUser;
    c.LocalUserEmail = Message.LocalUserEmail;
    c.IsLocalUser = true;
    return c;
  }
};

TWelcomeExpander* gWelcomeExpander = nullptr;

}  // namespace

namespace {

// The mail flow's texts and posted message files (list messages); a message
// file is a poster's text, expanded without outside access whatever asked.
class TMailFlowExpander final : public TMailFlowContentSecurityLayer {
public:
  // A constexpr constructor is what allows the constinit object below, which is ready before any
  // code runs at start-up.
  constexpr TMailFlowExpander() = default;
  std::string ExpandVariables(TSMTPConnection& Connection, const std::string& Text, bool NoExternal) override {
    return gs::ExpandVariables(Connection, Text, NoExternal, false);
  }
  bool ExpandMessageFileVariables(TSMTPConnection& Connection, const std::string& BackupName, bool DotStuffed,
                                  bool) override {
    return gs::ExpandMessageFileVariables(Connection, BackupName, DotStuffed);
  }
  std::string ApplyHeaderDirectives(TSMTPConnection& Connection, const std::string& Message) override {
    return gs::ApplyHeaderDirectives(Message, Connection);
  }
};

constinit TMailFlowExpander gMailFlowExpander;

}  // namespace

void InitializeSystemVariableUnit() {
  gWelcomeExpander = new TWelcomeExpander();
  SetMessageVariableExpander(gWelcomeExpander);
  // Installed last, when the other adapter is already in place; FinalizeSystemVariableUnit undoes
  // the steps in reverse order.
  gMailFlowExpander.Install();
}

void FinalizeSystemVariableUnit() {
  gMailFlowExpander.Remove();
  // The registration is cleared before the object is deleted, so that no caller is handed a
  // pointer to freed memory.
  SetMessageVariableExpander(nullptr);
  delete gWelcomeExpander;
  gWelcomeExpander = nullptr;
}

}  // namespace gs
