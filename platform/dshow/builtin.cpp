// The platform's own creatable classes: the memory allocator and the filter
// mapper, registered as class objects of the process.
#include "platform/dshow/allocator.h"
#include "platform/dshow/mapper.h"
#include "platform/dshow/registration.h"

namespace {

// A class factory that lives as long as the process and, unlike the
// module's factories, does not keep the module loaded.
class BuiltinFactory : public IClassFactory {
 public:
  explicit BuiltinFactory(LPFNNewCOMObject create) : m_create(create) {}
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *ppv = static_cast<IClassFactory *>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(LPUNKNOWN outer, REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer && !IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
    HRESULT hr = S_OK;
    CUnknown *object = m_create(outer, &hr);
    if (!object) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    object->NonDelegatingAddRef();
    hr = object->NonDelegatingQueryInterface(riid, ppv);
    object->NonDelegatingRelease();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

 private:
  LPFNNewCOMObject m_create;
};

BuiltinFactory g_allocator_factory(CMemAllocator::CreateInstance);
BuiltinFactory g_mapper_factory(CFilterMapper2::CreateInstance);
bool RegisterOnce() {
  DWORD cookie;
  CoRegisterClassObject(CLSID_MemoryAllocator, &g_allocator_factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                        &cookie);
  CoRegisterClassObject(CLSID_FilterMapper2, &g_mapper_factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  return true;
}

}  // namespace

void VtRegisterBuiltinClasses() {
  static const bool registered = RegisterOnce();
  (void)registered;
}
