// What the system's filter mapper and registry say about the module after regsvr32 has registered
// (listed) or unregistered (absent) it, and what the module itself answers once loaded.
//   mapper_check listed MODULE      the filter is listed with its merit, pins and types
//   mapper_check absent MODULE      neither the mapper entry nor the class key is left
// Prints one line per failed check; exit status 0 when every check passed.
#include <windows.h>

#include <dshow.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "Interfaces.h"

namespace {

int g_failures = 0;

void Check(bool ok, const char* what) {
    if (ok) return;
    std::printf("mapper_check: FAILED %s\n", what);
    ++g_failures;
}

// How many filters named "Kov Vantrel" with the filter's class id the mapper lists for a query.
int CountListed(IFilterMapper2* mapper, DWORD merit, const GUID* input, const GUID* output) {
    IEnumMoniker* monikers = nullptr;
    HRESULT hr = mapper->EnumMatchingFilters(&monikers, 0, FALSE, merit, input != nullptr, input ? 1 : 0, input,
                                             nullptr, nullptr, FALSE, output != nullptr, output ? 1 : 0, output,
                                             nullptr, nullptr);
    if (FAILED(hr) || !monikers) return -1;
    int found = 0;
    IMoniker* moniker = nullptr;
    while (monikers->Next(1, &moniker, nullptr) == S_OK) {
        IPropertyBag* bag = nullptr;
        if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)))) {
            VARIANT name, clsid;
            VariantInit(&name);
            VariantInit(&clsid);
            CLSID id = GUID_NULL;
            if (SUCCEEDED(bag->Read(L"CLSID", &clsid, nullptr)) && clsid.vt == VT_BSTR)
                CLSIDFromString(clsid.bstrVal, &id);
            if (SUCCEEDED(bag->Read(L"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR &&
                std::wcscmp(name.bstrVal, L"Kov Vantrel") == 0 && id == CLSID_KovVantrel)
                ++found;
            VariantClear(&name);
            VariantClear(&clsid);
            bag->Release();
        }
        moniker->Release();
    }
    monikers->Release();
    return found;
}

bool ClassKeyExists() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{6A1C3E70-2B8D-4F19-9C47-0E5BD2A8F361}", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

std::wstring InprocServer() {
    wchar_t value[MAX_PATH * 2];
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_CLASSES_ROOT, L"CLSID\\{6A1C3E70-2B8D-4F19-9C47-0E5BD2A8F361}\\InprocServer32", nullptr,
                     RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return std::wstring();
    return value;
}

std::wstring ThreadingModel() {
    wchar_t value[64];
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_CLASSES_ROOT, L"CLSID\\{6A1C3E70-2B8D-4F19-9C47-0E5BD2A8F361}\\InprocServer32",
                     L"ThreadingModel", RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return std::wstring();
    return value;
}

// The version resource's string of this name (English, Unicode block).
std::wstring VersionString(const wchar_t* module, const wchar_t* name) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(module, &ignored);
    if (!size) return std::wstring();
    std::string data(size, '\0');
    if (!GetFileVersionInfoW(module, 0, size, &data[0])) return std::wstring();
    wchar_t path[128];
    std::swprintf(path, 128, L"\\StringFileInfo\\040904B0\\%ls", name);
    LPVOID text = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(&data[0], path, &text, &length) || !text) return std::wstring();
    return static_cast<const wchar_t*>(text);
}

void CheckModule(const wchar_t* path) {
    Check(VersionString(path, L"FileDescription") == L"KovVantrel", "version resource FileDescription");
    Check(VersionString(path, L"InternalName") == L"KovVantrel", "version resource InternalName");
    Check(VersionString(path, L"OriginalFilename") == L"KovVantrel.ax", "version resource OriginalFilename");
    Check(VersionString(path, L"ProductName") == L"Kov Vantrel", "version resource ProductName");
    for (const wchar_t* name : {L"FileVersion", L"ProductVersion", L"LegalCopyright"})
        Check(!VersionString(path, name).empty(), "version resource FileVersion, ProductVersion, LegalCopyright");

    HMODULE module = LoadLibraryW(path);
    Check(module != nullptr, "the module loads");
    if (!module) return;
    typedef HRESULT(STDAPICALLTYPE * GetClassObject)(REFCLSID, REFIID, void**);
    GetClassObject get = reinterpret_cast<GetClassObject>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    Check(get != nullptr, "DllGetClassObject is exported by name");
    if (get) {
        void* factory = nullptr;
        Check(get(IID_IKovVantrelControl, IID_IClassFactory, &factory) == CLASS_E_CLASSNOTAVAILABLE && !factory,
              "DllGetClassObject of another class id answers CLASS_E_CLASSNOTAVAILABLE");
        IClassFactory* ours = nullptr;
        Check(SUCCEEDED(get(CLSID_KovVantrel, IID_IClassFactory, reinterpret_cast<void**>(&ours))) && ours,
              "DllGetClassObject serves the filter's class factory");
        if (ours) ours->Release();
    }
    FreeLibrary(module);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3 || (std::wcscmp(argv[1], L"listed") != 0 && std::wcscmp(argv[1], L"absent") != 0)) {
        std::fprintf(stderr, "usage: mapper_check listed|absent MODULE\n");
        return 2;
    }
    const bool listed = std::wcscmp(argv[1], L"listed") == 0;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
    IFilterMapper2* mapper = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                  reinterpret_cast<void**>(&mapper));
    Check(SUCCEEDED(hr), "the system's filter mapper can be created");
    if (mapper) {
        const GUID h264[2] = {MEDIATYPE_Video, MEDIASUBTYPE_H264};
        const GUID rgb32[2] = {MEDIATYPE_Video, MEDIASUBTYPE_RGB32};
        const GUID yv12[2] = {MEDIATYPE_Video, MEDIASUBTYPE_YV12};
        const GUID audio[2] = {MEDIATYPE_Audio, GUID_NULL};
        if (listed) {
            Check(CountListed(mapper, MERIT_NORMAL, h264, nullptr) == 1,
                  "listed once for a video input at merit MERIT_NORMAL");
            Check(CountListed(mapper, MERIT_NORMAL, nullptr, nullptr) == 1, "listed once among all filters");
            Check(CountListed(mapper, MERIT_NORMAL + 1, h264, nullptr) == 0,
                  "not listed above its merit (0x600000 exactly)");
            Check(CountListed(mapper, MERIT_NORMAL, h264, rgb32) == 1 && CountListed(mapper, MERIT_NORMAL, yv12, yv12) == 1,
                  "an input and an output pin of major type video with any subtype");
            Check(CountListed(mapper, MERIT_NORMAL, audio, nullptr) == 0, "not listed for an audio input");
            Check(CountListed(mapper, MERIT_NORMAL, nullptr, audio) == 0, "not listed for an audio output");
            Check(ClassKeyExists(), "the class key exists");
            const std::wstring server = InprocServer();
            wchar_t full[MAX_PATH * 2];
            GetFullPathNameW(argv[2], MAX_PATH * 2, full, nullptr);
            Check(CompareStringOrdinal(server.c_str(), -1, full, -1, TRUE) == CSTR_EQUAL,
                  "InprocServer32 names the module's full path");
            Check(ThreadingModel() == L"Both", "ThreadingModel is Both");
            CheckModule(full);
        } else {
            Check(CountListed(mapper, 0, nullptr, nullptr) == 0, "no longer listed by the mapper");
            Check(!ClassKeyExists(), "the class key is gone");
        }
        mapper->Release();
    }
    CoUninitialize();
    if (!g_failures) std::printf("mapper_check: %s: every check passed\n", listed ? "listed" : "absent");
    return g_failures ? 1 : 0;
}
