// COM identity and reference counting through the three kinds of
// QueryInterface (non-delegating, delegating, aggregated), the class factory,
// GUID strings and the task allocator.
#include <gtest/gtest.h>

#include <string>

#include "platform/dshow/baseclasses.h"

namespace {

// {5E0F2A41-8C3D-4B7E-A1F2-6D9C0B3E7A12}
VT_DEFINE_GUID(IID_ITestValue, 0x5E0F2A41, 0x8C3D, 0x4B7E, 0xA1, 0xF2, 0x6D, 0x9C, 0x0B, 0x3E, 0x7A, 0x12);
// {5E0F2A41-8C3D-4B7E-A1F2-6D9C0B3E7A13}
VT_DEFINE_GUID(IID_ITestOuter, 0x5E0F2A41, 0x8C3D, 0x4B7E, 0xA1, 0xF2, 0x6D, 0x9C, 0x0B, 0x3E, 0x7A, 0x13);

// The two test interfaces have one method each, returning a fixed number, so a call shows which
// object answered: 7 comes from CInner and 11 from COuter.
struct ITestValue : public IUnknown {
  STDMETHOD_(int, Value)() PURE;
};
struct ITestOuter : public IUnknown {
  STDMETHOD_(int, OuterValue)() PURE;
};

// Counts living CInner objects through the constructor and destructor, which lets a test check the
// very release that destroys one.
int g_inner_alive = 0;

// The object has two sets of IUnknown methods. The non-delegating ones work on its own count,
// while those that ITestValue callers reach are forwarded to the owner by DECLARE_IUNKNOWN.
// Without an outer object the owner is the object itself, so both sets end at the same count.
class CInner : public CUnknown, public ITestValue {
 public:
  explicit CInner(LPUNKNOWN outer) : CUnknown(TEXT("Inner"), outer) { ++g_inner_alive; }
  ~CInner() override { --g_inner_alive; }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    // The cast picks the ITestValue part of the object. The pointer leaves as void *, so an
    // unadjusted this would give callers the wrong method table.
    if (IsEqualIID(riid, IID_ITestValue)) return GetInterface(static_cast<ITestValue *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP_(int) Value() override { return 7; }
  // Reads this object's own count. Under aggregation it does not move when clients add references,
  // because those go to the outer object.
  LONG Count() const { return m_cRef; }
};

// Aggregates a CInner and exposes its ITestValue as its own.
class COuter : public CUnknown, public ITestOuter {
 public:
  COuter() : CUnknown(TEXT("Outer"), nullptr) {
    // Passing the owner makes the inner object forward its delegating calls to this object.
    m_inner = new CInner(GetOwner());
    // Takes the inner object's own reference, paired with the release in the destructor. A
    // delegating AddRef would count on the outer object, which would then keep itself alive.
    m_inner->NonDelegatingAddRef();
  }
  ~COuter() override { m_inner->NonDelegatingRelease(); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_ITestOuter)) return GetInterface(static_cast<ITestOuter *>(this), ppv);
    // The query has to be the non-delegating one. The delegating version would come back to this
    // method through the owner and recurse without end. The reference it adds still lands on the
    // outer object, since the returned ITestValue delegates its AddRef.
    if (IsEqualIID(riid, IID_ITestValue)) return m_inner->NonDelegatingQueryInterface(riid, ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP_(int) OuterValue() override { return 11; }
  LONG Count() const { return m_cRef; }
  CInner *m_inner;
};


// The count starts at zero, and the first query brings it to 1. The ITestValue pointer makes it 2,
// and the repeated IUnknown query raises it to 3 until again is released.
TEST(ComIdentity, NonDelegatingAndDelegatingShareOneCount) {
  CInner *object = new CInner(nullptr);
  IUnknown *unknown = nullptr;
  ASSERT_EQ(object->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void **>(&unknown)), S_OK);
  EXPECT_EQ(object->Count(), 1);

  ITestValue *value = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_ITestValue, reinterpret_cast<void **>(&value)), S_OK);
  EXPECT_EQ(value->Value(), 7);
  EXPECT_EQ(object->Count(), 2);

  // Identity: every interface answers IUnknown with the same pointer.
  IUnknown *again = nullptr;
  ASSERT_EQ(value->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&again)), S_OK);
  EXPECT_EQ(again, unknown);
  again->Release();

  // Failures add no reference.
  void *none = reinterpret_cast<void *>(1);
  EXPECT_EQ(value->QueryInterface(IID_ITestOuter, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(value->QueryInterface(IID_ITestValue, nullptr), E_POINTER);
  EXPECT_EQ(object->Count(), 2);

  // AddRef and Release return the new count, here 3 and then 2. The next release leaves 1, held by
  // unknown, and the last one reaches 0 and destroys the object.
  EXPECT_EQ(value->AddRef(), 3u);
  EXPECT_EQ(value->Release(), 2u);
  value->Release();
  EXPECT_EQ(g_inner_alive, 1);
  EXPECT_EQ(unknown->Release(), 0u);
  EXPECT_EQ(g_inner_alive, 0);
}

// Four pointers are taken in turn: unknown, value, outer_if and identity. Each adds one to the
// outer count, giving 4, even though value belongs to the inner object, whose own count stays at
// 1.
TEST(ComIdentity, AggregatedInterfacesDelegateToTheOuterObject) {
  COuter *outer = new COuter;
  IUnknown *unknown = nullptr;
  ASSERT_EQ(outer->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void **>(&unknown)), S_OK);

  ITestValue *value = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_ITestValue, reinterpret_cast<void **>(&value)), S_OK);
  EXPECT_EQ(value->Value(), 7);
  // The inner object's interface counts on the outer object.
  EXPECT_EQ(outer->Count(), 2);
  EXPECT_EQ(outer->m_inner->Count(), 1);

  // From the inner interface the outer's other interfaces and IUnknown are reached.
  ITestOuter *outer_if = nullptr;
  ASSERT_EQ(value->QueryInterface(IID_ITestOuter, reinterpret_cast<void **>(&outer_if)), S_OK);
  EXPECT_EQ(outer_if->OuterValue(), 11);
  IUnknown *identity = nullptr;
  ASSERT_EQ(value->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&identity)), S_OK);
  // A client holding only the inner interface must see the outer object's identity, otherwise one
  // object would appear as two.
  EXPECT_EQ(identity, unknown);
  EXPECT_EQ(outer->Count(), 4);
  identity->Release();
  outer_if->Release();
  value->Release();
  EXPECT_EQ(g_inner_alive, 1);
  unknown->Release();
  EXPECT_EQ(g_inner_alive, 0) << "releasing the outer object frees the inner one";
}

// Creation functions for the factory cases.
CUnknown *CALLBACK CreateInner(LPUNKNOWN outer, HRESULT *) { return new CInner(outer); }
// Reports a reason through phr, which the factory has to pass on unchanged.
CUnknown *CALLBACK CreateFails(LPUNKNOWN, HRESULT *phr) {
  *phr = E_ACCESSDENIED;
  return nullptr;
}
// Returns null without setting an error, so the factory has to supply E_OUTOFMEMORY itself.
CUnknown *CALLBACK CreateNothing(LPUNKNOWN, HRESULT *) { return nullptr; }

TEST(ClassFactory, CreatesAndReportsFailures) {
  CFactoryTemplate templ{VT_WIDE("Inner"), &IID_ITestValue, CreateInner, nullptr, nullptr};
  CClassFactory *factory = new CClassFactory(&templ);
  // A new factory has a count of zero. This is its only lasting reference, so the Release at the
  // end returns 0.
  factory->AddRef();
  // Taken as a baseline, since other objects may be alive already; only a difference would show a
  // leaked object.
  LONG objects = CBaseObject::ObjectsActive();

  ITestValue *value = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITestValue, reinterpret_cast<void **>(&value)), S_OK);
  EXPECT_EQ(value->Value(), 7);
  EXPECT_EQ(value->Release(), 0u);

  // An object that does not serve the interface is freed again.
  void *p = reinterpret_cast<void *>(1);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITestOuter, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(CBaseObject::ObjectsActive(), objects);

  // Aggregation hands out only IUnknown.
  COuter outer;
  EXPECT_EQ(factory->CreateInstance(outer.GetOwner(), IID_ITestValue, &p), E_NOINTERFACE);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITestValue, nullptr), E_POINTER);

  CFactoryTemplate failing{VT_WIDE("Fails"), &IID_ITestValue, CreateFails, nullptr, nullptr};
  CFactoryTemplate empty{VT_WIDE("Nothing"), &IID_ITestValue, CreateNothing, nullptr, nullptr};
  // These two live on the stack and are never given a reference, so they must not be released
  // either.
  CClassFactory f1(&failing), f2(&empty);
  EXPECT_EQ(f1.CreateInstance(nullptr, IID_IUnknown, &p), E_ACCESSDENIED);
  EXPECT_EQ(f2.CreateInstance(nullptr, IID_IUnknown, &p), E_OUTOFMEMORY);

  EXPECT_FALSE(CClassFactory::IsLocked());
  // The lock is held per class and not per factory, as IsLocked is static. It has to be undone
  // here or it would carry over into later tests.
  factory->LockServer(TRUE);
  EXPECT_TRUE(CClassFactory::IsLocked());
  factory->LockServer(FALSE);
  EXPECT_EQ(factory->Release(), 0u);
}

TEST(GuidStrings, BraceFormRoundTripAndMalformedInput) {
  // Formatting gives upper-case digits, while parsing below accepts lower case for the same value.
  const GUID filter = {0x6A1C3E70, 0x2B8D, 0x4F19, {0x9C, 0x47, 0x0E, 0x5B, 0xD2, 0xA8, 0xF3, 0x61}};
  EXPECT_EQ(VtGuidToString(filter), "{6A1C3E70-2B8D-4F19-9C47-0E5BD2A8F361}");
  GUID parsed;
  ASSERT_TRUE(VtGuidFromString("{6a1c3e70-2b8d-4f19-9c47-0e5bd2a8f361}", &parsed));
  EXPECT_EQ(parsed, filter);
  // In order: empty, no closing brace, no braces at all, an underscore in place of the last
  // hyphen, G as a hex digit, and a character after the closing brace.
  for (const char *bad : {"", "{6A1C3E70-2B8D-4F19-9C47-0E5BD2A8F361", "6A1C3E70-2B8D-4F19-9C47-0E5BD2A8F361",
                          "{6A1C3E70-2B8D-4F19-9C47_0E5BD2A8F361}", "{6A1C3E7G-2B8D-4F19-9C47-0E5BD2A8F361}",
                          "{6A1C3E70-2B8D-4F19-9C47-0E5BD2A8F361}x"})
    EXPECT_FALSE(VtGuidFromString(bad, &parsed)) << bad;

  WCHAR wide[VT_GUID_STRING_LENGTH];
  // The returned length includes the terminating zero: 38 characters for the braced form plus one.
  // A buffer one character shorter gives 0, and that call must leave wide intact because it is
  // parsed next.
  EXPECT_EQ(StringFromGUID2(filter, wide, VT_GUID_STRING_LENGTH), VT_GUID_STRING_LENGTH);
  EXPECT_EQ(StringFromGUID2(filter, wide, VT_GUID_STRING_LENGTH - 1), 0);
  CLSID clsid;
  EXPECT_EQ(CLSIDFromString(wide, &clsid), S_OK);
  EXPECT_EQ(clsid, filter);
  EXPECT_EQ(CLSIDFromString(VT_WIDE("{nonsense}"), &clsid), CO_E_CLASSSTRING);
}

TEST(TaskAllocator, AllocatesFreesAndRefusesHugeSizes) {
  void *p = CoTaskMemAlloc(100);
  ASSERT_NE(p, nullptr);
  // The block may move, so the old pointer is replaced by the result.
  p = CoTaskMemRealloc(p, 200);
  ASSERT_NE(p, nullptr);
  CoTaskMemFree(p);
  // Freeing null is allowed and does nothing.
  CoTaskMemFree(nullptr);
  // Asks for 2^40 bytes, one tebibyte. The cast comes first because shifting a 32-bit int by 40 is
  // undefined.
  EXPECT_EQ(CoTaskMemAlloc(static_cast<SIZE_T>(1) << 40), nullptr);
}

}  // namespace
