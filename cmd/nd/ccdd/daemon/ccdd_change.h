// The CCD daemon protocol's changes (format, add_unique, remove, rmformat,
// restorelib), checked against a CCD file and turned into the one engine
// update each asks for. Shared by every daemon that serves the protocol, so
// that a request is refused the same way whoever serves it.
#ifndef CCDD_CHANGE_H
#define CCDD_CHANGE_H

#include <string>

#include "ccdd.h" /* the protocol's records (generated) */

struct ccd_db;

namespace ccdd_change {

// An engine update: the operation code (CCD_OP_*) and its data, without the
// request header (generation number and date) and without the terminator.
struct Change {
    int code = 0;
    std::string data;
};

// The library call a served procedure carries (4, 6, 5, 8, 7, 10, 17 for
// procedures 1, 2, 3, 4, 11, 13, 16), or 0 for a procedure the client
// library never calls.
int libcall_of(int proc);

// Whether proc is one of the five changes.
bool is_change(int proc);

// Checks the request of change procedure proc against db (open, as a query
// reads it) and fills *out. 0, or the result the request is refused with
// before anything is touched: 2, 3, 7 bad texts or columns; 5, 77 columns
// that do not fit the format; 6 restore rows of another shape; 8 no format;
// 33 a format that exists; 40 a row that exists; 41 rows that remain; 61
// nothing to remove; 19. The caller then runs the engine's own checks
// (ccdd_check_update) on the request it builds.
int check(ccd_db *db, int proc, const ccdd_union_req &req, Change *out);

// The engine's update request for a change: the generation number and the
// date (at most 20 characters of it) in the header, then the data and its
// terminator.
std::string request(const Change &change, int gennum, const char *date);

}  // namespace ccdd_change

#endif
