// Fuzz target: the consistency record parser on arbitrary values, and the
// verifying open and the record writer on arbitrary files. Besides the
// sanitizers it checks the promises: a parsed record written out again parses
// to the same fields; a file that verifies has its record at its length with
// the checksum of the text before it; and a file without any record that
// takes a new one verifies afterwards.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "ccd_codes.h"
#include "ccdd_consistency.h"
#include "ccdd_db.h"
#include "ccdd_format.h"
#include "ccdd_open.h"
#include "ccdd_query.h"
#include "ccdd_support.h"
#include "harness.h"
#include "quiet_log.h"

namespace {

using fuzz::check;

std::string g_path;

std::string read_all() {
    std::string out;
    FILE *f = fopen(g_path.c_str(), "rb");
    if (f == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
    }
    fclose(f);
    return out;
}

void parse(const std::string &value) {
    ccd_consistency rec;
    if (extract_consistency(value.c_str(), &rec) != CCD_R_SUCCEED) {
        return;
    }
    check(strlen(rec.date) <= CCD_DATE_READ_MAX && strlen(rec.members) <= CCD_MEMBERS_MAX);
    if (strchr(rec.date, ':') != nullptr || strchr(rec.members, ':') != nullptr) {
        abort();
    }
    char again[CCD_MEMBERS_MAX + 128];
    snprintf(again, sizeof again, "%s:%ld:%d:%d:%s:%lld:", rec.date, static_cast<long>(rec.gennum),
             rec.length, rec.restore, rec.members, static_cast<long long>(rec.checksum));
    ccd_consistency back;
    check(extract_consistency(again, &back) == CCD_R_SUCCEED);
    check(ccdcompare_consistency(&rec, &back) == CCD_R_SUCCEED);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz_quiet_stderr(argc, argv);
    g_path = fuzz::scratch_file("fzcons");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    parse(std::string(reinterpret_cast<const char *>(data), size));

    if (!fuzz::write_all(g_path, data, size)) {
        return 0;
    }
    ccd_db db;
    memset(&db, 0, sizeof db);
    db.name = g_path.c_str();
    if (ccdopen(&db, CCD_OPEN_RDONLY) == CCD_R_SUCCEED) {
        check(db.length >= 0 && static_cast<size_t>(db.length) < size);
        check(memcmp(data + db.length, CCD_CHK, CCD_CHK_LEN) == 0);
        check(ccdd_checksum_text(data, static_cast<size_t>(db.length)) == db.checksum);
    }
    ccdclose(&db);

    // A file that has no record row at all and reads cleanly takes a new
    // record and then verifies.
    if (ccdopen(&db, CCD_OPEN_RW) == CCD_R_SUCCEED) {
        char *value = nullptr;
        int found = ccdmatch(&db, CCD_CHK, &value);
        ccd_free(value, "VAL");
        db.new_gennum = 5;
        snprintf(db.new_date, sizeof db.new_date, "%s", "Mon Dec 21 02h15m34");
        int r = ccdaddconsistent(&db, CCD_RESTORE_FULL);
        ccdclose(&db);
        // A last line of a full line's length without its newline is no
        // longer readable once the newline is added; leave that one out.
        const void *nl = memrchr(data, '\n', size);
        size_t last = nl == nullptr
                          ? size
                          : size - 1 - static_cast<size_t>(static_cast<const uint8_t *>(nl) - data);
        if (found == CCD_R_EOF && last < CCD_MAX_LINE) {
            check(r == CCD_R_SUCCEED);
            check(ccdopen(&db, CCD_OPEN_RDONLY) == CCD_R_SUCCEED);
            check(db.gennum == 5);
            std::string now = read_all();
            check(now.compare(0, size, reinterpret_cast<const char *>(data), size) == 0);
            ccdclose(&db);
        }
    }
    return 0;
}
