/* CCD file engine: shadow. */
#ifndef CCDD_SHADOW_H
#define CCDD_SHADOW_H

#endif
