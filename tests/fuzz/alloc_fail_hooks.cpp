// Counting allocation hooks for the allocation-failure test, put in place at link time with
// -Wl,--wrap: every call of the wrapped functions from the project's libraries and from libavcodec
// and libavutil (across their objects) is counted, and the call whose number equals the armed one
// fails as that function fails when memory is short.
//
// Covered: libavutil's av_malloc, av_mallocz, av_calloc, av_malloc_array, av_realloc, av_realloc_f,
// av_realloc_array, av_reallocp_array, av_fast_malloc, av_fast_mallocz, av_fast_realloc (and so
// every buffer, frame, pool and context allocation built on them, and the facade's aligned
// allocator); the platform's VtAlignedMalloc / VtAlignedMallocZ (sample buffers), CoTaskMemAlloc /
// CoTaskMemRealloc (media types, format blocks, pin names) and the non-throwing operator new and
// new[] (COM objects, pins, enumerators, the filter itself). Not covered: allocations inside one
// libavutil object (av_mallocz's own av_malloc, for instance: the outer call is the one counted),
// the throwing operator new of the test's own containers, and the C library's own.
#include "alloc_fail_hooks.h"

#include <cerrno>
#include <cstddef>
#include <new>

namespace vtalloc {

long g_calls = 0;
long g_failAt = 0;
long g_failed = 0;

void Arm(long n)
{
    g_calls = 0;
    g_failAt = n;
    g_failed = 0;
}

long Calls() { return g_calls; }
long Failed() { return g_failed; }

}  // namespace vtalloc

namespace {

bool Fail()
{
    const long n = ++vtalloc::g_calls;
    if (n != vtalloc::g_failAt)
        return false;
    ++vtalloc::g_failed;
    return true;
}

}  // namespace

extern "C" {

void *__real_av_malloc(size_t size);
void *__real_av_mallocz(size_t size);
void *__real_av_calloc(size_t nmemb, size_t size);
void *__real_av_malloc_array(size_t nmemb, size_t size);
void *__real_av_realloc(void *ptr, size_t size);
void *__real_av_realloc_f(void *ptr, size_t nelem, size_t elsize);
void *__real_av_realloc_array(void *ptr, size_t nmemb, size_t size);
int __real_av_reallocp_array(void *ptr, size_t nmemb, size_t size);
void __real_av_fast_malloc(void *ptr, unsigned int *size, size_t min_size);
void __real_av_fast_mallocz(void *ptr, unsigned int *size, size_t min_size);
void *__real_av_fast_realloc(void *ptr, unsigned int *size, size_t min_size);
void av_freep(void *ptr);
void av_free(void *ptr);

void *__wrap_av_malloc(size_t size) { return Fail() ? nullptr : __real_av_malloc(size); }
void *__wrap_av_mallocz(size_t size) { return Fail() ? nullptr : __real_av_mallocz(size); }
void *__wrap_av_calloc(size_t nmemb, size_t size) { return Fail() ? nullptr : __real_av_calloc(nmemb, size); }
void *__wrap_av_malloc_array(size_t nmemb, size_t size)
{
    return Fail() ? nullptr : __real_av_malloc_array(nmemb, size);
}
void *__wrap_av_realloc(void *ptr, size_t size) { return Fail() ? nullptr : __real_av_realloc(ptr, size); }
void *__wrap_av_realloc_f(void *ptr, size_t nelem, size_t elsize)
{
    if (Fail()) {  // av_realloc_f frees the block when it fails
        av_free(ptr);
        return nullptr;
    }
    return __real_av_realloc_f(ptr, nelem, elsize);
}
void *__wrap_av_realloc_array(void *ptr, size_t nmemb, size_t size)
{
    return Fail() ? nullptr : __real_av_realloc_array(ptr, nmemb, size);
}
int __wrap_av_reallocp_array(void *ptr, size_t nmemb, size_t size)
{
    if (Fail()) {  // frees the block and clears the pointer
        av_freep(ptr);
        return -ENOMEM;
    }
    return __real_av_reallocp_array(ptr, nmemb, size);
}
void __wrap_av_fast_malloc(void *ptr, unsigned int *size, size_t min_size)
{
    if (min_size > *size && Fail()) {
        av_freep(ptr);
        *size = 0;
        return;
    }
    __real_av_fast_malloc(ptr, size, min_size);
}
void __wrap_av_fast_mallocz(void *ptr, unsigned int *size, size_t min_size)
{
    if (min_size > *size && Fail()) {
        av_freep(ptr);
        *size = 0;
        return;
    }
    __real_av_fast_mallocz(ptr, size, min_size);
}
void *__wrap_av_fast_realloc(void *ptr, unsigned int *size, size_t min_size)
{
    if (min_size > *size && Fail()) {
        *size = 0;
        return nullptr;
    }
    return __real_av_fast_realloc(ptr, size, min_size);
}

void *__real_VtAlignedMalloc(size_t size);
void *__real_VtAlignedMallocZ(size_t size);
void *__wrap_VtAlignedMalloc(size_t size) { return Fail() ? nullptr : __real_VtAlignedMalloc(size); }
void *__wrap_VtAlignedMallocZ(size_t size) { return Fail() ? nullptr : __real_VtAlignedMallocZ(size); }

void *__real_CoTaskMemAlloc(size_t size);
void *__real_CoTaskMemRealloc(void *block, size_t size);
void *__wrap_CoTaskMemAlloc(size_t size) { return Fail() ? nullptr : __real_CoTaskMemAlloc(size); }
void *__wrap_CoTaskMemRealloc(void *block, size_t size)
{
    return Fail() ? nullptr : __real_CoTaskMemRealloc(block, size);
}

// operator new(size_t, const std::nothrow_t &) and operator new[](size_t, const std::nothrow_t &)
void *__real__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t &tag);
void *__real__ZnamRKSt9nothrow_t(size_t size, const std::nothrow_t &tag);
void *__wrap__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t &tag)
{
    return Fail() ? nullptr : __real__ZnwmRKSt9nothrow_t(size, tag);
}
void *__wrap__ZnamRKSt9nothrow_t(size_t size, const std::nothrow_t &tag)
{
    return Fail() ? nullptr : __real__ZnamRKSt9nothrow_t(size, tag);
}

}  // extern "C"
