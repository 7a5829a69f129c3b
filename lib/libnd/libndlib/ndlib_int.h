/* Netdisk library internals shared by its source files. */
#ifndef NDLIB_INT_H
#define NDLIB_INT_H

#include "ndlib.h"

/* Sets the handle's error pair (when there is a handle) and returns -1. */
int ndlib_fail(ndlib_handle *h, int subsys, int value);

#endif
