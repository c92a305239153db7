/*
 * Builds the high layer's value by adding one to Low()'s result.
 */
#include "high/High.h"
#include "low/Low.h"
int High() { return Low() + 1; }
