/* CCD file engine: the sync list, every format of the file with its sync text. */
#ifndef CCDD_SYNCLIST_H
#define CCDD_SYNCLIST_H

#ifdef __cplusplus
extern "C" {
#endif

struct ccd_db;

/* One format: the major key and the value of its "_sync" row, absent (NULL)
 * when that value is CCD_NOFREEZE. An element owns its texts; the list in
 * ccd_db.synclist owns its elements, in the order they were added, with unique
 * keys. All three allocations carry the tag "SYNCLIST". */
typedef struct ccdd_keyfmt {
    char *key;
    char *fmt;
    struct ccdd_keyfmt *next;
} ccdd_keyfmt;

/* A new element with copies of key and fmt (NULL for none), next NULL: 0, or
 * 19 when memory is exhausted (nothing allocated is kept, *element
 * untouched). */
int ccdd_alloc_keyfmt(const char *key, const char *fmt, ccdd_keyfmt **element);

/* Releases element and its texts. 0. */
int ccdd_free_keyfmt(ccdd_keyfmt *element);

/* Appends element to db's list, unless an element with its key is in the list
 * already: then element is released and the list is unchanged. The list owns
 * element in both cases. */
void ccdd_add_synclist(struct ccd_db *db, ccdd_keyfmt *element);

/* Unlinks and releases the first element with key: 0, or 1 when none has it. */
int ccdd_del_synclist(struct ccd_db *db, const char *key);

/* Releases every element of db's list; the list is then empty. */
void ccdd_free_synclist(struct ccd_db *db);

/* Rebuilds db's list from its open file: for every "_fmt" row, the two rows
 * after it are taken as its "_idx" and "_sync" rows. 0; 1 when reading fails
 * (also when a "_fmt" row is not followed by two more rows); 19 when memory is
 * exhausted. On failure the list holds the entries made so far. */
int ccdd_gen_synclist(struct ccd_db *db);

/* One debug message "SYNCLIST: <key> <fmt or ccd_nofreeze>" per element. */
void ccdd_print_synclist(struct ccd_db *db);

/* The first element when element is NULL, otherwise the one after it; NULL at
 * the end. */
ccdd_keyfmt *get_sync_list_elem(struct ccd_db *db, ccdd_keyfmt *element);

#ifdef __cplusplus
}
#endif

#endif
