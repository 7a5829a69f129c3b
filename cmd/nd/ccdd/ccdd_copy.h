/* Internal to the engine's sources, not an interface: the copy at the heart of
 * every update, which writes the CCD file anew from its shadow line by line
 * and puts one change in on the way. ccdaddrmrow (ccdd_update.h) is its
 * public entry. Declares nothing outside C++. */
#ifndef CCDD_COPY_H
#define CCDD_COPY_H

#ifdef __cplusplus

#include <string_view>

struct ccd_db;

namespace ccdd_internal {

// What a successful copy learned of the text it wrote, for the step that
// reopens the new file: its length, and whether every line of it is plain (a
// comment, a blank line or a row with a ':' that is not a record row, at most
// CCD_MAX_LINE bytes with its newline, no NUL byte). The new file of a plain
// copy has no record row and no line the row reader refuses.
struct CopyShape {
    bool plain = false;
    long long length = 0;
};

// Copies source line by line to db->name (created or cut, never through a
// symbolic link), leaving out every old record line and inserting, dropping or
// replacing lines for key as mode (CCD_RW_*) says. Results as ccdaddrmrow.
// *shape (when not null) is set on success only.
int copy_file(ccd_db *db, const char *source, std::string_view key, std::string_view text, int mode,
              CopyShape *shape);

}  // namespace ccdd_internal

#endif /* __cplusplus */

#endif /* CCDD_COPY_H */
