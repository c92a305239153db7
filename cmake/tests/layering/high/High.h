/*
 * Declares High() without including Low.h, so includers don't see Low().
 */
#pragma once
int High();
