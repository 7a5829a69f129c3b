/* Netdisk library internals shared by its source files. */
#ifndef NDLIB_INT_H
#define NDLIB_INT_H

#include "ndlib.h"

/* Sets the handle's error pair (when there is a handle) and returns -1. */
int ndlib_fail(ndlib_handle *h, int subsys, int value);

/* Whether a device name is no name: none, or nothing but white space. The CCD
 * client drops white space from a value, and an empty value matches every
 * row. */
bool ndlib_no_name(const char *name);

#endif
