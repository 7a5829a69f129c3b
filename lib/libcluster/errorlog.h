/* Message log writer: numbered messages to the system log or the console. */
#ifndef ERRORLOG_H
#define ERRORLOG_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Message identifiers: a component prefix ending in '.', then the number. */
#define MSGID_LEN 64 /* buffer size; identifiers have at most 63 characters */
#define VREL_MSGID_PREFIX "QUAMcluster.vrel."
#define CCDLIB_MSGID_PREFIX "QUAMcluster.ccd.ccdlib."
#define CCDD_MSGID_PREFIX "QUAMcluster.ccd.ccdd."

/* Builds prefix + number text in buf (MSGID_LEN bytes): the prefix is copied
 * (cut at 63 characters), then as much of the number text as fits in 63
 * characters. Returns buf. */
char *make_msgid(char buf[MSGID_LEN], const char *prefix, const char *number);

/* As make_msgid with the number written with "%d". */
char *make_msgid_num(char buf[MSGID_LEN], const char *prefix, int number);

/* Priority of a numbered message: 1000-1999 info (6), 2000-2999 notice (5),
 * 3000-3999 warning (4), anything else error (3). */
int log_prio(int number);

/* Name of a system-log priority as the console line shows it; "unknown error"
 * outside 0..7. */
const char *log_prio_name(int priority);

/* Sends one message to the system log under the identity "ID[<id>]", facility
 * local0. The text (at most 1023 characters, longer ones are cut) is passed as
 * literal text. errno is unchanged on return. */
void log_error(int priority, const char *id, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void log_syslog(int priority, const char *id, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

/* Writes "<time> <host> ID[<id>]: (<priority name>) <text>\n" on the standard
 * error stream, in three writes. errno is unchanged on return. */
void show_error(int priority, const char *id, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void console_syslog(int priority, const char *id, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

/* The node's host name into buf (at most len - 1 characters). Returns 0, or -1
 * when the system cannot tell it. */
int cl_sysinfo_hostname(char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
