#include "security/AntiSpamUnit.h"

#include "Components/Lib/Numbers.h"
#include "security/ContentSecuritySettings.h"
#include "smtp/SMTPUnitConnection.h"

namespace gs {

namespace {

struct TLetter {
  uint32_t Bit;
  char Letter;
};

constexpr TLetter kBodyLetters[] = {{0x1, 'P'},  {0x2, 'E'},  {0x4, 'N'},  {0x10, 'B'},
                                    {0x20, 'R'}, {0x40, 'S'}, {0x80, 'F'}, {0x100, 'K'}};
constexpr TLetter kCharsetLetters[] = {{0x200, 'F'}, {0x400, 'M'}};
constexpr TLetter kBypassLetters[] = {{0x1, 'L'},    {0x2, 'W'},    {0x4, 'T'},    {0x40, 'Q'},
                                      {0x8, 'O'},    {0x10, 'S'},   {0x20, 'B'},   {0x80, 'M'},
                                      {0x2000, 'J'}, {0x100, 'G'},  {0x200, 'K'},  {0x4000, 'U'},
                                      {0x8000, 'H'}, {0x400, 'R'},  {0x800, 'Z'},  {0x1000, 'X'}};

template <size_t N>
std::string Letters(uint32_t Bits, const TLetter (&Table)[N]) {
  std::string out;
  for (const TLetter& l : Table)
    if (Bits & l.Bit) out += l.Letter;
  return out;
}

std::string Hundredths(int64_t Value) { return FloatToStrDec(static_cast<double>(Value) / 100.0, 2); }

// The rule that matched: the recipient's, or for the whole message the one
// every recipient shares (empty when they differ).
std::string MatchingRuleOf(const TSMTPConnection& Connection, int32_t Recipient) {
  const TSMTPAttributes& attributes = Connection.Attributes;
  if (Recipient >= 0)
    return static_cast<size_t>(Recipient) < attributes.size() ? attributes[Recipient].MatchingRule : std::string();
  if (attributes.empty()) return std::string();
  for (const TSMTPAttribute& a : attributes)
    if (a.MatchingRule != attributes.front().MatchingRule) return std::string();
  return attributes.front().MatchingRule;
}

}  // namespace

int32_t ClampSpamScore(int32_t Score) {
  const int32_t maximum = ContentSecuritySettings().MaxSpamScore;
  if (Score > maximum) return maximum;
  return Score < 0 ? 0 : Score;
}

void SpamReasonText(std::string& Text, uint16_t Reason, const TSMTPConnection& Connection, uint16_t Bypass,
                    int32_t Recipient) {
  Text.clear();
  auto item = [&](const char* name, const std::string* value = nullptr, char end = ',') {
    Text += name;
    if (value) Text.append("=").append(*value);
    Text += end;
  };
  auto valued = [&](const char* name, const std::string& value) { item(name, &value); };
  if (Reason & 0x1) valued("SpamAssassin", Hundredths(Connection.SAScore));
  if (Reason & 0x2) valued("Bayes", Hundredths(Connection.BayesianProb) + "%");
  if (Connection.OtherScore != 0) {
    const std::string other = Hundredths(Connection.OtherScore);
    item("Other", &other, ':');
  }
  const uint32_t body = static_cast<uint32_t>(Connection.SpamBody);
  if (Reason & 0x4) valued("Body", Letters(body, kBodyLetters));
  if (Reason & 0x8) valued("Charset", Letters(body, kCharsetLetters));
  if (Reason & 0x4000) valued("Live", (body & 0x800) ? "Y" : (body & 0x1000) ? "H" : "N");
  if (Reason & 0x10) item("StaticFilter");
  if (Reason & 0x20) {
    if (Connection.MatchingFilter.empty())
      item("ContentFilter");
    else
      valued("ContentFilter", Connection.MatchingFilter);
  }
  if (Reason & 0x40) item("AntiSpam");
  if (Reason & 0x80) {
    const std::string rule = MatchingRuleOf(Connection, Recipient);
    if (rule.empty())
      item("Rules");
    else
      valued("Rules", rule);
  }
  if (Reason & 0x100) item("AntiVirus");
  if (Reason & 0x8000) item("Dedupe");
  if (Reason & 0x400) item("Hash");
  if (Reason & 0x800) item("Quarantine");
  if (Reason & 0x1000) item("Sender");
  if (Reason & 0x200) valued("Bypass", Letters(Bypass, kBypassLetters));
  if (Reason & 0x2000) item("Blacklist");
  if (!Text.empty()) Text.pop_back();
  if (Text.size() > kSpamReasonTextMax) Text.resize(kSpamReasonTextMax);
}

}  // namespace gs
