/* CCD file engine: update. */
#ifndef CCDD_UPDATE_H
#define CCDD_UPDATE_H

#endif
