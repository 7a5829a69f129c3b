// Message log writer, internal to the tree (never installed): the mechanics
// every layer's numbered messages share, so that each layer keeps only its
// own forms and texts. A form of a layer reads:
//
//   void xx_unix_err(int number, int err, const char *fmt, ...) {
//       CL_MESSAGE_TEXT(m, fmt);
//       xx_report(number, m.frame("%s: %s (UNIX errno %d)", m.text(), strerror(err), err));
//   }
//
// The caller's text is formatted before the form reads any reason of its own
// (the membership client's error, errno), and errno is what the caller left
// for as long as the MessageText lives and again after it.
#ifndef CL_MESSAGE_H
#define CL_MESSAGE_H

#include <cerrno>
#include <cstdarg>
#include <cstddef>

#include "errorlog.h"

namespace cl {

// Keeps errno as the caller left it, whatever happens until it goes.
class ErrnoKeeper {
  public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;
    int saved() const { return saved_; }

  private:
    int saved_;
};

// Message texts are at most CL_MSG_LEN - 1 characters: a longer one is cut.
inline constexpr size_t CL_MSG_LEN = 256;

// One numbered message being formed: the caller's text, then the finished
// text the form frames it in, each in a buffer of CL_MSG_LEN bytes.
class MessageText {
  public:
    // Formats fmt with ap (cut; a format the C library refuses gives "").
    MessageText(const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
    MessageText(const MessageText &) = delete;
    MessageText &operator=(const MessageText &) = delete;

    const char *text() const { return text_; }
    // errno as the caller left it.
    int saved_errno() const { return keep_.saved(); }
    // Formats the finished text (cut; "" when the C library refuses the
    // format) and returns it; it stays valid while the MessageText lives.
    const char *frame(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

  private:
    ErrnoKeeper keep_;  // first: errno is saved before anything else runs
    char text_[CL_MSG_LEN];
    char done_[CL_MSG_LEN];
};

// Declares the MessageText name of the caller's format fmt and the variable
// arguments after it, in a function of the form f(..., fmt, ...).
#define CL_MESSAGE_TEXT(name, fmt)          \
    va_list name##_args;                    \
    va_start(name##_args, fmt);             \
    cl::MessageText name(fmt, name##_args); \
    va_end(name##_args)

// The identifier Prefix + number, in a buffer of the calling thread that the
// next call for the same prefix on that thread overwrites. Prefix is a
// layer's constant, for example
//     constexpr char kPrefix[] = CCDD_MSGID_PREFIX;  ...  cl::thread_msgid<kPrefix>(n)
template <const char *Prefix>
char *thread_msgid(int number) {
    thread_local char buf[MSGID_LEN];
    return make_msgid_num(buf, Prefix, number);
}

// Where console lines go: by default the standard error stream. A program
// that tells each failure in one line of its own (ccdfile) takes the lines of
// the layers below instead; the sink gets each finished line without its
// newline, with errno as the caller left it. nullptr restores the default.
// Set before other threads run.
using ConsoleSink = void (*)(const char *line);
void set_console_sink(ConsoleSink sink);

}  // namespace cl

#endif
