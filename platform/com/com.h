// The project's stand-in for the parts of COM the module and its hosts use.
#ifndef PLATFORM_COM_COM_H_
#define PLATFORM_COM_COM_H_

#include "platform/win32/win32.h"
#include "platform/com/unknown.h"
#include "platform/com/guid.h"
#include "platform/com/taskmem.h"
#include "platform/com/registry.h"
#include "platform/com/cocreate.h"

#endif  // PLATFORM_COM_COM_H_
