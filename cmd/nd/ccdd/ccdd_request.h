/* Internal to the engine's sources, not an interface: an update request taken
 * apart. Its header gives the new generation number and date; the data of
 * each of the five operations is checked and turned into the one change the
 * copy makes (a key, a text and a rewrite mode). Declares nothing outside
 * C++. */
#ifndef CCDD_REQUEST_H
#define CCDD_REQUEST_H

#ifdef __cplusplus

#include <cstddef>
#include <cstring>
#include <string_view>

#include "ccdd_format.h"

struct ccd_db;

namespace ccdd_internal {

// A bounded text builder over a caller's buffer; remembers overflow.
class Text {
  public:
    Text(char *buf, size_t size) : buf_(buf), size_(size) { buf_[0] = '\0'; }
    Text &add(std::string_view s) {
        if (len_ + s.size() >= size_) {
            over_ = true;
            return *this;
        }
        memcpy(buf_ + len_, s.data(), s.size());
        len_ += s.size();
        buf_[len_] = '\0';
        return *this;
    }
    size_t len() const { return len_; }
    bool over() const { return over_; }
    const char *c_str() const { return buf_; }
    std::string_view view() const { return {buf_, len_}; }

  private:
    char *buf_;
    size_t size_;
    size_t len_ = 0;
    bool over_ = false;
};

// 1 when the request's date (at most 20 characters of it) can stand in a
// record (ccdd_date_fits_record). request has at least
// CCD_REQ_HEADER_SIZE bytes.
bool request_date_fits(const char *request);

// Stores the request's generation number and date in db->new_gennum and
// db->new_date and sets *data to its operation data: at most length - 25
// bytes, ending early at a terminator. 0, or 38 for a null request or one
// shorter than its header (db untouched).
int take_request(ccd_db *db, const char *request, int length, std::string_view *data);

// The one change an operation asks of the copy: the CCD file written anew
// from its shadow, with text put in for key as mode (CCD_RW_*) says. A format
// creation also carries the sync value for the sync list (null for
// CCD_NOFREEZE). key, text and sync point into the edit's own buffers, except
// a key restore's text, which points into the request data.
struct Edit {
    std::string_view key;
    std::string_view text;
    int mode = 0;
    const char *sync = nullptr;

    char key_buf[CCD_KEY_SIZE];
    char text_buf[3 * (CCD_MAX_TEXT + 2) + 1];
    char sync_buf[CCD_VALUE_SIZE];

    Edit() = default;
    Edit(const Edit &) = delete;
    Edit &operator=(const Edit &) = delete;
};

// Checks the data of operation code (CCD_OP_*) and fills *edit. 0; 6 fewer
// elements than the operation needs (tested first), or a key restore without
// ':'; 2 more than 32 ':'-separated elements, an element over 1033
// characters, or a built row, format line or key over 1024 characters; 3 a
// key that is empty, holds ':' or white space or begins with CCD_CHK, or a
// newline in a format element; 31 an unknown code.
int decode_operation(int code, std::string_view data, Edit *edit);

}  // namespace ccdd_internal

#endif /* __cplusplus */

#endif /* CCDD_REQUEST_H */
