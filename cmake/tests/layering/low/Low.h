/*
 * Declares the function High() builds on; includes nothing from high.
 */
#pragma once
int Low();
