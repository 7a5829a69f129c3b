// CCD file engine: the last-configuration flag and the time functions.
#include <atomic>
#include <cstring>
#include <ctime>

#include "ccdd_support.h"

namespace {

std::atomic<int> full_restart{0};

}  // namespace

extern "C" void set_up_last_config(int value) {
    full_restart.store(value);
}

extern "C" int up_last_config(void) {
    // A nonzero value of any kind reads back as 1.
    return full_restart.load() != 0 ? 1 : 0;
}

extern "C" time_t ccd_abstime(void) {
    return time(nullptr);
}

// Returns ctime's static buffer without its newline, or an empty static string when ctime fails;
// the caller must not free it, and a later ctime call overwrites it.
extern "C" char *ccd_getcurtime(void) {
    static char unknown[] = "";
    time_t now = time(nullptr);
    char *text = ctime(&now);
    if (text == nullptr)
        return unknown;
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n')
        text[n - 1] = '\0';
    return text;
}
