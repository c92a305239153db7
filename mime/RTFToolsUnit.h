// Unit RTFToolsUnit: the readable text of an RTF document by a single token
// scan (no document model): a few control words are understood, the font
// table and some destinations skipped, 8-bit text converted from the
// document's code page to UTF-8 and everything else dropped.
#pragma once

#include <string>

namespace gs {

// True when Text starts with "{\rtf1" (case-sensitive).
bool IsRTF(const std::string& Text);
// The text of an RTF document; Text unchanged when it is not RTF.
std::string RTFToText(const std::string& Text);
// Token is Word alone (TextStart := -1) or Word followed by a tab, LF, CR or
// blank (TextStart := 1-based position of that character).
bool MatchControlWord(const std::string& Word, const std::string& Token, int& TextStart);

}  // namespace gs
