#include "VclBase.h"
