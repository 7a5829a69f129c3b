// The result codes of the library and the protocol's ccdd_ret are one list:
// a code that differs between ccd_codes.h and ccdd.x fails the build.
#include "ccd_codes.h"
#include "ccdd.h"
#include "ccdlib.h"

// Two procedures of the protocol carry the names of two codes, and rpcgen
// defines them as macros over the enumerators; this file calls no procedure.
#undef CCDD_RESTORE
#undef CCDD_INTEGRITY

#define CCD_SAME_CODE_(name, value)                                  \
    static_assert(CCD_R_##name == (value) && CCDD_##name == (value), \
                  "CCD_R_" #name " and CCDD_" #name " must both be " #value);
CCD_RESULT_CODES(CCD_SAME_CODE_)
#undef CCD_SAME_CODE_

static_assert(CCD_R_MAX == CCD_R_NOTUSED && CCD_R_MAX == CCDD_NOTUSED, "the last code");
static_assert(CCD_NCODES == CCD_R_MAX + 1, "codes 0 .. CCD_R_MAX, none left out");
