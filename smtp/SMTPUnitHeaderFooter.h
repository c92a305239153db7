// Part of unit SMTPUnit; include SMTPUnit.h.
// Header, footer and top texts added to the text parts of a message (mailing
// lists, content-filter actions), and the per-domain recipient tags of
// "tags.dat" that final delivery adds to copies of a message.
//
// A text setting is "plain;html": each part a file name (relative names in the
// configuration folder), or in inline mode "data:" and URL-encoded text.
#pragma once

#include <cstdint>
#include <string>

#include "smtp/SMTPUnitEntries.h"

namespace gs {

struct TSMTPConnection;
class TMailStructure;

inline constexpr const char* kTagsFile = "tags.dat";
inline constexpr const char* kInlineTextPrefix = "data:";
inline constexpr const char* kSMSForwardPrefix = "sms:";

// Tag flags: which sender and recipient sides the tags apply to.
inline constexpr int32_t kTagLocalToLocal = 1, kTagLocalToRemote = 2, kTagRemoteToLocal = 4, kTagRemoteToRemote = 8;

// The file name (or inline text) of one part of a text setting: Part 0 the
// plain text before the first ";", 1 the HTML after it; trimmed.
std::string HeaderFooterPart(const std::string& Texts, int32_t Part);
// The text of one part of a text setting (Part 0 plain, 1 HTML); empty when the
// part is empty, its file unreadable, or inline without "data:".
std::string HeaderFooterText(const std::string& Spec, int32_t Part, bool Inline);

// Adds the six texts (plain and HTML header, footer, top text; empty ones
// skipped) to the text parts of Mail, which may be replaced by a new root.
// Each text is expanded for the connection when one is given.
void AddHeaderFooterTexts(TMailStructure*& Mail, TSMTPConnection* Connection, const std::string& TextHeader,
                          const std::string& HtmlHeader, const std::string& TextFooter, const std::string& HtmlFooter,
                          const std::string& TextTop, const std::string& HtmlTop);

// The file to use from now on: with DeleteSource False always a file of its
// own (the source stays), with DeleteSource True the source is deleted when
// a new file was made. OutFile: where the result goes (empty: a new
// temporary file). DotStuffed: the file carries SMTP dot-stuffing, undone
// for parsing and redone on the result. A message that cannot be parsed or
// written is handed on unchanged.
std::string ApplyHeaderFooter(const std::string& FileName, const std::string& HeaderSpec, const std::string& FooterSpec,
                              const std::string& TopSpec, TSMTPConnection* Connection, bool DeleteSource,
                              const std::string& OutFile, bool Inline, bool DotStuffed);

// False when the message has one recipient whose account forwards to an
// "sms:" target (the SMS stays short); True otherwise.
bool CheckRecipientSMSForward(TSMTPConnection& Connection);

// Fills Tags from the text of a "tags.dat" (line 1 header texts, 2 footer
// texts, 5 flags, 6 top texts; comments stripped, lines trimmed).
void ParseTagsText(const std::string& Text, TRecipientTags& Tags);
// The tags of the message's sender domain: its own "tags.dat" when the
// domain is served and has one, else the configuration folder's.
void LoadTags(TSMTPConnection& Connection, TRecipientTags& Tags);
bool TagsApply(TSMTPConnection& Connection, int32_t RecipientIndex, const TRecipientTags& Tags);
// The tagged copy of the dot-stuffed Source (a plain copy for an SMS
// forward); empty when no copy could be made.
std::string TagMessage(TSMTPConnection& Connection, const TRecipientTags& Tags, const std::string& Source);

}  // namespace gs
