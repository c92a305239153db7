// Unit DomainUnit: the served domains, gathered from the unit's parts: the
// domain list, its name index and alias groups, the outside calls and the
// unit's start-up (DomainUnitCore.h), the alias relations
// (DomainUnitAliases.h), each domain's settings record (DomainUnitConfig.h)
// and the domains' side files (DomainUnitFiles.h).
// No part includes this header: each includes the parts it uses.
#pragma once

#include "accounts/DomainUnitAliases.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/DomainUnitFiles.h"
