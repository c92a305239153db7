// Part of unit SMTPUnit.
// What the runtime core's system backup needs of the subsystems above it
// (runtime/ControlTools.h): the database copies (the accounts and antispam
// databases through the database layer, the directory cache through its
// own migration), the primary domain's administrator and the warning mail,
// composed and sent by the engine. The engine is the highest of those
// subsystems, so it serves them all at the SMTP unit's start-up; the
// groupware steps answer nothing until the groupware serves them.
#pragma once

namespace gs {

void InstallBackupServices();
void RemoveBackupServices();

}  // namespace gs
