// Part of unit SMTPUnit; include SMTPUnit.h.
// Administrator list files (".dat"): one entry per line naming senders,
// recipients, domains, client addresses, ports, host names, blocklist zones
// or further list files. A check answers whether a message is listed; True
// means NOT listed. Files are read through the small-files cache when there
// is one, and each file's lines are prepared once per content.
//
//   s:pattern   the sender only         r:pattern   the recipients only
//   p:port      the local port          a:host      the host's IPv4 address
//   f:file      include (= "{file}")    l:          a sender of a served domain
//   t:          a trusted session       w:zone      the client IP in a blocklist
//   IP address, wildcard, range, mask or "[group]": the client IP
//   anything else: the sender and the recipients
//
// A pattern holding "@" (after a leading "@" is dropped) is matched with
// whole addresses, else with domains. Other letters before ":", and the
// rest of "a:", "l:", "t:" and "w:" lines, are tested against the client IP.
// A file is listed when any of its lines lists the message: the fixed
// client-address entries of a file are tested together, before its other
// lines.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

struct TSMTPConnection;

inline constexpr const char* kLocalSenderListSuffix = ".local.dat";
inline constexpr size_t kListLineMax = 255;
inline constexpr size_t kListAddressMax = 127;
// Includes followed before the chain is cut.
inline constexpr int kMaxListIncludeDepth = 16;

// One line as the check uses it, prepared once per file content.
struct TListFileLine {
  char Prefix = 0;           // the letter before ":", 0 without one
  bool Sender = false;       // test the sender
  bool Recipient = false;    // test the recipients
  bool Port = false;         // "p:": compare with the local port
  std::string Value;         // the line after its prefix
  std::string Text;          // Value without a leading "@"
  bool Include = false;      // "{name}" or "f:name"
  std::string IncludeName;   // as written (file names keep their case)
  bool HasAt = false;        // Text is matched with whole addresses
  bool Group = false;        // Text is a group reference
  bool Wild = false;         // Text holds wildcards
  bool ClientEntry = false;  // Text is tested against the client address
};

// Prepares one raw line: comments stripped, trimmed, cut at 255 bytes,
// lower-cased, prefix read. False for a line that is empty then.
bool PrepareListFileLine(const std::string& Raw, TListFileLine& Line);

// The prefix tests of a prepared line for this message: False when the line
// matched by them alone ("l:", "t:", "w:"). IPText receives the host's
// address of an "a:" line (empty when it does not resolve).
bool ParseListFileLine(TSMTPConnection& Connection, const TListFileLine& Line, const std::string& SenderDomain,
                       std::string& IPText);

// Value against a wildcard pattern, or against each member of a group
// ("[name]" of "groups.dat"). Both are expected in lower case, as the check
// prepares them.
bool MatchListPattern(const std::string& Value, const std::string& Pattern);

// False when the message (or, given, Address alone in place of sender and
// recipients) is listed in the file FileName; True otherwise, also for a
// missing or empty file. Visited carries the include chain (callers pass
// it empty).
bool CheckListFile(TSMTPConnection& Connection, const std::string& FileName, const std::string& Address,
                   const std::string& Visited);
// The same for one address as sender and recipient.
bool AddressInListFile(const std::string& Address, const std::string& FileName);

// The cache of prepared files (unit start-up and shut-down); without it
// every check prepares the file again.
void CreateListFileCache();
void FreeListFileCache();

}  // namespace gs
