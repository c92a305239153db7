#include "smtp/SMTPUnitSpool.h"

#include "Components/Lib/UtilsUnit.h"
#include "smtp/SMTPUnitConnection.h"

namespace gs {

void SaveCheckpointRecipients(const TSMTPConnection& connection) {
  const std::string text = std::to_string(connection.Recipients) + "\r\n" + connection.Recipient + "\r\n";
  SaveStringToFile(text, connection.FileName + kCheckpointFileSuffix, false, false, true, true);
}

}  // namespace gs
