// The filter object: creation, its interfaces and reference count, its pins, and the thread count
// taken from the processor probe.
#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "conversion/cpu_probe.h"
#include "platform/dshow/registration.h"
#include "test_access.h"

// The non-throwing allocation that object creation uses, made to fail on demand.
std::atomic<bool> g_failNothrowNew{false};

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    if (g_failNothrowNew.load())
        return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

// The module's registration exports (filter/Registration.cpp).
STDAPI DllRegisterServer();
STDAPI DllUnregisterServer();

namespace {

using vtfilter::FilterRef;

// The object's reference count, read through AddRef/Release of its IUnknown.
ULONG RefCount(IUnknown *unknown)
{
    unknown->AddRef();
    return unknown->Release();
}

TEST(FilterObject, QueryInterfaceServesTheCustomAndBaseInterfaces)
{
    FilterRef f;
    ASSERT_NE(nullptr, f.get());
    IUnknown *unknown = nullptr;
    ASSERT_EQ(S_OK, f->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void **>(&unknown)));
    const ULONG base = RefCount(unknown);

    // A null result pointer: E_POINTER and no reference added.
    EXPECT_EQ(E_POINTER, unknown->QueryInterface(IID_IKovVantrelControl, nullptr));
    EXPECT_EQ(base, RefCount(unknown));

    const IID *served[] = {&IID_IKovVantrelControl, &IID_IKovMediaSampleCallback, &IID_IKovVantrelConfig,
                           &IID_IKovVantrelDiagnostics, &IID_IBaseFilter, &IID_IMediaFilter,
                           &IID_IPersist,           &IID_IAMovieSetup,           &IID_IUnknown};
    for (const IID *iid : served) {
        SCOPED_TRACE(VtGuidToString(*iid));
        IUnknown *p = nullptr;
        ASSERT_EQ(S_OK, unknown->QueryInterface(*iid, reinterpret_cast<void **>(&p)));
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(base + 1, RefCount(unknown));
        // Its AddRef and Release change the object's one count; its QueryInterface answers for
        // the whole object.
        EXPECT_EQ(base + 2, p->AddRef());
        EXPECT_EQ(base + 2, RefCount(unknown));
        EXPECT_EQ(base + 1, p->Release());
        IBaseFilter *filter = nullptr;
        ASSERT_EQ(S_OK, p->QueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&filter)));
        EXPECT_EQ(f.base(), filter);
        filter->Release();
        p->Release();
        EXPECT_EQ(base, RefCount(unknown));
    }

    const GUID kOther = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    void *p = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(E_NOINTERFACE, unknown->QueryInterface(kOther, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(E_NOINTERFACE, unknown->QueryInterface(IID_IPin, &p));
    EXPECT_EQ(base, RefCount(unknown));
    unknown->Release();
}

// An aggregating object: it answers IUnknown itself and passes every other IID to the inner
// object's non-delegating IUnknown; it counts what reaches it.
class OuterUnknown : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        ++queries;
        if (!ppv)
            return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown *>(this);
            AddRef();
            return S_OK;
        }
        return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }

    IUnknown *inner = nullptr;  // the aggregated object's non-delegating IUnknown
    int refs = 1;
    int queries = 0;
};

TEST(FilterObject, AggregatedInterfacesDelegateToTheOuterUnknown)
{
    OuterUnknown outer;
    HRESULT hr = S_OK;
    CUnknown *object = Vantrel::CreateInstance(&outer, &hr);
    ASSERT_NE(nullptr, object);
    object->NonDelegatingAddRef();
    // The non-delegating IUnknown is the object's own, not the outer one.
    IUnknown *inner = nullptr;
    ASSERT_EQ(S_OK, object->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void **>(&inner)));
    EXPECT_NE(static_cast<IUnknown *>(&outer), inner);
    inner->Release();
    outer.inner = inner;

    const IID *custom[] = {&IID_IKovVantrelControl, &IID_IKovMediaSampleCallback, &IID_IKovVantrelConfig,
                           &IID_IBaseFilter};
    for (const IID *iid : custom) {
        SCOPED_TRACE(VtGuidToString(*iid));
        const int refsBefore = outer.refs;
        IUnknown *p = nullptr;
        ASSERT_EQ(S_OK, object->NonDelegatingQueryInterface(*iid, reinterpret_cast<void **>(&p)));
        ASSERT_NE(nullptr, p);
        // The reference that the query added is the outer object's.
        EXPECT_EQ(refsBefore + 1, outer.refs);
        p->AddRef();
        EXPECT_EQ(refsBefore + 2, outer.refs);
        p->Release();
        // QueryInterface on the interface is the outer object's, which answers IUnknown itself.
        const int queriesBefore = outer.queries;
        IUnknown *identity = nullptr;
        ASSERT_EQ(S_OK, p->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&identity)));
        EXPECT_EQ(queriesBefore + 1, outer.queries);
        EXPECT_EQ(static_cast<IUnknown *>(&outer), identity);
        identity->Release();
        p->Release();
        EXPECT_EQ(refsBefore, outer.refs);
    }
    EXPECT_EQ(0u, object->NonDelegatingRelease());
}

TEST(FilterObject, IdentityPinsAndInitialState)
{
    FilterRef f;
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(S_OK, f->GetClassID(&clsid));
    EXPECT_TRUE(IsEqualGUID(CLSID_KovVantrel, clsid));
    ASSERT_EQ(2, f->GetPinCount());
    const char *names[] = {"XForm In", "XForm Out"};
    for (int i = 0; i < 2; ++i) {
        PIN_INFO info;
        ASSERT_EQ(S_OK, f->GetPin(i)->QueryPinInfo(&info));
        EXPECT_EQ(i == 0 ? PINDIR_INPUT : PINDIR_OUTPUT, info.dir);
        EXPECT_EQ(names[i], VtWideToUtf8(info.achName));
        if (info.pFilter)
            info.pFilter->Release();
    }

    Vantrel *v = f.get();
    EXPECT_EQ(nullptr, VantrelTestAccess::CodecContext(v));
    EXPECT_EQ(nullptr, VantrelTestAccess::Frame(v));
    EXPECT_FALSE(VantrelTestAccess::Framer(v).IsOpen());
    EXPECT_EQ(nullptr, VantrelTestAccess::BlendBuffer(v));
    EXPECT_EQ(nullptr, VantrelTestAccess::UnitBuffer(v));
    EXPECT_EQ(4, VantrelTestAccess::AspectX(v));
    EXPECT_EQ(3, VantrelTestAccess::AspectY(v));
    EXPECT_EQ(320, VantrelTestAccess::OutWidth(v));
    EXPECT_EQ(240, VantrelTestAccess::OutHeight(v));
    EXPECT_EQ(0, VantrelTestAccess::InputHeader(v).biWidth);
    // No fault caught yet; a null result pointer is refused.
    LONG faults = -1;
    EXPECT_EQ(S_OK, v->GetCaughtFaultCount(&faults));
    EXPECT_EQ(0, faults);
    EXPECT_EQ(E_POINTER, v->GetCaughtFaultCount(nullptr));

    // Not streaming: the streaming-path entry points find no decoder and do nothing harmful.
    EXPECT_EQ(S_OK, v->StopStreaming());
    VantrelTestAccess::Reopen(v);
    EXPECT_EQ(nullptr, VantrelTestAccess::CodecContext(v));
}

// Synthetic processors for the core-count probe.
int g_fakeCores = 1;
bool g_fakeIntel = true;

CpuidRegisters FakeCpuid(uint32_t leaf, uint32_t subleaf)
{
    (void)subleaf;
    CpuidRegisters r = {0, 0, 0, 0};
    if (leaf == 0) {
        r.eax = 4;
        if (g_fakeIntel) {
            r.ebx = 0x756e6547;  // "Genu"
            r.edx = 0x49656e69;  // "ineI"
            r.ecx = 0x6c65746e;  // "ntel"
        } else {
            r.ebx = 0x61746956;  // "Vita": an unknown vendor, the probe fails
        }
    } else if (leaf == 4) {
        r.eax = static_cast<uint32_t>(g_fakeCores - 1) << 26;
    }
    return r;
}

TEST(FilterObject, ThreadCountIsTheProbedCoreCountUntilStreaming)
{
    struct Case {
        bool intel;
        int cores;
        int expected;
    };
    const Case cases[] = {{true, 1, 1}, {true, 2, 2}, {true, 4, 4}, {true, 8, 8}, {false, 0, -1}};
    const CpuidFunction previous = SetCpuidFunction(FakeCpuid);
    for (const Case &c : cases) {
        g_fakeIntel = c.intel;
        g_fakeCores = c.cores;
        FilterRef f;
        EXPECT_EQ(c.expected, VantrelTestAccess::Threads(f.get())) << c.cores << " cores";
    }
    SetCpuidFunction(previous);
}

// The registration exports pass a failure of the base classes' registration on as it is and
// make every success, S_FALSE included, S_OK.
HRESULT g_registrationAnswer = S_OK;
BOOL g_registrationAsked = -1;
HRESULT AnswerRegistration(BOOL registerServer)
{
    g_registrationAsked = registerServer;
    return g_registrationAnswer;
}

TEST(FilterObject, RegistrationExportsMapTheBaseClassesResult)
{
    const VtRegisterServerHook previous = VtSetRegisterServerHook(AnswerRegistration);
    const struct {
        HRESULT base, exported;
    } cases[] = {
        {S_OK, S_OK},
        {S_FALSE, S_OK},
        {static_cast<HRESULT>(0x00040270L), S_OK},  // another success code
        {E_FAIL, E_FAIL},
        {E_ACCESSDENIED, E_ACCESSDENIED},
        {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.base);
        g_registrationAnswer = c.base;
        g_registrationAsked = -1;
        EXPECT_EQ(c.exported, DllRegisterServer());
        EXPECT_EQ(TRUE, g_registrationAsked);
        g_registrationAsked = -1;
        EXPECT_EQ(c.exported, DllUnregisterServer());
        EXPECT_EQ(FALSE, g_registrationAsked);
    }
    VtSetRegisterServerHook(previous);
}

TEST(FilterObject, CreateInstanceLeavesTheResultUntouchedOnSuccess)
{
    HRESULT hr = static_cast<HRESULT>(0x12345678);
    CUnknown *unknown = Vantrel::CreateInstance(nullptr, &hr);
    ASSERT_NE(nullptr, unknown);
    EXPECT_EQ(static_cast<HRESULT>(0x12345678), hr);
    unknown->NonDelegatingAddRef();
    EXPECT_EQ(0u, unknown->NonDelegatingRelease());
}

TEST(FilterObject, CreateInstanceWithoutMemory)
{
    HRESULT hr = S_OK;
    g_failNothrowNew = true;
    CUnknown *unknown = Vantrel::CreateInstance(nullptr, &hr);
    g_failNothrowNew = false;
    EXPECT_EQ(nullptr, unknown);
    EXPECT_EQ(E_OUTOFMEMORY, hr);
}

}  // namespace
