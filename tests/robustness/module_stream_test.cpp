// The built module as a host loads it: filters made by its class factory take damaged streams
// and bad application calls in a graph of the host filters.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>

#include "Interfaces.h"
#include "robust_helpers.h"

namespace {

using namespace vtrobust;

// The module handle and its class factory are made once and shared by the whole suite, while each
// damaged stream gets a filter of its own from NewFilter, so no run starts with state left by the
// one before.
class ModuleStreams : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // RTLD_NOW makes an unresolved symbol fail here, with dlerror naming it, rather than at a
        // first call in mid-stream; RTLD_LOCAL keeps the module's symbols from resolving those of
        // libraries loaded later.
        s_handle = dlopen(KOV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, s_handle) << dlerror();
        using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void **);
        auto get = reinterpret_cast<GetClassObject>(dlsym(s_handle, "DllGetClassObject"));
        ASSERT_NE(nullptr, get);
        ASSERT_EQ(S_OK, get(CLSID_KovVantrel, IID_IClassFactory, reinterpret_cast<void **>(&s_factory)));
    }
    static void TearDownTestSuite()
    {
        // Still null when an assertion in the setup returned before the factory was made.
        if (s_factory)
            s_factory->Release();
        s_factory = nullptr;
        // The module stays loaded: objects of its base classes may still be finishing.
    }
    // The caller receives one reference, or null after a failure: EXPECT_EQ only records it, so
    // the result must be checked before use.
    static IBaseFilter *NewFilter()
    {
        IBaseFilter *base = nullptr;
        EXPECT_EQ(S_OK, s_factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void **>(&base)));
        return base;
    }
    static void *s_handle;
    static IClassFactory *s_factory;
};
void *ModuleStreams::s_handle = nullptr;
IClassFactory *ModuleStreams::s_factory = nullptr;

TEST_F(ModuleStreams, DamagedStreamsAndBadCalls)
{
    VTEST_REQUIRE_FIXTURES();
    const Damage damages[] = {Damage::BitFlips, Damage::Garbage, Damage::ZeroRuns, Damage::ShuffleUnits,
                              Damage::AllGarbage};
    for (const char *name : {"cavlc_baseline", "mbaff_cabac"}) {
        const std::vector<uint8_t> clean = StreamBytes(name);
        vantrel::host::SpsInfo info;
        // The picture size is read from the undamaged stream, so the source's configuration does
        // not depend on what the damage left readable.
        ASSERT_TRUE(vantrel::host::FindStreamSps(clean.data(), clean.size(), &info));
        for (Damage d : damages) {
            SCOPED_TRACE(std::string(name) + ", " + DamageName(d));
            std::vector<uint8_t> bytes = Damaged(clean, d, 3);
            // A whole clean copy follows the damaged one, so even AllGarbage ends in decodable
            // data and the filter has to recover within the same run.
            bytes.insert(bytes.end(), clean.begin(), clean.end());
            SourceConfig config = ManualSource(Chunking::Random, info.width, info.height);
            config.seed = 3;
            config.maxChunk = 3000;
            IBaseFilter *base = NewFilter();
            ASSERT_NE(nullptr, base);
            // The object's code is the module's (its first virtual function lies in it).
            Dl_info where;
            // A COM object begins with its vtable pointer, and slot 0 is QueryInterface; dladdr
            // returns zero on failure and otherwise names the file holding that address.
            void *const *vtable = *reinterpret_cast<void *const *const *>(base);
            ASSERT_NE(0, dladdr(vtable[0], &where));
            EXPECT_NE(nullptr, strstr(where.dli_fname, "KovVantrel")) << where.dli_fname;
            // Bad calls on the module's interfaces before the graph takes the filter.
            IKovVantrelControl *control = nullptr;
            IKovVantrelConfig *cfg = nullptr;
            // Both references are held across the run, so the filter outlives the graph's use of
            // it until they are released below.
            ASSERT_EQ(S_OK, base->QueryInterface(IID_IKovVantrelControl, reinterpret_cast<void **>(&control)));
            ASSERT_EQ(S_OK, base->QueryInterface(IID_IKovVantrelConfig, reinterpret_cast<void **>(&cfg)));
            // The same filter must still stream after these refused calls.
            EXPECT_EQ(E_POINTER, base->QueryInterface(IID_IKovMediaSampleCallback, nullptr));
            EXPECT_EQ(E_POINTER, control->SaveCurrentImage(nullptr));
            EXPECT_EQ(E_FAIL, control->GetCurrentImage(nullptr, nullptr));
            EXPECT_EQ(E_POINTER, cfg->AccessProperty(KOV_PROPERTY_HALF_SIZE, TRUE, nullptr, 0, 0, 0));
            const RunResult r = RunStream(bytes, config, nullptr, base);
            ASSERT_TRUE(r.connected);
            EXPECT_TRUE(r.endOfStream);
            EXPECT_EQ(S_OK, r.stop);
            ExpectWellFormed(r.samples);
            // Only a minimum is checked, as the number of pictures the damaged part yields is not
            // fixed.
            EXPECT_GE(r.samples.size(), 5u) << "the clean copy decodes";
            control->Release();
            cfg->Release();
        }
    }
}

}  // namespace
