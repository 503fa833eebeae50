// vantrel: the command-line host of the decoder filter.
//   vantrel register|unregister MODULE
//   vantrel decode INPUT [options]      (see --help)
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "Interfaces.h"
#include "frame_writer.h"
#include "hostfilters.h"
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

// Runs one command of the tool: register or unregister a module through its exports, or decode a
// stream in a filter graph. main parses the arguments and dispatches; errors come back as text and
// leave through Fail as exit status 1. Decode reads the input, makes sure the class is registered,
// connects source, decoder and sink, then polls for the end of the stream. Pictures reach the
// FrameWriter through the sink's receive hook, which shares a RunState with Decode. The graph has
// to be stopped before the writer is finished and the counts are read.
std::string HrText(HRESULT hr) {
    // "0x" and eight digits make ten characters plus the terminator, so 16 bytes are enough. The
    // cast prints a failure code as 0x80004005 and not as a negative number.
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "vantrel: error: %s\n", message.c_str());
    return 1;
}

// Tests for read permission, not mere existence; an empty path counts as missing.
bool FileExists(const std::string& path) { return !path.empty() && access(path.c_str(), R_OK) == 0; }

// Resolves symbolic links and ".." parts. realpath fails for a path that does not exist, and the
// text then comes back unchanged.
std::string AbsolutePath(const std::string& path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf)) return buf;
    return path;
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
        *error = "no module at " + module;
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    }
    // An absolute path contains a slash, which keeps dlopen from searching the library directories
    // for a bare name.
    const std::string path = AbsolutePath(module);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror clears its message when read and may return null, so it is called once and its
        // result kept.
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
    // The module stays loaded until its export has returned; the result is a plain number and
    // outlives dlclose.
    HRESULT hr = fn();
    if (FAILED(hr)) *error = std::string(name) + " of " + path + " failed with " + HrText(hr);
    dlclose(handle);
    return hr;
}

// Takes the pointer by reference and nulls it, so a null pointer or a second call does nothing.
template <class T>
void SafeRelease(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// State shared by Decode and the receive hook. The hook changes it under the mutex. Decode polls
// failed without the lock, hence the atomic, and reads error after seeing it set; the counts are
// read once the graph has stopped.
struct RunState {
    std::mutex mutex;
    FrameWriter* writer = nullptr;
    std::string error;
    std::atomic<bool> failed{false};
    uint64_t frames = 0;
    LONG firstWidth = 0, firstHeight = 0, lastWidth = 0, lastHeight = 0;
};

// Returns the exit status. Failures up to registration return at once; later ones set failure and
// break out of the do block, so that a single path stops the graph, releases the objects and
// finishes the writer.
int Decode(const DecodeOptions& o) {
    const CLSID clsid = o.clsid != GUID_NULL ? o.clsid : CLSID_KovVantrel;
    const std::string clsidText = VtGuidToString(clsid);
    const std::string module = o.moduleGiven ? o.module : DefaultModulePath();

    // Read the stream first: a bad input needs no graph.
    host::SourceConfig sc;
    sc.form = o.lengthPrefixed ? host::InputForm::LengthPrefixed : host::InputForm::AnnexB;
    sc.nalLengthSize = o.nalLengthSize;
    // A chunk of 0 means the option was not given. With neither option the source keeps its
    // default chunking.
    if (o.chunk) {
        sc.chunking = host::Chunking::Fixed;
        sc.chunkSize = o.chunk;
    } else if (o.randomChunks) {
        sc.chunking = host::Chunking::Random;
        sc.seed = o.seed;
        sc.minChunk = 1;
        sc.maxChunk = 8192;
    }
    host::PushSource* source = nullptr;
    std::string why;
    HRESULT hr = host::PushSource::CreateFromFile(o.input, sc, &source, &why);
    if (FAILED(hr)) return Fail(o.input + ": " + why);

    // Register the module when its class is not registered (or registered with another module).
    std::string registered;
    const std::string key = "CLSID\\" + clsidText + "\\InprocServer32";
    // A registration counts when the path it names can still be read, so a module that was moved
    // or deleted is registered again.
    bool isRegistered = VtRegistryReadString(HKEY_CLASSES_ROOT, key, "", &registered) && FileExists(registered);
    // Both paths are resolved before they are compared, so a relative path or a link to the same
    // file causes no new registration. Without --module, a readable registered module is used
    // wherever it lies.
    if (!isRegistered || (o.moduleGiven && AbsolutePath(registered) != AbsolutePath(module))) {
        hr = CallRegistrationExport(module, "DllRegisterServer", &why);
        if (FAILED(hr)) {
            // cleanup does not exist yet at this point, so the source is released by hand.
            source->Release();
            return Fail(why);
        }
        std::fprintf(stderr, "vantrel: registered %s\n", AbsolutePath(module).c_str());
    }

    CoInitialize(nullptr);
    IBaseFilter* filter = nullptr;
    IKovVantrelControl* control = nullptr;
    IKovVantrelConfig* config = nullptr;
    host::RecordingSink* sink = nullptr;
    CFilterGraph* graph = nullptr;
    FrameWriter::Kind kind = FrameWriter::Kind::None;
    if (!o.output.empty()) {
        if (o.format == OutputFormat::YV12) kind = FrameWriter::Kind::Y4m;
        else if (o.format == OutputFormat::YUY2) kind = FrameWriter::Kind::Raw;
        else kind = FrameWriter::Kind::Bitmaps;
    }
    FrameWriter writer(kind, o.output);
    RunState state;
    state.writer = &writer;
    std::string failure;
    double seconds = 0;
    LONG completion = 0;

    // Stopping comes first because the hook refers to state and writer, which are locals of
    // Decode. Libraries are freed after the references to their objects are gone, and before COM
    // is closed.
    auto cleanup = [&]() {
        if (graph) graph->Stop();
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
        // Opened before the filter is created, so an output path that cannot be written ends the
        // run early.
        if (!writer.Open(&why)) {
            failure = why;
            break;
        }
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
        if (FAILED(hr)) {
            failure = "cannot create " + clsidText + " (" + HrText(hr) + ")";
            break;
        }
        // The private interfaces are requested when an option needs them, so a class chosen with
        // --clsid can lack them and still decode.
        if (o.halfSize || !o.snapshot.empty() || o.noDeinterlace) {
            if (o.halfSize &&
                FAILED(filter->QueryInterface(IID_IKovVantrelConfig, reinterpret_cast<void**>(&config)))) {
                failure = "the filter has no IKovVantrelConfig (--half-size)";
                break;
            }
            if ((!o.snapshot.empty() || o.noDeinterlace) &&
                FAILED(filter->QueryInterface(IID_IKovVantrelControl, reinterpret_cast<void**>(&control)))) {
                failure = "the filter has no IKovVantrelControl (--snapshot, --no-deinterlace)";
                break;
            }
        }
        if (config) {
            LONG on = 1;
            hr = config->AccessProperty(KOV_PROPERTY_HALF_SIZE, TRUE, &on, 0, 0, 0);
            if (FAILED(hr)) {
                failure = "cannot switch half-size output on (" + HrText(hr) + ")";
                break;
            }
        }
        if (control && o.noDeinterlace) control->SetDeinterlace(0);

        host::SinkConfig kc;
        // The sink accepts this one type. A failed connection to it therefore means that the
        // decoder does not offer the layout with that format block.
        kc.accept.push_back(host::VideoType(FormatSubtype(o.format), o.vih2 ? FORMAT_VideoInfo2 : FORMAT_VideoInfo));
        kc.recordData = false;
        kc.keepSamples = false;
        hr = host::RecordingSink::Create(kc, &sink);
        if (FAILED(hr)) {
            failure = "cannot create the renderer (" + HrText(hr) + ")";
            break;
        }
        // Called for each picture the sink receives. It returns S_OK even after a write error; the
        // polling loop below sees failed and ends the run.
        sink->SetReceiveHook([&state](const host::RecordedSample& r) -> HRESULT {
            std::lock_guard<std::mutex> lock(state.mutex);
            BITMAPINFOHEADER h;
            if (ReadPictureHeader(r.type, &h)) {
                state.lastWidth = h.biWidth;
                // A negative height marks a top-down picture; -1080 is reported as 1080.
                state.lastHeight = h.biHeight < 0 ? -h.biHeight : h.biHeight;
                if (!state.frames) {
                    state.firstWidth = state.lastWidth;
                    state.firstHeight = state.lastHeight;
                }
            }
            ++state.frames;
            // Pictures that still arrive after a write error are counted but not written.
            if (state.failed) return S_OK;
            std::string error;
            if (!state.writer->Write(r.type, r.buffer, r.buffer ? size_t(r.bufferSize) : 0,
                                     SUCCEEDED(r.timeResult), r.start, &error)) {
                // The text is stored before the flag is set, because Decode reads it as soon as it
                // sees the flag.
                state.error = error;
                state.failed = true;
            }
            return S_OK;
        });

        hr = CFilterGraph::Create(&graph);
        if (FAILED(hr)) {
            failure = "cannot create a filter graph (" + HrText(hr) + ")";
            break;
        }
        // The chain stops at the first failure, and hr keeps that call's code for the message.
        if (FAILED(hr = graph->AddFilter(source, VT_WIDE("source"))) ||
            FAILED(hr = graph->AddFilter(filter, VT_WIDE("decoder"))) ||
            FAILED(hr = graph->AddFilter(sink, VT_WIDE("renderer")))) {
            failure = "cannot add the filters to the graph (" + HrText(hr) + ")";
            break;
        }
        hr = graph->ConnectFilters(source, filter);
        if (FAILED(hr)) {
            failure = "the decoder does not take the stream (" + HrText(hr) + ")";
            break;
        }
        hr = graph->ConnectFilters(filter, sink);
        if (FAILED(hr)) {
            failure = std::string("the decoder does not offer ") + FormatName(o.format) + " with " +
                      (o.vih2 ? "VIDEOINFOHEADER2" : "VIDEOINFOHEADER") + " (" + HrText(hr) + ")";
            break;
        }

        // Taken before Run, so the reported time includes starting the graph.
        const auto t0 = std::chrono::steady_clock::now();
        hr = graph->Run();
        if (FAILED(hr)) {
            failure = "the graph does not run (" + HrText(hr) + ")";
            break;
        }
        const auto deadline = t0 + std::chrono::seconds(o.timeoutSeconds);
        bool done = false;
        while (!done && !state.failed) {
            // Waits in slices of 100 ms so that a write error is noticed soon. The deadline is
            // checked after a slice without completion, so a stream that ends in the last slice
            // still counts as done.
            hr = graph->WaitForCompletion(100, &completion);
            if (hr == S_OK) done = true;
            else if (std::chrono::steady_clock::now() > deadline) break;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (state.failed) {
            failure = state.error;
            break;
        }
        if (!done) {
            failure = "the stream did not end within " + std::to_string(o.timeoutSeconds) + " s";
            break;
        }
        // Waiting also succeeds when the graph ends for another reason, such as an abort, so the
        // event code decides.
        if (completion != EC_COMPLETE) {
            failure = "the graph stopped with event " + std::to_string(completion);
            break;
        }
        if (!o.snapshot.empty()) {
            // Done before cleanup stops the graph. control is set here, because a snapshot name
            // made the code above request it.
            hr = control->SaveCurrentImage(o.snapshot.c_str());
            if (FAILED(hr)) {
                failure = "cannot save the snapshot " + o.snapshot + " (" + HrText(hr) + ")";
                break;
            }
        }
    } while (false);

    cleanup();
    std::string error;
    // Runs after a failure too, so a held-back first frame is still handled; its own error is
    // reported if there was no earlier one.
    if (!writer.Finish(&error) && failure.empty()) failure = error;
    if (!failure.empty()) return Fail(failure);

    const uint64_t frames = state.frames;
    std::string size = std::to_string(state.lastWidth) + "x" + std::to_string(state.lastHeight);
    // Compares the first and last sizes, for example "720x576 to 1280x720". A change that was
    // undone in between does not show.
    if (state.firstWidth != state.lastWidth || state.firstHeight != state.lastHeight)
        size = std::to_string(state.firstWidth) + "x" + std::to_string(state.firstHeight) + " to " + size;
    // 50 frames in 2 s give 40 ms per frame; with no frames, 0 is printed and the division is
    // avoided. The string from Describe lives until the call ends, so its c_str is valid here.
    std::printf("vantrel: %llu frames, %s %s%s, %.3f ms per frame (%.3f s)%s%s\n",
                static_cast<unsigned long long>(frames), frames ? size.c_str() : "no pictures",
                FormatName(o.format), o.halfSize ? " half-size" : "",
                frames ? seconds * 1000.0 / double(frames) : 0.0, seconds,
                o.output.empty() ? "" : ", written to ", o.output.empty() ? "" : writer.Describe().c_str());
    // Skipped pictures give a message on stderr but leave the exit status at 0.
    if (writer.Skipped())
        std::fprintf(stderr, "vantrel: %llu pictures not written: %s\n",
                     static_cast<unsigned long long>(writer.Skipped()), writer.SkipReason().c_str());
    return 0;
}

}  // namespace

// Exit status: 0 for success or help, 1 for a command that failed, 2 for a command line that was
// refused.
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
        case Command::kUnregister: {
            const bool reg = command.kind == Command::kRegister;
            HRESULT hr = CallRegistrationExport(command.module, reg ? "DllRegisterServer" : "DllUnregisterServer", &error);
            if (FAILED(hr)) return Fail(error);
            std::printf("vantrel: %s %s\n", reg ? "registered" : "unregistered", AbsolutePath(command.module).c_str());
            return 0;
        }
        case Command::kDecode:
            return Decode(command.decode);
    }
    // Reached if kind holds none of the values above.
    return 2;
}
