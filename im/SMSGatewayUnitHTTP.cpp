// Part of unit SMSGatewayUnit: HTTP gateways. The gateway's URL template
// names the part's values as tokens ("%number%", "%data;hex%"), each with
// modifiers for a condition, a character set, a number prefix and an
// encoding; the expanded URL is fetched with one GET.
#include <algorithm>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/Base64.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/iconvunit.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "im/SMSGatewayUnit.h"
#include "im/SMSSettings.h"
#include "mime/MimeUnitText.h"
#include "net/HTTPUnit.h"

namespace gs {

namespace {

constexpr const char* kHttpRequestLogText = "Http Request ";
constexpr const char* kMaskedText = "***";
// The limit counts bytes after line feeds became commas and carriage returns were dropped. The
// "..." of a cut text comes on top of it.
constexpr size_t kLoggedResponseMax = 255;
constexpr int32_t kRequestTimeoutMs = 30000;

// Data coding scheme: the alphabet bits and the 8-bit data bit.
constexpr int32_t kDCSAlphabetMask = 12;
// These are the values of the two masked bits, compared for equality. DCS 25 masked with 12 gives
// 8, which is UCS2. A masked value of 12 equals none of the three, so a token with any of the
// conditions is then left out.
constexpr int32_t kDCS7Bit = 0;
constexpr int32_t kDCS8Bit = 4;
constexpr int32_t kDCSUCS2 = 8;

struct TTokenModifiers {
  std::vector<std::string> Flags;  // the items without "="
  std::string Charset, InterPrefix, Value;

  bool Has(const char* flag) const { return std::find(Flags.begin(), Flags.end(), flag) != Flags.end(); }
};

// The token without its percent signs: the name, then ";"-separated items,
// flags or name=value pairs (URL-decoded).
TTokenModifiers ParseToken(const std::string& token) {
  TTokenModifiers modifiers;
  // A token shorter than its two percent signs counts as empty and yields no modifiers.
  // "%data;hex;charset=x%" gives the flag "hex" and the character set "x"; the name before the
  // first ";" is skipped, as the caller already knows it.
  const std::string inner = token.size() >= 2 ? token.substr(1, token.size() - 2) : std::string();
  size_t start = inner.find(';');
  while (start != std::string::npos) {
    const size_t end = inner.find(';', start + 1);
    const std::string item = inner.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    const size_t eq = item.find('=');
    if (eq == std::string::npos) {
      modifiers.Flags.push_back(item);
    } else {
      // Only the first "=" splits the item, so "value=&type=2" keeps "&type=2" as its value. A
      // repeated name overwrites the earlier one, and an unknown name is ignored.
      const std::string name = item.substr(0, eq), value = URLDecode(item.substr(eq + 1));
      if (name == "charset") modifiers.Charset = value;
      else if (name == "interprefix") modifiers.InterPrefix = value;
      else if (name == "value") modifiers.Value = value;
    }
    start = end;
  }
  return modifiers;
}

// The UTF-16 code units of UTF-8 text, high byte first.
std::string UCS2BigEndian(const std::string& text) {
  std::string out;
  // Works on UTF-16 units, so a character outside the basic plane gives four bytes, its two
  // surrogates. "A" becomes the bytes 00 41.
  for (char16_t unit : UTF8ToUTF16(text)) {
    out += static_cast<char>(unit >> 8);
    out += static_cast<char>(unit & 0xFF);
  }
  return out;
}

bool HoldsLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

std::string WithoutLineBreaks(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
  return text;
}

bool IsHTTPURL(const std::string& url) {
  const std::string lower = LowerCaseAscii(url.substr(0, 8));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

// The response as the log line quotes it.
std::string LoggedResponse(const std::string& response) {
  std::string text;
  for (char c : response)
    if (c == '\n') text += ',';
    else if (c != '\r') text += c;
  if (text.size() > kLoggedResponseMax) text = text.substr(0, kLoggedResponseMax) + "...";
  text = Trim(text);
  // The leading blank belongs to the result, so the caller can append it straight to the response
  // code. An empty response adds nothing, not even quotes. "OK\r\nID 5" is quoted as "OK,ID 5".
  return text.empty() ? text : " \"" + text + "\"";
}

bool IsSecretName(const std::string& name) {
  // Decoded before the comparison, so a parameter name written with percent escapes still matches
  // its plain entry in the comma-separated list.
  const std::string wanted = LowerCaseAscii(URLDecode(name));
  const std::string& list = SMSSettings().SecretParameters;
  for (size_t start = 0; start <= list.size();) {
    const size_t end = std::min(list.find(',', start), list.size());
    const std::string item = LowerCaseAscii(Trim(std::string_view(list).substr(start, end - start)));
    // Blank entries are skipped; otherwise an empty list or a doubled comma would make a parameter
    // without a name count as secret.
    if (!item.empty() && item == wanted) return true;
    start = end + 1;
  }
  return false;
}

std::string SenderPhoneAliases(const std::string& sender) {
  TUserSetting account;
  if (sender.empty() || !GetAccountSetting(sender, account)) return std::string();
  return PhoneAliases(account.Get(TUserSetting::Alias));
}

}  // namespace

std::string EntityEncode(const std::string& Text) {
  std::string out;
  for (char16_t unit : UTF8ToUTF16(Text)) {
    if (unit < 128) out += static_cast<char>(unit);
    else out += "&#" + std::to_string(static_cast<unsigned>(unit)) + ";";
  }
  return out;
}

std::string ExpandVariableToken(const std::string& Token, const std::string& Value, TSMSEncodeState State,
                                int32_t DCS) {
  const TTokenModifiers m = ParseToken(Token);
  const int32_t alphabet = DCS & kDCSAlphabetMask;
  // A condition that does not fit drops the whole token, its "value" text included. So
  // "%condition;isunicode;value=&type=2%" puts in "&type=2" for DCS 8 and nothing for DCS 0.
  if ((m.Has("isunicode") && alphabet != kDCSUCS2) || (m.Has("isascii") && alphabet != kDCS7Bit) ||
      (m.Has("isbinary") && alphabet != kDCS8Bit))
    return std::string();
  std::string text = Value;
  if (!m.Charset.empty())
    text = IconvConvert("utf-8", m.Charset.find("//") == std::string::npos ? m.Charset + "//ignore" : m.Charset,
                        text);
  // With "interprefix=00" the number "+4412" becomes "004412". A number without the plus sign
  // stays as it is.
  if (!m.InterPrefix.empty() && !text.empty() && text[0] == '+') text = m.InterPrefix + text.substr(1);
  TSMSEncodeState state = State;
  // The flags override the encoding the caller asked for. When a token holds several, the last
  // test wins: entity over b64, and b64 over hex.
  if (m.Has("hex")) state = sesHex;
  if (m.Has("b64")) state = sesBase64;
  if (m.Has("entity")) state = sesEntities;
  bool escapes = false;
  // What "unicode" does depends on the final encoding, so the flags above must be settled first.
  // Plain text is escaped at the end, while hex and base64 get UCS2 bytes: "Hi" with "unicode;hex"
  // gives 00480069.
  if (m.Has("unicode") || state == sesEntities) {
    if (state == sesPlain) escapes = true;
    else if (state == sesEntities) text = EntityEncode(text);
    else text = UCS2BigEndian(text);
  }
  // The length byte counts the bytes as converted so far, so it must follow the character set and
  // UCS2 steps and precede the hex or base64 step. "Hi" with "unicode;len;hex" gives 0400480069.
  // Empty text gets no length byte, so a missing header stays empty.
  if (m.Has("len") && !text.empty()) text = static_cast<char>(text.size() & 0xFF) + text;
  if (state == sesBase64) text = URLEncode(Base64EncodeStr(text));
  else if (state == sesHex) text = URLEncode(StrToHex(text, true));
  else if (escapes) text = EscapeUnicodeURL(text);
  else text = URLEncode(text);
  // The "value" text is template text, so it is appended as written, without URL encoding.
  return text + m.Value;
}

void ExpandVariable(std::string& Template, const std::string& Name, const std::string& Value, TSMSEncodeState State,
                    int32_t DCS) {
  const std::string open = "%" + Name + ";", whole = "%" + Name + "%";
  // Text put in is never searched again, so a value that holds a token
  // cannot make the expansion go on for ever.
  size_t from = 0;
  for (;;) {
    const size_t withModifiers = Template.find(open, from);
    const size_t plain = Template.find(whole, from);
    std::string token;
    size_t at;
    // Takes whichever form of the token comes first, so the template is worked through from left
    // to right.
    if (withModifiers != std::string::npos && (plain == std::string::npos || withModifiers < plain)) {
      const size_t close = Template.find('%', withModifiers + open.size());
      // A token without its closing percent sign ends the expansion, and the rest of the template
      // stays as it is.
      if (close == std::string::npos) return;
      at = withModifiers;
      token = Template.substr(at, close + 1 - at);
    } else if (plain != std::string::npos) {
      at = plain;
      token = whole;
    } else {
      return;
    }
    const std::string result = ExpandVariableToken(token, Value, State, DCS);
    std::string expanded = Template.substr(0, at);
    size_t next = at;
    // Replaces each later copy of exactly this token in the same pass, as the result is the same.
    // With the value 5, "a=%number%&b=%number%" becomes "a=5&b=5" in one round. A copy with other
    // modifiers is another token and waits for its own round.
    for (size_t found = at; found != std::string::npos; found = Template.find(token, next)) {
      expanded += Template.substr(next, found - next) + result;
      next = found + token.size();
    }
    const size_t end = at + result.size();
    Template = expanded + Template.substr(next);
    from = std::min(end, Template.size());
  }
}

std::string MaskedGatewayURL(const std::string& URL) {
  std::string url = URL;
  const size_t scheme = url.find("://");
  if (scheme != std::string::npos) {
    const size_t hostStart = scheme + 3;
    const size_t hostEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
    const size_t at = url.rfind('@', hostEnd);
    if (at != std::string::npos && at >= hostStart)
      url = url.substr(0, hostStart) + kMaskedText + url.substr(at);
  }
  const size_t query = url.find('?');
  if (query == std::string::npos) return url;
  std::string out = url.substr(0, query + 1);
  size_t start = query + 1;
  while (start <= url.size()) {
    const size_t end = std::min(url.find_first_of("&#", start), url.size());
    const std::string item = url.substr(start, end - start);
    const size_t eq = item.find('=');
    out += eq != std::string::npos && IsSecretName(item.substr(0, eq)) ? item.substr(0, eq + 1) + kMaskedText : item;
    if (end >= url.size()) break;
    // A fragment is copied unchanged and ends the loop; parameters are looked for only in front of
    // it.
    if (url[end] == '#') {
      out += url.substr(end);
      break;
    }
    out += '&';
    start = end + 1;
  }
  return out;
}

bool SendHTTPRequest(const TSMSGateway* Gateway, const TSMSGatewayStruct& Settings, const TSMSStruct& Data,
                     int32_t& ResponseCode) {
  // Stays -1 when no request is made for a later part, although the function then returns true.
  ResponseCode = -1;
  TGSMSMSClass sms;
  sms.SetPDU(Data.Data);
  std::string text = sms.Data;
  int32_t parts = 1;
  TSMSSAR sar;
  std::string udh = sms.UDH;
  if (sms.ParseUDHSAR(sar)) {
    // The whole text goes with the first part; the others have nothing to do.
    if (sar.Index != 1) return true;
    // sar.Pos counts from 1. The two extra bytes are the element's own type and length, so a Len
    // of 3 takes out five bytes. The text now goes out whole, so the gateway must not see the
    // splitting information.
    if (sar.Pos >= 1) udh.erase(static_cast<size_t>(sar.Pos - 1), 2 + static_cast<size_t>(sar.Len));
    text = Data.MultiData;
    parts = sar.DataLen;
  }
  // Binary data defaults to base64; the hex or entity flag in the token can still change that.
  const bool binary = (sms.DCS & kDCS8Bit) != 0;
  std::string url = Settings.COMURL;
  // "condition" and "value" have no text of their own. Their tokens put in just the "value"
  // modifier, under the token's condition if it has one.
  ExpandVariable(url, "condition", std::string(), sesPlain, sms.DCS);
  ExpandVariable(url, "number", sms.Number, sesPlain, sms.DCS);
  ExpandVariable(url, "data", text, binary ? sesBase64 : sesPlain, sms.DCS);
  ExpandVariable(url, "udh", udh, sesBase64, sms.DCS);
  ExpandVariable(url, "binary", binary ? "1" : "0", sesPlain, sms.DCS);
  ExpandVariable(url, "pid", std::to_string(sms.PID), sesPlain, sms.DCS);
  ExpandVariable(url, "dcs", std::to_string(sms.DCS), sesPlain, sms.DCS);
  ExpandVariable(url, "sender", Data.Sender, sesPlain, sms.DCS);
  // The account lookup is made only when the template asks for it. The search leaves out the
  // closing character, so both forms of the token are found.
  if (url.find("%sender_phonealias") != std::string::npos)
    ExpandVariable(url, "sender_phonealias", SenderPhoneAliases(Data.Sender), sesPlain, sms.DCS);
  ExpandVariable(url, "msgid", Data.MsgID, sesPlain, sms.DCS);
  ExpandVariable(url, "parts", std::to_string(parts), sesPlain, sms.DCS);
  ExpandVariable(url, "value", std::string(), sesPlain, sms.DCS);

  // Only web requests, and none whose text could start another header.
  if (!IsHTTPURL(url) || HoldsLineBreak(url) || url.find('\0') != std::string::npos) {
    // Its own code tells the caller that nothing was sent. The line breaks are blanked for the log
    // only, to keep the entry on one line.
    ResponseCode = kSMSRequestRefused;
    SMSLog(kHttpRequestLogText + MaskedGatewayURL(WithoutLineBreaks(url)) + " " + std::to_string(ResponseCode), Gateway,
           0);
    return false;
  }
  TDownloadURLInfo info;
  // Set beforehand, so a request that never gets an answer reports -1.
  info.ResponseCode = -1;
  info.ClientCert = Settings.ClientCert;
  info.CAFile = SMSSettings().GatewayCAFile;
  std::string headers;
  int32_t error = 0;
  const std::string response =
      DownloadURLToString(url, false, "GET", headers, 0, std::string(), &info, true, &error, false, kRequestTimeoutMs);
  ResponseCode = info.ResponseCode;
  SMSLog(kHttpRequestLogText + MaskedGatewayURL(url) + " " + std::to_string(ResponseCode) + LoggedResponse(response),
         Gateway, 0);
  // Taken before the info is closed.
  const bool ok = info.OK;
  CloseDownloadURLInfo(info);
  return ok;
}

}  // namespace gs
