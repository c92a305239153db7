/*
 * Hands the mail flow one object that answers its content-security questions, starting with
 * built-in answers. Fillers stack on it as layers: Install remembers the object served before, and
 * a call that a layer does not override travels down through Below until some layer answers or the
 * built-in object is reached. Remove has to undo the layers in reverse order, because each one
 * holds a plain pointer to the one beneath it.
 */
#include "mailflow/MailFlowContentSecurity.h"

namespace gs {

namespace {

class TMailFlowContentSecurityDefaults final : public IMailFlowContentSecurity {};
// Constant initialization makes both objects ready before any dynamic initializer runs, so other
// units may use them at start-up in any order.
constinit TMailFlowContentSecurityDefaults gDefaults;
constinit TServedInterface<IMailFlowContentSecurity> gServed(gDefaults);

}  // namespace

std::string IMailFlowContentSecurity::ExpandVariables(TSMTPConnection&, const std::string& Text, bool) {
  return Text;
}

bool IMailFlowContentSecurity::ExpandMessageFileVariables(TSMTPConnection&, const std::string&, bool, bool) {
  return false;
}

bool IMailFlowContentSecurity::RecipientAntispamEnabled(const std::string& Address) {
  return SMTPContentSecurity().RecipientAntispamEnabled(Address);
}

std::string IMailFlowContentSecurity::ApplyHeaderDirectives(TSMTPConnection&, const std::string& Message) {
  return Message;
}

std::string IMailFlowContentSecurity::ExpandFolderName(TSMTPConnection&, const std::string& Text, bool& Refused) {
  // Any "%%" refuses the text, even one that starts no variable; a single "%" passes.
  Refused = Text.find("%%") != std::string::npos;
  return Refused ? std::string() : Text;
}

std::unique_ptr<IRuleConditionMatcher> IMailFlowContentSecurity::NewRuleConditionMatcher() { return nullptr; }

bool IMailFlowContentSecurity::SaveRuleFiltersFile(const std::string&, const std::vector<TRuleFilterItem>&) {
  return false;
}

std::u16string IMailFlowContentSecurity::DecodeIMAPUTF7(const std::string& Name) {
  std::u16string out;
  // Going through unsigned char prevents sign extension where char is signed: byte 0xE9 becomes
  // 0x00E9, not 0xFFE9.
  for (const char c : Name) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  return out;
}

IMailFlowContentSecurity& MailFlowContentSecurity() { return gServed.Get(); }

IMailFlowContentSecurity* SetMailFlowContentSecurity(IMailFlowContentSecurity* calls) {
  return gServed.Set(calls, "SetMailFlowContentSecurity");
}

// Needs a Remove before it is called again: a second call in a row would get this layer back as
// the one below, and Below would lead to itself.
void TMailFlowContentSecurityLayer::Install() { FBelow = SetMailFlowContentSecurity(this); }

void TMailFlowContentSecurityLayer::Remove() {
  // Swapping is how the currently served object is learned. If it is not this layer, the next line
  // puts it back.
  IMailFlowContentSecurity* served = SetMailFlowContentSecurity(FBelow);
  if (served != this) SetMailFlowContentSecurity(served);
  FBelow = nullptr;
}

// FBelow is null before Install and after Remove; the built-in answers then end the chain.
IMailFlowContentSecurity& TMailFlowContentSecurityLayer::Below() { return FBelow ? *FBelow : gDefaults; }

std::string TMailFlowContentSecurityLayer::ExpandVariables(TSMTPConnection& Connection, const std::string& Text,
                                                           bool NoExternal) {
  return Below().ExpandVariables(Connection, Text, NoExternal);
}
bool TMailFlowContentSecurityLayer::ExpandMessageFileVariables(TSMTPConnection& Connection,
                                                               const std::string& BackupName, bool DotStuffed,
                                                               bool NoExternal) {
  return Below().ExpandMessageFileVariables(Connection, BackupName, DotStuffed, NoExternal);
}
bool TMailFlowContentSecurityLayer::RecipientAntispamEnabled(const std::string& Address) {
  return Below().RecipientAntispamEnabled(Address);
}
std::string TMailFlowContentSecurityLayer::ApplyHeaderDirectives(TSMTPConnection& Connection,
                                                                 const std::string& Message) {
  return Below().ApplyHeaderDirectives(Connection, Message);
}
std::string TMailFlowContentSecurityLayer::ExpandFolderName(TSMTPConnection& Connection, const std::string& Text,
                                                            bool& Refused) {
  return Below().ExpandFolderName(Connection, Text, Refused);
}
std::unique_ptr<IRuleConditionMatcher> TMailFlowContentSecurityLayer::NewRuleConditionMatcher() {
  return Below().NewRuleConditionMatcher();
}
bool TMailFlowContentSecurityLayer::SaveRuleFiltersFile(const std::string& FileName,
                                                        const std::vector<TRuleFilterItem>& Items) {
  return Below().SaveRuleFiltersFile(FileName, Items);
}
std::u16string TMailFlowContentSecurityLayer::DecodeIMAPUTF7(const std::string& Name) {
  return Below().DecodeIMAPUTF7(Name);
}

namespace {

class TIMAPNamesLayer final : public TMailFlowContentSecurityLayer {
public:
  constexpr TIMAPNamesLayer() = default;
  std::u16string DecodeIMAPUTF7(const std::string& Name) override {
    // One copy serves both the test and the call, so they cannot see different values.
    const TIMAPNameDecoder decoder = Decoder;
    return decoder ? decoder(Name) : Below().DecodeIMAPUTF7(Name);
  }
  TIMAPNameDecoder Decoder = nullptr;
};

constinit TIMAPNamesLayer gIMAPNames;

}  // namespace

void ServeMailFlowIMAPNames(TIMAPNameDecoder Decoder) {
  if (Decoder) {
    // The decoder is set before the layer is served and cleared only after it is withdrawn, so the
    // served layer has its decoder throughout.
    gIMAPNames.Decoder = Decoder;
    gIMAPNames.Install();
  } else {
    gIMAPNames.Remove();
    gIMAPNames.Decoder = nullptr;
  }
}

}  // namespace gs
