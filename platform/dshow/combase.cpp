// CBaseObject, CUnknown, GetInterface and the class factory.
#include "platform/dshow/combase.h"

LONG CBaseObject::m_cObjects = 0;
LONG CClassFactory::m_cLocked = 0;

CBaseObject::CBaseObject(LPCTSTR name) : m_pName(name) { InterlockedIncrement(&m_cObjects); }

CBaseObject::~CBaseObject() { InterlockedDecrement(&m_cObjects); }

LONG CBaseObject::ObjectsActive() { return InterlockedExchangeAdd(&m_cObjects, 0); }

CUnknown::CUnknown(LPCTSTR name, LPUNKNOWN outer)
    : CBaseObject(name),
      m_cRef(0),
      // Not aggregated: the object's own non-delegating IUnknown is the owner.
      m_pUnknown(outer ? outer : &m_NonDelegating) {
  m_NonDelegating.self = this;
}

CUnknown::CUnknown(LPCTSTR name, LPUNKNOWN outer, HRESULT *) : CUnknown(name, outer) {}

CUnknown::~CUnknown() {}

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown)) {
    return GetInterface(&m_NonDelegating, ppv);
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef() {
  LONG ref = InterlockedIncrement(&m_cRef);
  return static_cast<ULONG>(ref > 1 ? ref : 1);
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease() {
  LONG ref = InterlockedDecrement(&m_cRef);
  if (ref == 0) {
    // A reference taken and dropped again by the destructor must not
    // delete the object a second time.
    m_cRef++;
    delete this;
    return 0;
  }
  return static_cast<ULONG>(ref > 1 ? ref : 1);
}

HRESULT WINAPI GetInterface(LPUNKNOWN unknown, void **ppv) {
  if (!ppv) return E_POINTER;
  *ppv = unknown;
  unknown->AddRef();
  return NOERROR;
}

CClassFactory::CClassFactory(const CFactoryTemplate *templ)
    : CBaseObject(TEXT("Class factory")), m_pTemplate(templ), m_cRef(0) {}

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
    *ppv = static_cast<IClassFactory *>(this);
    AddRef();
    return NOERROR;
  }
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CClassFactory::Release() {
  LONG ref = InterlockedDecrement(&m_cRef);
  if (ref == 0) {
    delete this;
    return 0;
  }
  return static_cast<ULONG>(ref);
}

STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN outer, REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // An aggregated object is handed out only as its non-delegating IUnknown.
  if (outer && !IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
  HRESULT hr = NOERROR;
  CUnknown *object = m_pTemplate->CreateInstance(outer, &hr);
  if (!object) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  if (FAILED(hr)) {
    delete object;
    return hr;
  }
  // The count goes to 1 and back, so an object that refuses riid is freed.
  object->NonDelegatingAddRef();
  hr = object->NonDelegatingQueryInterface(riid, ppv);
  object->NonDelegatingRelease();
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

STDMETHODIMP CClassFactory::LockServer(BOOL lock) {
  if (lock)
    InterlockedIncrement(&m_cLocked);
  else
    InterlockedDecrement(&m_cLocked);
  return NOERROR;
}
