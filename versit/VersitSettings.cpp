#include "versit/VersitSettings.h"

#include "db/StructureUnit.h"
#include "versit/LDAPUnit.h"

namespace gs {

void PublishVersitSettings() {
  const TMailServer& m = MailServer();
  // The record's zero is the safe default: certificates checked.
  LDAPSetSettings({!m.Get(TMailServer::LDAPNoCertificateCheck), m.Get(TMailServer::LDAPCAFile)});
}

}  // namespace gs
