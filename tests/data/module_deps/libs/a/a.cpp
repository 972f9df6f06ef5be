/*
 * Makes library a depend on library b through one call.
 */
#include "libs/b/b.h"

int a() { return b(); }
