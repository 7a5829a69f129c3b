// Update requests taken apart: the header, and each operation's data checked
// and turned into the key, text and mode of the copy.
#include "ccdd_request.h"

#include <string.h>

#include <cstdint>

#include "ccd_codes.h"
#include "ccdd_consistency.h"
#include "ccdd_db.h"
#include "ccdd_query.h"
#include "ccdd_stream.h"
#include "ccdd_support.h"
#include "ccdd_text.h"
#include "ccdd_update.h"

namespace ccdd_internal {

namespace {

// The ':'-separated elements of operation data, split by extract_element:
// more than CCD_MAX_COLS elements, or an element longer than
// CCD_MAX_ELEM characters, is refused with 2 (the query engine refuses
// such lists the same way). The element count is tested before that refusal,
// so data with too few elements gives 6 whatever their length.
struct Elements {
    char e[CCD_MAX_COLS][CCD_ELEM_SIZE];
    int n = 0;
    int split = CCD_R_SUCCEED;  // extract_element's result
};

bool has_ws(std::string_view s) {
    for (char c : s) {
        if (ccdd_text::is_ws(c))
            return true;
    }
    return false;
}

// A key the file can hold: a reader takes a key up to white space or ':', and
// every rewrite drops lines beginning with the record's keyword. Anything else
// would be written but read back as another key, or lost at the next update.
int check_key(std::string_view key) {
    if (key.empty() || key.find(CCD_SEP) != std::string_view::npos || has_ws(key) ||
        key.substr(0, CCD_CHK_LEN) == std::string_view(CCD_CHK, CCD_CHK_LEN))
        return CCD_R_BADSTRING;
    return CCD_R_SUCCEED;
}

// The data of an operation on a key split into elements, of which there are
// at least fewest and the first is a key the file can hold.
int split_keyed(std::string_view data, int fewest, Elements *el) {
    el->split = extract_element(data.data(), static_cast<int>(data.size()), &el->n, el->e);
    if (el->n < fewest)
        return CCD_R_NOTFORMAT;
    if (el->split != CCD_R_SUCCEED)
        return el->split;
    return check_key(el->e[0]);
}

// A line built into a Text longer than the CCD limit.
bool too_long(const Text &t, size_t start) {
    return t.over() || t.len() - start > CCD_MAX_TEXT;
}

void set_key(Edit *edit, std::string_view key) {
    Text k(edit->key_buf, sizeof edit->key_buf);
    k.add(key);
    edit->key = k.view();
}

// The edit of a text built in the edit's buffer as one line: 2 when it is
// longer than a CCD text may be.
int set_edit(Edit *edit, const Text &t, int mode, std::string_view key) {
    if (too_long(t, 0))
        return CCD_R_STRTOOLONG;
    edit->text = t.view();
    edit->mode = mode;
    set_key(edit, key);
    return CCD_R_SUCCEED;
}

// "K:INDEX:SYNC:COL...": the three format rows of K, to go in at the end.
int decode_format(std::string_view data, Edit *edit) {
    Elements el;
    int r = split_keyed(data, 4, &el);
    if (r != CCD_R_SUCCEED)
        return r;
    // A newline in any part would split the format rows into other lines.
    for (int i = 1; i < el.n; ++i) {
        if (strchr(el.e[i], '\n') != nullptr)
            return CCD_R_BADSTRING;
    }
    Text t(edit->text_buf, sizeof edit->text_buf);
    t.add(el.e[0]).add(CCD_FMT_SUFFIX);
    for (int i = 3; i < el.n; ++i)
        t.add(CCD_SEP_STR).add(el.e[i]);
    if (too_long(t, 0))
        return CCD_R_STRTOOLONG;
    t.add("\n");
    size_t start = t.len();
    t.add(el.e[0]).add(CCD_IDX_SUFFIX).add(CCD_SEP_STR).add(el.e[1]);
    if (too_long(t, start))
        return CCD_R_STRTOOLONG;
    t.add("\n");
    start = t.len();
    t.add(el.e[0]).add(CCD_SYNC_SUFFIX).add(CCD_SEP_STR).add(el.e[2]);
    if (too_long(t, start))
        return CCD_R_STRTOOLONG;
    t.add("\n");
    edit->text = t.view();
    edit->mode = CCD_RW_ADD;
    set_key(edit, el.e[0]);
    Text(edit->sync_buf, sizeof edit->sync_buf).add(el.e[2]);
    edit->sync = strcmp(edit->sync_buf, CCD_NOFREEZE) == 0 ? nullptr : edit->sync_buf;
    return CCD_R_SUCCEED;
}

// "K\nVALUE": the row K:VALUE. Lines after the value are ignored: only the
// first two are split, so that what follows them is neither limited nor
// refused.
int decode_add(std::string_view data, Edit *edit) {
    size_t end = data.find('\n');
    if (end != std::string_view::npos)
        end = data.find('\n', end + 1);
    if (end == std::string_view::npos)
        end = data.size();
    char lines[2][CCD_ELEM_SIZE];
    int n = 0;
    int split = separate_elements(data.data(), static_cast<int>(end), &n, lines, 2);
    if (n < 2)
        return CCD_R_NOTFORMAT;
    if (split != CCD_R_SUCCEED)
        return split;  // a line longer than an element: 2
    std::string_view key = lines[0];
    Text row(edit->text_buf, sizeof edit->text_buf);
    row.add(key).add(CCD_SEP_STR).add(lines[1]);
    int r = set_edit(edit, row, CCD_RW_ADD, key);
    return r != CCD_R_SUCCEED ? r : check_key(key);
}

// The data of an operation on a key split into elements (at least fewest),
// and the one line build makes of them, as the edit.
template <class Build>
int decode_keyed(std::string_view data, int fewest, int mode, Edit *edit, Build build) {
    Elements el;
    int r = split_keyed(data, fewest, &el);
    if (r != CCD_R_SUCCEED)
        return r;
    Text t(edit->text_buf, sizeof edit->text_buf);
    build(el, t);
    return set_edit(edit, t, mode, el.e[0]);
}

// "K:VALUE...": the columns every row to drop must match.
int decode_remove(std::string_view data, Edit *edit) {
    return decode_keyed(data, 2, CCD_RW_REMOVE, edit, [](const Elements &el, Text &row) {
        row.add(el.e[0]);
        for (int i = 1; i < el.n; ++i)
            row.add(CCD_SEP_STR).add(el.e[i]);
    });
}

// "K": the format rows of K.
int decode_rmformat(std::string_view data, Edit *edit) {
    return decode_keyed(data, 1, CCD_RW_REMOVE, edit,
                        [](const Elements &el, Text &t) { t.add(el.e[0]).add(CCD_FMT_SUFFIX); });
}

// "K:ROW\nROW...": the new rows of K, as a terminated text.
int decode_keyrestore(std::string_view data, Edit *edit) {
    // extract_key reads up to the first ':' of a terminated text; data that
    // ends before any ':' within the request has no key.
    size_t colon = data.find(CCD_SEP);
    if (colon == std::string_view::npos)
        return CCD_R_NOTFORMAT;
    int r = extract_key(data.data(), edit->key_buf, CCD_MAX_TEXT + 1);
    if (r == 1)
        return CCD_R_NOTFORMAT;
    if (r != 0)
        return CCD_R_STRTOOLONG;  // longer than 1024 characters
    if ((r = check_key(edit->key_buf)) != CCD_R_SUCCEED)
        return r;
    edit->key = edit->key_buf;
    edit->text = data.substr(colon + 1);
    edit->mode = CCD_RW_REPLACE;
    return CCD_R_SUCCEED;
}

}  // namespace

bool request_date_fits(const char *request) {
    char date[CCD_REQ_DATE_SIZE];
    memcpy(date, request + sizeof(int32_t), sizeof date);
    date[CCD_REQ_DATE_SIZE - 1] = '\0';
    return ccdd_date_fits_record(date) != 0;
}

int take_request(ccd_db *db, const char *request, int length, std::string_view *data) {
    if (request == nullptr || length < CCD_REQ_HEADER_SIZE)
        return CCD_R_BADARG;
    int32_t gennum = 0;
    memcpy(&gennum, request, sizeof gennum);
    char date[CCD_REQ_DATE_SIZE + 1];
    memcpy(date, request + sizeof gennum, CCD_REQ_DATE_SIZE);
    date[CCD_REQ_DATE_SIZE - 1] = '\0';  // the 21st byte: at most 20 characters
    db->new_gennum = gennum;
    ccdd_db_set_date(db->new_date, date, CCD_DATE_MAX);
    const char *p = request + CCD_REQ_HEADER_SIZE;
    size_t max = static_cast<size_t>(length - CCD_REQ_HEADER_SIZE);
    *data = std::string_view(p, strnlen(p, max));
    return CCD_R_SUCCEED;
}

int decode_operation(int code, std::string_view data, Edit *edit) {
    switch (code) {
        case CCD_OP_FORMAT:
            return decode_format(data, edit);
        case CCD_OP_ADD:
            return decode_add(data, edit);
        case CCD_OP_REMOVE:
            return decode_remove(data, edit);
        case CCD_OP_RMFORMAT:
            return decode_rmformat(data, edit);
        case CCD_OP_KEYRESTORE:
            return decode_keyrestore(data, edit);
        default:
            return CCD_R_INVALID;
    }
}

}  // namespace ccdd_internal
