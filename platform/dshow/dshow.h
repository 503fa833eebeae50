// DirectShow's interfaces, structures, identifiers and codes.
#ifndef PLATFORM_DSHOW_DSHOW_H_
#define PLATFORM_DSHOW_DSHOW_H_

#include "platform/com/com.h"
#include "platform/dshow/types.h"
#include "platform/dshow/interfaces.h"
#include "platform/dshow/guids.h"
#include "platform/dshow/errors.h"

#endif  // PLATFORM_DSHOW_DSHOW_H_
