/* The three standard descriptors of a program, made safe before it opens
 * anything. */
#ifndef CL_STDFDS_H
#define CL_STDFDS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. A program
 * started with one of them closed (by a daemon manager, a cron job, "1>&-")
 * would otherwise get it back from its first open: a CCD file or a lock file
 * opened on descriptor 1 or 2 then receives the program's output and its
 * messages. Every program of this tree (ccdfile, vrel, the stand-ins) calls it
 * first thing in main, before any other call opens a descriptor. Returns 0, or
 * -1 when /dev/null cannot be opened; the program should then exit with a
 * failure status without writing anything. */
int cl_std_fds(void);

#ifdef __cplusplus
}
#endif

#endif
