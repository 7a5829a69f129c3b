/* CCD file engine: db. */
#ifndef CCDD_DB_H
#define CCDD_DB_H

#endif
