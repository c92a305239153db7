#include "platform/VclBase.h"
