// Unit CommandUnit: the runtime core's shared objects, gathered from the
// unit's parts: the log types, numbered locks, thread-session pools and the
// unit's start-up (CommandUnitCore.h) and the central log writer
// (CommandUnitLog.h). The other parts of the unit (CommandUnitAccess,
// CommandUnitFiles, CommandUnitServer, ...) have headers of their own.
// No part of the runtime core includes this header: each includes the parts
// it uses, so that no part depends, through here, on the unit's start-up
// (CommandUnit.cpp), which uses them all.
#pragma once

#include "runtime/CommandUnitCore.h"
#include "runtime/CommandUnitLog.h"
