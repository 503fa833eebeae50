// The DirectShow base classes as the project provides them.
#ifndef PLATFORM_DSHOW_BASECLASSES_H_
#define PLATFORM_DSHOW_BASECLASSES_H_

#include "platform/dshow/dshow.h"
#include "platform/win32/guard.h"
#include "platform/dshow/critsec.h"
#include "platform/dshow/combase.h"
#include "platform/dshow/mediatype.h"
#include "platform/dshow/allocator.h"
#include "platform/dshow/filter.h"
#include "platform/dshow/transform.h"
#include "platform/dshow/registration.h"

#endif  // PLATFORM_DSHOW_BASECLASSES_H_
