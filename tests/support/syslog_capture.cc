// Interposed system-log entry points: each call is recorded in memory instead
// of reaching the machine's log. With _FORTIFY_SOURCE, syslog compiles to
// __syslog_chk, so both spellings are defined.
#undef _FORTIFY_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

#include <mutex>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Takes the place of the C library's system-log functions and keeps their calls in one State for
// the whole process, guarded by its mutex. Every logging entry point ends in record(), which
// stores the text with the identity, option and facility then in force. SyslogCapture holds no
// data of its own: it reads and clears the shared State, so captures alive together see the same
// records.
struct State {
    std::mutex mu;
    std::vector<testsupport::SyslogRecord> records;
    std::string ident;
    int option = -1;
    int facility = -1;
    bool open = false;
    int opens = 0;
    int closes = 0;
};

// Built on first use, so logging from a static constructor works too.
State &state() {
    static State *s = new State;  // never destroyed: calls may come during exit
    return *s;
}

__attribute__((format(printf, 2, 0))) void record(int priority, const char *fmt, va_list ap) {
    // Longer messages are cut to 8191 bytes and the terminator.
    char buf[8192];
    vsnprintf(buf, sizeof buf, fmt, ap);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    testsupport::SyslogRecord r;
    r.ident = s.ident;
    r.option = s.option;
    r.facility = s.facility;
    r.priority = priority;
    r.text = buf;
    r.open = s.open;
    s.records.push_back(r);
}

}  // namespace

extern "C" {

void openlog(const char *ident, int option, int facility) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.ident = ident ? ident : "";
    s.option = option;
    s.facility = facility;
    s.open = true;
    ++s.opens;
}

void closelog(void) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // Option and facility stay as they were, so a message sent after closelog shows the old values
    // with open false.
    s.open = false;
    s.ident.clear();
    ++s.closes;
}

void vsyslog(int priority, const char *fmt, va_list ap) {
    record(priority, fmt, ap);
}

void syslog(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    record(priority, fmt, ap);
    va_end(ap);
}

// The unnamed int is the fortify flag, which plays no part in the record.
__attribute__((format(printf, 3, 0))) void __vsyslog_chk(int priority, int, const char *fmt,
                                                         va_list ap) {
    record(priority, fmt, ap);
}

__attribute__((format(printf, 3, 4))) void __syslog_chk(int priority, int, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    record(priority, fmt, ap);
    va_end(ap);
}

}  // extern "C"

namespace testsupport {

SyslogCapture::SyslogCapture() {
    clear();
}
SyslogCapture::~SyslogCapture() {
    clear();
}

std::vector<SyslogRecord> SyslogCapture::records() const {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.records;
}

int SyslogCapture::opens() const {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.opens;
}

int SyslogCapture::closes() const {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.closes;
}

void SyslogCapture::clear() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // Only the history is reset; identity, option, facility and open still describe the log as the
    // program last left it.
    s.records.clear();
    s.opens = 0;
    s.closes = 0;
}

}  // namespace testsupport
