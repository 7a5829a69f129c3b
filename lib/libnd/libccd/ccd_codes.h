/* CCD result codes: 0 success, 1 to 84 one failure each (texts: ccd_perror). */
#ifndef CCD_CODES_H
#define CCD_CODES_H

#ifdef __cplusplus
extern "C" {
#endif

/* The codes, once: X(NAME, VALUE) for each, in order. Shared by the CCD client
 * library and the CCD file engine; on the wire a code travels as ccdd_ret,
 * whose values the client library checks against this list at build time. */
#define CCD_RESULT_CODES(X) \
    X(SUCCEED, 0)           \
    X(FAILED, 1)            \
    X(STRTOOLONG, 2)        \
    X(BADSTRING, 3)         \
    X(INPROGRESS, 4)        \
    X(NOCOLUMN, 5)          \
    X(NOTFORMAT, 6)         \
    X(COLEXISTS, 7)         \
    X(NOFORMAT, 8)          \
    X(INTEGRITY, 9)         \
    X(NOFILE, 10)           \
    X(UNDEFCODE, 11)        \
    X(BUFSMALL, 12)         \
    X(NOACCESS, 13)         \
    X(RPCTIMEDOUT, 14)      \
    X(NODATA, 15)           \
    X(NONODES, 16)          \
    X(NOCCDFILE, 17)        \
    X(EOF, 18)              \
    X(MALLOC, 19)           \
    X(SYNTAX, 20)           \
    X(NOTMASTER, 21)        \
    X(FREEZE, 22)           \
    X(FREEZEBUSY, 23)       \
    X(SHADOW, 24)           \
    X(RESTORE, 25)          \
    X(CONSISTENCY, 26)      \
    X(COPYBUF, 27)          \
    X(TCPIP, 28)            \
    X(GENNUM, 29)           \
    X(UNKNOWNCALL, 30)      \
    X(INVALID, 31)          \
    X(UPDATE, 32)           \
    X(FORMATEXISTS, 33)     \
    X(DUPRPC, 34)           \
    X(RPCERR, 35)           \
    X(FREEZECMD, 36)        \
    X(FREEZEARGS, 37)       \
    X(BADARG, 38)           \
    X(KEYNOTFORMAT, 39)     \
    X(ROWEXISTS, 40)        \
    X(ENTRYEXISTS, 41)      \
    X(DATEINTEG, 42)        \
    X(LENINTEG, 43)         \
    X(GENNUMINTEG, 44)      \
    X(MEMBINTEG, 45)        \
    X(CHKSUMINTEG, 46)      \
    X(SETEGID, 47)          \
    X(RESTORECONS, 48)      \
    X(VALIDCCD, 49)         \
    X(INVALIDCCD, 50)       \
    X(FORWARD, 51)          \
    X(UPDRECONFIG, 52)      \
    X(BADCLUSTER, 53)       \
    X(BADSTATE, 54)         \
    X(NOSHAREDDIR, 55)      \
    X(SELFCONN, 56)         \
    X(TOOMANYDELAYED, 57)   \
    X(NODELAYED, 58)        \
    X(DELAYEDCLOSE, 59)     \
    X(INTERRUPTED, 60)      \
    X(NOMATCH, 61)          \
    X(FILEIO, 62)           \
    X(NOSYNCFILE, 63)       \
    X(NOQUORUM, 64)         \
    X(PURIFYFOUND, 65)      \
    X(PURIFY, 66)           \
    X(UNIXCALL, 67)         \
    X(FREEZEEXEC, 68)       \
    X(BINDBLOCKED, 69)      \
    X(SLAVE, 70)            \
    X(BINDPORT, 71)         \
    X(RESTOREFILE, 72)      \
    X(FATAL, 73)            \
    X(NOENV, 74)            \
    X(BADSEPARATOR, 75)     \
    X(BADFILESIZE, 76)      \
    X(COLCOUNT, 77)         \
    X(BADHOST, 78)          \
    X(INITINCONS, 79)       \
    X(GENNUMSYNC, 80)       \
    X(MEMBERSHIP, 81)       \
    X(CONNWAIT, 82)         \
    X(NEWRECONFIG, 83)      \
    X(NOTUSED, 84)

#define CCD_R_ENUMERATOR_(name, value) CCD_R_##name = value,
enum ccd_result { CCD_RESULT_CODES(CCD_R_ENUMERATOR_) };
#undef CCD_R_ENUMERATOR_

#define CCD_R_MAX 84 /* highest defined code */

#ifdef __cplusplus
}
#endif

#endif
