// Part of unit MimeUnit (mime/MimeUnit.h gathers the parts).
// Quoted-printable decoding, RFC 2047 encoded words and header folding.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

// Transfer encoding of a body, and the kind of an encoded header word.
enum TMIMEEncoding : uint8_t { meBase64 = 0, meUuencode = 1, me7bit = 2, meQuoted = 3, me8bit = 4 };

// Quoted-printable decoding with escape as the escape byte. In header mode
// "_" becomes a space. "=" before a line end is a soft break; "=" before a
// space gives CR LF; an escape that is not followed by two hex digits is
// dropped and the bytes after it are kept. appendLineBreak adds CR LF to the
// text before decoding.
std::string QuotedPrintableDecode(const std::string& text, bool headerMode, bool appendLineBreak = false,
                                  char escape = '=');

// "=?charset?B?...?=" or "=?charset?Q?...?=" of text (empty charset: "utf-8").
// Encodings other than Base64 and quoted-printable give an empty letter and
// the text unchanged. Long texts stay one word.
std::string EncodeHeaderWord(const std::string& text, const std::string& charset, TMIMEEncoding encoding);

// 1-based position of the first "=?", 0 when none.
int32_t FindEncodedWordStart(const std::string& text);

// Output modes of DecodeHeaderText.
constexpr int32_t dhUTF8 = 0, dhAnsi = 1, dhRaw = 2;

// Decodes the encoded words of a header value. Each word is converted from
// its charset to UTF-8 (dhUTF8), further to Windows-1252 (dhAnsi), or left as
// its bytes (dhRaw); adjacent words in one charset are converted together.
// White space between two encoded words is dropped. A word that is not
// well-formed is left in place with everything after it. With convert8Bit,
// raw 8-bit text after the last word is read as defaultCharset (when one is
// given). In dhUTF8 every byte that does not begin a well-formed UTF-8
// sequence becomes a space.
std::string DecodeHeaderText(const std::string& text, int32_t outputMode = dhUTF8, bool convert8Bit = false,
                             const std::string& defaultCharset = std::string());

// The text as it is, or one encoded word of it when it holds a byte of 0x80
// or above, a CR, a LF or a NUL (none may reach a header raw).
std::string EncodeHeaderValueIfNeeded(const std::string& text, const std::string& charset,
                                      TMIMEEncoding encoding);

// Folds a header line at the first blank at or after every width bytes: the
// blank becomes foldChar with CR LF in front of it.
void FoldHeaderText(std::string& text, char foldChar, int32_t width);

}  // namespace gs
