/* CCD file engine: stream. */
#ifndef CCDD_STREAM_H
#define CCDD_STREAM_H

#endif
