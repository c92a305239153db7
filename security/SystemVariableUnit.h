// Unit SystemVariableUnit: the small template language of every text the
// server composes or rewrites about a message under delivery.
//
// "%%name%%" variables and "%%name parameter%%" functions take values from
// the message's record, its file, the account, the clock and (unless the
// caller forbids it with NoExternal) from files and programs; "$$name
// value$$" directives in a composed body set that message's headers and
// envelope.
//
// Markers are found in one pass over the caller's text. A value a variable
// inserted is the message's data, not the caller's: a variable later in the
// table whose marker the caller's text also holds still replaces its marker
// inside that value (as the variables always did, one after another), but a
// function is never recognised inside an inserted value, so neither a header
// nor a body can include a file or start a program.
//
// "%%exec" and "$$exec" never go through a shell: the caller's words are
// split once, a variable's value is put into its argument as it stands, and
// a control character in any argument refuses the run. The account suffix
// "|user;domain;password" of a command line is never logged.
#pragma once

#include <cstdint>
#include <string>

#include "security/VcardBufferUnit.h"  // VariableUrlEncode

namespace gs {

struct TSMTPConnection;
class TUserSetting;
class TCustomWinSocket;

inline constexpr const char* kVariableMark = "%%";
inline constexpr const char* kDirectiveMark = "$$";
// Bytes of a "%%body%%" value unless the function gives its own limit.
inline constexpr int32_t kBodyVariableLimit = 65536;
// Bytes of a "%%exec" command line.
inline constexpr size_t kExecCommandMax = 255;
// Base64 line width of "%%include_base64 ".
inline constexpr size_t kIncludeBase64LineWidth = 72;

// The expanded text. NoExternal leaves "%%installpath%%", "%%include ",
// "%%include_base64 " and "%%exec" as they stand; UrlEncode percent-encodes
// every inserted value; SkipVariables leaves every "%%" marker and only cuts
// the first "$$set...$$" directive.
std::string ExpandVariablesEx(TSMTPConnection& Connection, const std::string& Text, bool NoExternal, bool UrlEncode,
                              bool SkipVariables);
std::string ExpandVariables(TSMTPConnection& Connection, const std::string& Text, bool NoExternal, bool UrlEncode);
// ExpandVariables (both options off; NoExternal on when Safe) and then
// "%%mailboxpath%%", "%%mailbox%%", "%%alias%%" and "%%phonealias%%" of
// Account.
std::string ExpandAccountVariables(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Text,
                                   bool Safe = false);

// Expands the header values and text parts of the message file in place (a
// posted message: always without outside access). BackupFile, when given,
// receives the old file. True when the file was changed and replaced.
bool ExpandMessageFileVariables(TSMTPConnection& Connection, const std::string& BackupFile, bool DotStuffed);

// The value of directive Name ("$$setsubject") in Text: the first one, or
// with AllOccurrences every one, each followed by CR LF. With a Connection
// the value is expanded for it (no outside access). False when none.
bool ExtractDirective(const std::string& Text, TSMTPConnection* Connection, const std::string& Name,
                      bool AllOccurrences, std::string& Value);

// A message text (header block, empty line, body) with the headers its
// body's "$$set..." directives name set in the header block.
std::string ApplyHeaderDirectives(const std::string& Message, TSMTPConnection& Connection);

// What WriteComposedHeaders writes and may change.
struct TComposedMessage {
  std::string From;       // in-out: the From header value
  std::string To;         // in-out: the To header value
  std::string Subject;    // in-out
  std::string Recipient;  // in-out: the envelope recipient ("$$setrecipient")
  TCustomWinSocket* Socket = nullptr;  // the session the Received header names
  bool WithReceived = true;
  bool NoSubject = false;
  bool NoExec = false;
  bool FromNameOnly = false;
};

// The header block of a message the server composes into New (CR LF ended
// lines, no empty line after it): Received, Date, From, To, Subject,
// Message-Id and the content headers, then what the body's directives add.
// Body is the body text, or with BodyIsFile the name of the file holding
// it. Directive values are expanded for Context (New when null).
std::string WriteComposedHeaders(TSMTPConnection& New, const std::string& Body, bool BodyIsFile,
                                 TSMTPConnection* Context, TComposedMessage& Message);


// The unit serves the welcome messages' variable expander
// (accounts/WelcomeMessages.h) from its start-up to its finalisation.
void InitializeSystemVariableUnit();
void FinalizeSystemVariableUnit();

}  // namespace gs
