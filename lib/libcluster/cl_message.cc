// The shared mechanics of numbered messages: the caller's text and its frame.
#include "cl_message.h"

#include <cstdio>

#include "cl_string.h"

namespace cl {

MessageText::MessageText(const char *fmt, va_list ap) {
    cl_vformat_bounded(text_, sizeof text_, fmt, ap);
    done_[0] = '\0';
}

const char *MessageText::frame(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    cl_vformat_bounded(done_, sizeof done_, fmt, ap);
    va_end(ap);
    return done_;
}

}  // namespace cl
