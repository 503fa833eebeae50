// vantrel.exe: the command-line host of the decoder filter on Windows. The command line is the
// one of vantrel (options.cpp); the module is loaded by the system's COM runtime through the
// registry entries that DllRegisterServer wrote, and the graph is the system's (host_win32_graph.cpp).
//   vantrel register|unregister MODULE
//   vantrel decode INPUT [options] [--system-renderer] [--sample-callback]
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Interfaces.h"
#include "frame_writer.h"
#include "host_common.h"
#include "host_win32.h"
#include "options.h"
#include "platform/com/guid.h"

using namespace vantrel;
using namespace vantrel::tool;

namespace {

std::string Utf8(const wchar_t* text) {
    if (!text) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::wstring Wide(const std::string& text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], n);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

bool FileExists(const std::string& path) {
    if (path.empty()) return false;
    DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string AbsolutePath(const std::string& path) {
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetFullPathNameW(Wide(path).c_str(), MAX_PATH * 4, buf, nullptr);
    if (n == 0 || n >= MAX_PATH * 4) return path;
    return Utf8(buf);
}

bool SamePath(const std::string& a, const std::string& b) {
    return CompareStringOrdinal(Wide(AbsolutePath(a)).c_str(), -1, Wide(AbsolutePath(b)).c_str(), -1, TRUE) ==
           CSTR_EQUAL;
}

// Ctrl-C, Ctrl-Break and the console's closing end the wait for the end of the stream; the second
// one is left to the system's handler, which ends the process.
BOOL WINAPI OnConsoleControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            if (Interrupted()) return FALSE;
            RequestInterrupt();
            return TRUE;
    }
    return FALSE;
}

// KovVantrel.ax beside the program, or in the build's filter folder.
std::string DefaultModulePath() {
    wchar_t exe[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH * 4);
    if (n > 0 && n < MAX_PATH * 4) {
        std::string dir = Utf8(exe);
        dir = dir.substr(0, dir.find_last_of("\\/"));
        for (const std::string& c : {dir + "\\KovVantrel.ax", dir + "\\..\\..\\filter\\KovVantrel.ax"})
            if (FileExists(c)) return AbsolutePath(c);
    }
    return "KovVantrel.ax";
}

// Loads the module and calls one of its registration exports.
HRESULT CallRegistrationExport(const std::string& module, const char* name, std::string* error) {
    if (!FileExists(module)) {
        *error = "no module at " + module;
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    }
    const std::string path = AbsolutePath(module);
    HMODULE handle = LoadLibraryW(Wide(path).c_str());
    if (!handle) {
        *error = "cannot load " + path + " (" + HrText(HRESULT_FROM_WIN32(GetLastError())) + ")";
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    }
    typedef HRESULT(STDAPICALLTYPE * Export)();
    Export fn = reinterpret_cast<Export>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
    if (!fn) {
        *error = path + " has no " + name;
        FreeLibrary(handle);
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
    // The exports run as under regsvr32: with COM initialised on the calling thread.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    HRESULT hr = fn();
    if (SUCCEEDED(init)) CoUninitialize();
    if (FAILED(hr)) *error = std::string(name) + " of " + path + " failed with " + HrText(hr);
    FreeLibrary(handle);
    return hr;
}

// The module path that the class's InprocServer32 key names (empty when none).
std::string RegisteredModule(const CLSID& clsid) {
    const std::wstring key = Wide("CLSID\\" + VtGuidToString(clsid) + "\\InprocServer32");
    wchar_t value[MAX_PATH * 4];
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return std::string();
    return Utf8(value);
}

int Decode(const DecodeOptions& o, const WindowsOptions& w) {
    const CLSID clsid = o.clsid != GUID_NULL ? o.clsid : CLSID_KovVantrel;
    const std::string clsidText = VtGuidToString(clsid);
    const std::string module = o.moduleGiven ? o.module : DefaultModulePath();

    // Read the stream first: a bad input needs no graph. The source streams from Pause: the
    // system's Run waits until its renderers have cued a sample.
    host::SourceConfig sc = SourceConfigFor(o);
    sc.streamFromPause = true;
    host::PushSource* source = nullptr;
    RunFacts facts;
    std::string why;
    HRESULT hr = MakeSource(o, sc, &source, &facts, &why);
    if (FAILED(hr)) return Fail(why);

    // The output, checked (and a y4m or raw file created) before anything is registered or run.
    FrameWriter writer(WriterKindFor(o), o.output);
    if (!CheckOutputs(o, &writer, &why)) {
        source->Release();
        return Fail(why);
    }

    // Register the module when its class is not registered, or registered with another module
    // than the one given (or than this build's).
    why = EnsureRegistered(o, clsid, module, RegisteredModule(clsid), &CallRegistrationExport, &SamePath,
                           &FileExists, &AbsolutePath);
    if (!why.empty()) {
        source->Release();
        return Fail(why);
    }

    hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        source->Release();
        return Fail("cannot initialise COM (" + HrText(hr) + ")");
    }
    IBaseFilter* filter = nullptr;
    GraphResult result;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
    if (FAILED(hr)) {
        source->Release();
        result.failure = "cannot create " + clsidText + " (" + HrText(hr) + ")";
    } else {
        result = RunSystemGraph(o, w, facts, source, filter, &writer);
    }
    SafeRelease(filter);
    CoFreeUnusedLibraries();
    CoUninitialize();

    if (const int code = ReportRun(o, &writer, &result)) return code;
    if (w.sampleCallback) {
        std::printf("vantrel: %llu sample callbacks\n", static_cast<unsigned long long>(result.callbacks));
        if (!result.callbackProblem.empty()) return Fail("sample callback: " + result.callbackProblem);
    }
    ReportSkipped(writer);
    return 0;
}

}  // namespace

int main() {
    // The arguments as UTF-8 (the shared parser and the writers take UTF-8 paths).
    int argc = 0;
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!wargv) return Fail("cannot read the command line");
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(Utf8(wargv[i]));
    LocalFree(wargv);

    // The Windows host's own options go before the shared parser sees the rest.
    WindowsOptions w;
    std::vector<char*> argv;
    for (std::string& a : args) {
        if (a == "--system-renderer") w.systemRenderer = true;
        else if (a == "--sample-callback") w.sampleCallback = true;
        else argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);

    Command command;
    std::string error;
    if (!ParseCommandLine(static_cast<int>(argv.size() - 1), argv.data(), &command, &error)) {
        std::fprintf(stderr, "vantrel: %s\n", error.c_str());
        return 2;
    }
    switch (command.kind) {
        case Command::kHelp:
            std::fputs(HelpText().c_str(), stdout);
            return 0;
        case Command::kRegister:
        case Command::kUnregister:
            return RunRegistration(command, &CallRegistrationExport, &AbsolutePath);
        case Command::kDecode:
            SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
            return Decode(command.decode, w);
    }
    return 2;
}
