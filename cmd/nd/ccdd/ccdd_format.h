/* CCD file engine: format. */
#ifndef CCDD_FORMAT_H
#define CCDD_FORMAT_H

#endif
