/* CCD file engine: query. */
#ifndef CCDD_QUERY_H
#define CCDD_QUERY_H

#endif
