// IUnknown, IClassFactory and IPersist, the interface declaration macros and
// the GUIDs they carry.
#ifndef PLATFORM_COM_UNKNOWN_H_
#define PLATFORM_COM_UNKNOWN_H_

#include "platform/win32/win32.h"

#ifdef _WIN32
#include <objbase.h>
#include <unknwn.h>
#else

#define interface struct
#define PURE = 0
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT STDAPICALLTYPE
#define STDAPI_(type) extern "C" type STDAPICALLTYPE
#define EXTERN_C extern "C"
#define DECLSPEC_UUID(x)
#define MIDL_INTERFACE(x) struct
#define DECLSPEC_NOVTABLE

// A GUID constant usable in any number of translation units.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)               \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

DEFINE_GUID(GUID_NULL, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);
#define CLSID_NULL GUID_NULL
#define IID_NULL GUID_NULL
DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IPersist, 0x0000010C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// Interfaces have no virtual destructor: objects end in Release.
struct IUnknown {
  STDMETHOD(QueryInterface)(REFIID riid, void **ppv) PURE;
  STDMETHOD_(ULONG, AddRef)() PURE;
  STDMETHOD_(ULONG, Release)() PURE;
};
typedef IUnknown *LPUNKNOWN;

struct IClassFactory : public IUnknown {
  STDMETHOD(CreateInstance)(IUnknown *outer, REFIID riid, void **ppv) PURE;
  STDMETHOD(LockServer)(BOOL lock) PURE;
};
typedef IClassFactory *LPCLASSFACTORY;

struct IPersist : public IUnknown {
  STDMETHOD(GetClassID)(CLSID *clsid) PURE;
};

// Opaque interfaces that appear only as parameter types here.
struct IMoniker : public IUnknown {};
struct IEnumMoniker : public IUnknown {};
struct IBindCtx : public IUnknown {};
struct IPropertyBag : public IUnknown {};

#endif  // !_WIN32

#endif  // PLATFORM_COM_UNKNOWN_H_
