// CCD file engine: the sync list of the open database.

#include "ccdd_synclist.h"

#include <string.h>

#include "ccdd_db.h"
#include "ccdd_query.h"
#include "ccdd_stream.h"
#include "ccdd_support.h"

namespace {

// Keeps a linked list of a CCD file's formats in db->synclist, each element holding a major key
// and its sync text. A rebuild empties the list, rewinds the stream and turns each group of three
// rows into one element, which is allocated, filled and appended in that order. The update code
// changes the same list one element at a time as formats are created and removed.
const char kTag[] = "SYNCLIST";

char *dup_text(const char *text) {
    size_t n = strlen(text) + 1;
    char *p = static_cast<char *>(ccd_malloc(n, kTag));
    if (p != nullptr) {
        memcpy(p, text, n);
    }
    return p;
}

bool ends_with_fmt(const char *key) {
    size_t n = strlen(key);
    size_t s = sizeof(CCD_FMT_SUFFIX) - 1;
    // The length test comes first so that key + n - s cannot point before the key; a key that is
    // just the suffix also matches.
    return n >= s && strcmp(key + n - s, CCD_FMT_SUFFIX) == 0;
}

}  // namespace

extern "C" {

int ccdd_alloc_keyfmt(const char *key, const char *fmt, ccdd_keyfmt **element) {
    ccdd_keyfmt *e = static_cast<ccdd_keyfmt *>(ccd_malloc(sizeof *e, kTag));
    if (e == nullptr) {
        return CCD_R_MALLOC;
    }
    e->next = nullptr;
    e->fmt = nullptr;
    e->key = dup_text(key);
    if (e->key == nullptr) {
        ccd_free(e, kTag);
        return CCD_R_MALLOC;
    }
    if (fmt != nullptr) {
        e->fmt = dup_text(fmt);
        if (e->fmt == nullptr) {
            ccd_free(e->key, kTag);
            ccd_free(e, kTag);
            return CCD_R_MALLOC;
        }
    }
    *element = e;
    return CCD_R_SUCCEED;
}

int ccdd_free_keyfmt(ccdd_keyfmt *element) {
    if (element != nullptr) {
        ccd_free(element->key, kTag);
        ccd_free(element->fmt, kTag);
        ccd_free(element, kTag);
    }
    return CCD_R_SUCCEED;
}

void ccdd_add_synclist(ccd_db *db, ccdd_keyfmt *element) {
    ccdd_keyfmt **link = &db->synclist;
    // link is the address of the pointer to the next element, so an empty list and the tail are
    // appended to by the same store.
    for (; *link != nullptr; link = &(*link)->next) {
        if (strcmp((*link)->key, element->key) == 0) {
            ccdd_free_keyfmt(element);
            return;
        }
    }
    element->next = nullptr;
    *link = element;
}

int ccdd_del_synclist(ccd_db *db, const char *key) {
    for (ccdd_keyfmt **link = &db->synclist; *link != nullptr; link = &(*link)->next) {
        if (strcmp((*link)->key, key) == 0) {
            ccdd_keyfmt *gone = *link;
            *link = gone->next;
            ccdd_free_keyfmt(gone);
            return 0;
        }
    }
    // run_operation passes this 1 on as its own result, so removing a format that is not listed
    // makes the update fail.
    return 1;
}

void ccdd_free_synclist(ccd_db *db) {
    while (db->synclist != nullptr) {
        ccdd_keyfmt *gone = db->synclist;
        db->synclist = gone->next;
        ccdd_free_keyfmt(gone);
    }
}

int ccdd_gen_synclist(ccd_db *db) {
    ccdd_free_synclist(db);
    if (db->stream == nullptr || ccd_rewind(db->stream) < 0) {
        return 1;
    }
    char key[CCD_KEY_SIZE];
    char value[CCD_VALUE_SIZE];
    int r;
    // r is needed after the loop: end of file means success, while another code becomes 1.
    while ((r = do_read(db, key, value)) == CCD_R_SUCCEED) {
        if (!ends_with_fmt(key)) {
            continue;
        }
        // The "_idx" and "_sync" rows follow; their keys are not examined.
        if (do_read(db, key, value) != CCD_R_SUCCEED || do_read(db, key, value) != CCD_R_SUCCEED) {
            return 1;
        }
        ccdd_debug_msg("DOREAD: %s, %s", key, value);
        size_t n = strlen(key);
        size_t s = sizeof(CCD_SYNC_SUFFIX) - 1;
        // key now holds the third row's key: cutting five characters turns "abc_sync" into "abc",
        // and a key no longer than the suffix becomes empty.
        key[n > s ? n - s : 0] = '\0';
        // fmt points into value, which the next row overwrites, so the element must hold its own
        // copy.
        const char *fmt = strcmp(value, CCD_NOFREEZE) == 0 ? nullptr : value;
        ccdd_keyfmt *e = nullptr;
        int a = ccdd_alloc_keyfmt(key, fmt, &e);
        if (a != CCD_R_SUCCEED) {
            return a;
        }
        ccdd_add_synclist(db, e);
    }
    ccdd_print_synclist(db);
    return r == CCD_R_EOF ? 0 : 1;
}

void ccdd_print_synclist(ccd_db *db) {
    for (ccdd_keyfmt *e = db->synclist; e != nullptr; e = e->next) {
        ccdd_debug_msg("SYNCLIST: %s %s", e->key, e->fmt != nullptr ? e->fmt : CCD_NOFREEZE);
    }
}

ccdd_keyfmt *get_sync_list_elem(ccd_db *db, ccdd_keyfmt *element) {
    return element == nullptr ? db->synclist : element->next;
}

}  // extern "C"
