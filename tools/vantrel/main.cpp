// vantrel: the command-line host of the decoder filter.
//   vantrel register|unregister MODULE
//   vantrel decode INPUT [options]      (see --help)
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Interfaces.h"
#include "frame_writer.h"
#include "host_common.h"
#include "hostfilters.h"
#include "messages.h"
#include "options.h"
#include "platform/com/com.h"
#include "platform/graph/graph.h"

#ifndef VANTREL_DEFAULT_MODULE
// Last resort when no module lies near the executable. A build can define its own value; this bare
// name is looked up relative to the current directory.
#define VANTREL_DEFAULT_MODULE "KovVantrel.ax"
#endif

using namespace vantrel;
using namespace vantrel::tool;

namespace {

// A readable file; otherwise false with errno telling why.
bool FileExists(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    return access(path.c_str(), R_OK) == 0;
}

// Resolves symbolic links and ".." parts. realpath fails for a path that does not exist, and the
// text then comes back unchanged.
std::string AbsolutePath(const std::string& path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf)) return buf;
    return path;
}

bool SameFile(const std::string& a, const std::string& b) { return AbsolutePath(a) == AbsolutePath(b); }

// SIGINT and SIGTERM end the wait for the end of the stream; a second one ends the host at once.
void OnInterrupt(int) { RequestInterrupt(); }

void CatchInterrupts() {
    struct sigaction sa = {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

std::string DefaultModulePath() {
    char exe[PATH_MAX];
    // readlink writes no terminator, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        exe[n] = 0;
        std::string dir(exe);
        dir = dir.substr(0, dir.rfind('/'));
        // The first candidate is beside the executable, the second is in a build tree:
        // /b/tools/vantrel/vantrel leads to /b/filter/KovVantrel.ax.
        for (const std::string& c : {dir + "/KovVantrel.ax", dir + "/../../filter/KovVantrel.ax"})
            if (FileExists(c)) return AbsolutePath(c);
    }
    return VANTREL_DEFAULT_MODULE;
}

// Loads the module and calls one of its registration exports.
HRESULT CallRegistrationExport(const std::string& module, const char* name, std::string* error) {
    if (!FileExists(module)) {
        *error = "no module at " + module + ": " + std::strerror(errno);
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    }
    const std::string path = AbsolutePath(module);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        *error = "cannot load " + path + ": " + (why ? why : "unknown reason");
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    }
    typedef HRESULT(STDAPICALLTYPE * Export)();
    Export fn = reinterpret_cast<Export>(dlsym(handle, name));
    if (!fn) {
        *error = path + " has no " + name;
        dlclose(handle);
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
    HRESULT hr = fn();
    if (FAILED(hr)) *error = std::string(name) + " of " + path + " failed with " + HrText(hr);
    dlclose(handle);
    return hr;
}

int Decode(const DecodeOptions& o) {
    const CLSID clsid = o.clsid != GUID_NULL ? o.clsid : CLSID_KovVantrel;
    const std::string clsidText = VtGuidToString(clsid);
    const std::string module = o.moduleGiven ? o.module : DefaultModulePath();

    // Read the stream first: a bad input needs no graph.
    host::PushSource* source = nullptr;
    RunFacts facts;
    std::string why;
    HRESULT hr = MakeSource(o, SourceConfigFor(o), &source, &facts, &why);
    if (FAILED(hr)) return Fail(why);

    // The output, checked (and a y4m or raw file created) before anything is registered or run.
    FrameWriter writer(WriterKindFor(o), o.output);
    if (!CheckOutputs(o, &writer, &why)) {
        source->Release();
        return Fail(why);
    }

    // Register the module when its class is not registered, or registered with another module
    // than the one given (or than this build's).
    std::string registered;
    const std::string key = "CLSID\\" + clsidText + "\\InprocServer32";
    if (!VtRegistryReadString(HKEY_CLASSES_ROOT, key, "", &registered)) registered.clear();
    why = EnsureRegistered(o, clsid, module, registered, &CallRegistrationExport, &SameFile, &FileExists, &AbsolutePath);
    if (!why.empty()) {
        source->Release();
        return Fail(why);
    }

    CoInitialize(nullptr);
    IBaseFilter* filter = nullptr;
    IKovVantrelControl* control = nullptr;
    IKovVantrelConfig* config = nullptr;
    IKovVantrelDiagnostics* diagnostics = nullptr;
    host::RecordingSink* sink = nullptr;
    CFilterGraph* graph = nullptr;
    Pictures pictures;
    pictures.writer = &writer;
    RunOutcome outcome;
    std::string& failure = outcome.failure;
    LONG completion = 0;
    LONG& faults = outcome.caughtFaults;  // memory access faults the filter caught; -1: it does not say

    auto cleanup = [&]() {
        if (graph) graph->Stop();
        if (diagnostics && FAILED(diagnostics->GetCaughtFaultCount(&faults))) faults = -1;
        SafeRelease(diagnostics);
        SafeRelease(control);
        SafeRelease(config);
        SafeRelease(filter);
        SafeRelease(sink);
        SafeRelease(source);
        SafeRelease(graph);
        CoFreeUnusedLibraries();
        CoUninitialize();
    };

    do {
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
        if (FAILED(hr)) {
            failure = "cannot create " + clsidText + " (" + HrText(hr) + ")";
            break;
        }
        // The filter's count of caught faults (a module without it is not asked).
        if (FAILED(filter->QueryInterface(IID_IKovVantrelDiagnostics, reinterpret_cast<void**>(&diagnostics))))
            diagnostics = nullptr;
        failure = ConfigureFilter(filter, o, &config, &control);
        if (!failure.empty()) break;

        failure = MakeRecordingSink(o, &pictures, &sink);
        if (!failure.empty()) break;

        hr = CFilterGraph::Create(&graph);
        if (FAILED(hr)) {
            failure = "cannot create a filter graph (" + HrText(hr) + ")";
            break;
        }
        if (FAILED(hr = graph->AddFilter(source, VT_WIDE("source"))) ||
            FAILED(hr = graph->AddFilter(filter, VT_WIDE("decoder"))) ||
            FAILED(hr = graph->AddFilter(sink, VT_WIDE("renderer")))) {
            failure = "cannot add the filters to the graph (" + HrText(hr) + ")";
            break;
        }
        hr = graph->ConnectFilters(source, filter);
        if (FAILED(hr)) {
            failure = InputRefused(hr, facts);
            break;
        }
        hr = graph->ConnectFilters(filter, sink);
        if (FAILED(hr)) {
            failure = OutputRefused(hr, facts);
            break;
        }

        const auto t0 = std::chrono::steady_clock::now();
        hr = graph->Run();
        if (FAILED(hr)) {
            failure = StartFailed(hr, facts);
            break;
        }
        const auto deadline = t0 + std::chrono::seconds(o.timeoutSeconds);
        bool done = false;
        while (!done && !pictures.failed && !Interrupted()) {
            hr = graph->WaitForCompletion(100, &completion);
            if (hr == S_OK) done = true;
            else if (std::chrono::steady_clock::now() > deadline) break;
        }
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        outcome.interrupted = !done && !pictures.failed && Interrupted();
        if (!outcome.interrupted) failure = EndOfRunFailure(o, facts, pictures, done, completion, control);
    } while (false);

    cleanup();
    outcome.TakeCounts(pictures);
    if (const int code = ReportRun(o, &writer, &outcome)) return code;
    ReportSkipped(writer);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Command command;
    std::string error;
    if (!ParseCommandLine(argc, argv, &command, &error)) {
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
            CatchInterrupts();
            return Decode(command.decode);
    }
    return 2;
}
