/*
 * Maps the voicemail server's texts onto the fields of a message and ties a downloaded attachment
 * file to the life of its object. Priority and sensitivity fall back to normal for an unlisted
 * text.
 */
#include "sync/CiscoVoicemailItems.h"

#include "Components/Lib/FileUnit.h"

namespace gs {

// Replaces the whole flag word: "true" gives 2, and other texts, "True" included, give 0.
void TCiscoItem::SetFlags(const std::string& Read) { Flags = Read == "true" ? kVoicemailSeenFlag : 0; }

void TCiscoItem::SetPriority(const std::string& Text) {
  Priority = Text == "Low" ? cpLow : Text == "Urgent" ? cpUrgent : cpNormal;
}

void TCiscoItem::SetSensitivity(const std::string& Text) {
  Sensitivity = Text == "Personal"       ? csPersonal
                : Text == "Private"      ? csPrivate
                : Text == "Confidential" ? csConfidential
                                         : csNormal;
}

void TCiscoItem::SetMsgType(const std::string& Text) {
  static constexpr struct {
    const char* Text;
    TCiscoMsgType Type;
  } kTypes[] = {{"Email", cmEmail}, {"DR", cmDR}, {"Voice", cmVoice}, {"RR", cmRR}, {"Fax", cmFax}, {"NDR", cmNDR}};
  for (const auto& t : kTypes)
    if (Text == t.Text) MsgType = t.Type;
}

TCiscoAttachment::~TCiscoAttachment() {
  if (!FilePath.empty()) DeleteFileUtf8(FilePath, true);
}

}  // namespace gs
