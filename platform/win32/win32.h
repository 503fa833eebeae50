// The project's stand-in for the parts of Win32 the module and its hosts use.
#ifndef PLATFORM_WIN32_WIN32_H_
#define PLATFORM_WIN32_WIN32_H_

#include "platform/win32/types.h"
#include "platform/win32/hresult.h"
#include "platform/win32/sync.h"
#include "platform/win32/debug.h"
#include "platform/win32/memory.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"
#include "platform/win32/guard.h"

#endif  // PLATFORM_WIN32_WIN32_H_
