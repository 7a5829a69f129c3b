// An in-memory index of one version of a CCD file, for answering queries
// without a scan: the rows as the engine's row reader reads them, the first
// row of every key, the first run of rows of every key (the rows a query
// reads), and for every column of a key's rows a table from value to rows.
// Built once per version; immutable afterwards, so any number of threads may
// query it at once.
//
// Answers are those of the engine's query entry (ccdd_query_ccd) byte for
// byte; an answer of CCDD_LARGE_RESULT bytes or more, and every query on a
// file whose scan the reader stopped (a line it refuses), is left to the
// engine (answer() says so).
#ifndef CCDD_INDEX_H
#define CCDD_INDEX_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ccdd.h"

struct ccd_db;

namespace ccdd_daemon {

class Index {
  public:
    // Reads every row of db (open; its stream is rewound and read to the
    // end). nullptr when memory runs out.
    static std::unique_ptr<Index> build(ccd_db *db);

    // Fills *res as ccdd_query_ccd would for this version and returns true;
    // false when the engine must answer. res's data is allocated with
    // ccd_malloc (release with ccdd_query_res_free).
    bool answer(const char *major_key, const char *col_names, const char *col_entries,
                unsigned int len, ccdd_trans_res *res) const;

    int32_t gennum() const { return gennum_; }

  private:
    struct Row {
        std::string key;
        std::string value;
    };
    struct Run {
        std::vector<size_t> rows;  // indexes into rows_, in file order
        int columns = -1;          // the rows' column count; -2 when they differ
        // per column: value -> positions in rows (ascending); "" holds the
        // rows whose column is empty, which match any search value
        std::vector<std::unordered_map<std::string, std::vector<size_t>>> by_column;
    };

    int query(const std::string &key, const char *names, const char *values, int limit,
              std::string *out, long long *length) const;

    int32_t gennum_ = -1;
    long long file_size_ = 0;
    bool whole_ = true;  // the reader got to the end of the file
    std::vector<Row> rows_;
    std::unordered_map<std::string, size_t> first_;
    std::unordered_map<std::string, Run> runs_;
};

}  // namespace ccdd_daemon

#endif
