// COM object base classes: the object count that DllCanUnloadNow reads,
// CUnknown with its non-delegating IUnknown (aggregation), GetInterface, and
// the class factory that serves the module's factory templates.
#ifndef PLATFORM_DSHOW_COMBASE_H_
#define PLATFORM_DSHOW_COMBASE_H_

#include "platform/dshow/dshow.h"

// The IUnknown of an object itself, distinct from the (possibly outer)
// IUnknown its interfaces delegate to.
struct INonDelegatingUnknown {
  virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void **ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};
typedef INonDelegatingUnknown *PNDUNKNOWN;

// Counts the live objects of the module (its copy of the base classes).
class CBaseObject {
 public:
  explicit CBaseObject(LPCTSTR name);
  virtual ~CBaseObject();
  CBaseObject(const CBaseObject &) = delete;
  CBaseObject &operator=(const CBaseObject &) = delete;

  static LONG ObjectsActive();

 protected:
  LPCTSTR m_pName;

 private:
  static LONG m_cObjects;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
 public:
  // outer: the controlling IUnknown when aggregated, else null (the object
  // is then its own owner).
  CUnknown(LPCTSTR name, LPUNKNOWN outer);
  CUnknown(LPCTSTR name, LPUNKNOWN outer, HRESULT *phr);

  // IUnknown only; anything else gives E_NOINTERFACE.
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
  // Deletes the object when the count reaches 0.
  ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

  // The IUnknown that the object's interfaces delegate to.
  LPUNKNOWN GetOwner() const { return m_pUnknown; }
  // The object's own IUnknown, whose methods are the non-delegating ones
  // (what an aggregating object holds, and what QueryInterface for
  // IID_IUnknown gives when the object is not aggregated).
  LPUNKNOWN NonDelegatingUnknown() { return &m_NonDelegating; }

  ~CUnknown() override;

 protected:
  volatile LONG m_cRef;

 private:
  // A real IUnknown in front of the non-delegating methods.
  struct NonDelegatingAdapter : public IUnknown {
    CUnknown *self;
    STDMETHOD(QueryInterface)(REFIID riid, void **ppv) override { return self->NonDelegatingQueryInterface(riid, ppv); }
    STDMETHOD_(ULONG, AddRef)() override { return self->NonDelegatingAddRef(); }
    STDMETHOD_(ULONG, Release)() override { return self->NonDelegatingRelease(); }
  };
  NonDelegatingAdapter m_NonDelegating;
  LPUNKNOWN const m_pUnknown;
};

// Stores unknown in *ppv with a reference added; E_POINTER when ppv is null.
HRESULT WINAPI GetInterface(LPUNKNOWN unknown, void **ppv);

// The delegating IUnknown of an interface implemented by a CUnknown.
#define DECLARE_IUNKNOWN                                                           \
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {                  \
    return GetOwner()->QueryInterface(riid, ppv);                                  \
  }                                                                                \
  STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }          \
  STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }

// Creation and initialisation functions of a factory template.
typedef CUnknown *(CALLBACK *LPFNNewCOMObject)(LPUNKNOWN outer, HRESULT *phr);
typedef void(CALLBACK *LPFNInitRoutine)(BOOL loading, const CLSID *clsid);

class CFactoryTemplate {
 public:
  const WCHAR *m_Name;
  const CLSID *m_ClsID;
  LPFNNewCOMObject m_lpfnNew;
  LPFNInitRoutine m_lpfnInit;
  const AMOVIESETUP_FILTER *m_pAMovieSetup_Filter;

  BOOL IsClassID(REFCLSID clsid) const { return IsEqualCLSID(*m_ClsID, clsid); }
  CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr) const { return m_lpfnNew(outer, phr); }
};

// The module's templates, defined by the module.
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

// The class factory for one template.
class CClassFactory : public IClassFactory, public CBaseObject {
 public:
  explicit CClassFactory(const CFactoryTemplate *templ);

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  // E_POINTER (ppv null); E_NOINTERFACE when aggregated and riid is not
  // IUnknown; the creation function's failure (E_OUTOFMEMORY when it gives
  // no object); else the object's answer for riid.
  STDMETHODIMP CreateInstance(LPUNKNOWN outer, REFIID riid, void **ppv) override;
  STDMETHODIMP LockServer(BOOL lock) override;

  static BOOL IsLocked() { return m_cLocked > 0; }

 private:
  const CFactoryTemplate *const m_pTemplate;
  volatile LONG m_cRef;
  static LONG m_cLocked;
};

#endif  // PLATFORM_DSHOW_COMBASE_H_
