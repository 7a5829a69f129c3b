// An in-memory index of one version of a CCD file, for answering queries
// without a scan: the rows as the engine's row reader reads them, the first
// row of every key, the first run of rows of every key (the rows a query
// reads), and for every column of a key's rows a table from value to rows.
// Built once per version; immutable afterwards, so any number of threads may
// query it at once.
//
// Memory. A version's index is made of many small pieces, built on whichever
// worker thread installs the version and freed on whichever thread lets go
// of it last; from the allocator's heaps, a daemon that installs several
// versions a second keeps every worker's heap at the size of a few indexes,
// nearly all of it free. So each index takes its memory from mappings of its
// own (a bump allocator over anonymous mappings, the first sized from the
// file), never from the heap, and gives them back whole when it goes.
//
// Answers are those of the engine's query entry (ccdd_query_ccd) byte for
// byte; an answer of CCDD_LARGE_RESULT bytes or more, and every query on a
// file whose scan the reader stopped (a line it refuses), is left to the
// engine (answer() says so).
#ifndef CCDD_INDEX_H
#define CCDD_INDEX_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ccdd.h"

struct ccd_db;

namespace ccdd_daemon {

class Index {
  public:
    // Reads every row of db (open; its stream is rewound and read to the
    // end). nullptr when the stream cannot be rewound.
    static std::unique_ptr<Index> build(ccd_db *db);

    // Fills *res as ccdd_query_ccd would for this version and returns true;
    // false when the engine must answer. res's data is allocated with
    // ccd_malloc (release with ccdd_query_res_free).
    bool answer(const char *major_key, const char *col_names, const char *col_entries,
                unsigned int len, ccdd_trans_res *res) const;

    int32_t gennum() const { return gennum_; }

    // The bytes mapped for every index alive in the process (none once all
    // are gone).
    static size_t mapped_bytes();

    Index(const Index &) = delete;
    Index &operator=(const Index &) = delete;

  private:
    // Anonymous mappings, each given back as a whole; counted in
    // mapped_bytes(). No mapping to be had ends the process (as a failed
    // allocation does in this build).
    class Mappings : public std::pmr::memory_resource {
        void *do_allocate(size_t bytes, size_t align) override;
        void do_deallocate(void *p, size_t bytes, size_t align) override;
        bool do_is_equal(const std::pmr::memory_resource &o) const noexcept override {
            return this == &o;
        }
    };
    template <typename T>
    using Vec = std::pmr::vector<T>;
    template <typename T>
    using Map = std::pmr::unordered_map<std::string_view, T>;

    // The texts of a row, in the index's memory.
    struct Row {
        std::string_view key;
        std::string_view value;
    };
    struct Run {
        explicit Run(std::pmr::memory_resource *m) : rows(m), by_column(m) {}
        Vec<size_t> rows;  // indexes into rows_, in file order
        int columns = -1;  // the rows' column count; -2 when they differ
        // per column: value -> positions in rows (ascending); "" holds the
        // rows whose column is empty, which match any search value
        Vec<Map<Vec<size_t>>> by_column;
    };

    explicit Index(size_t first_mapping);
    std::string_view keep(const char *text);

    int query(const std::string &key, const char *names, const char *values, int limit,
              std::string *out, long long *length) const;

    int32_t gennum_ = -1;
    long long file_size_ = 0;
    bool whole_ = true;  // the reader got to the end of the file
    // Declared before what lives in it, so that it goes last.
    Mappings mappings_;
    std::pmr::monotonic_buffer_resource memory_;
    Vec<Row> rows_;
    Map<size_t> first_;
    Map<Run> runs_;
};

}  // namespace ccdd_daemon

#endif
