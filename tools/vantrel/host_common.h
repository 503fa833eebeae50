// What both command-line hosts do the same way around their graphs: the source made from the
// input, the output checked before anything runs, the filter's options switched on, the pictures
// counted and written, the verdict at the end of the stream, and the summary.
#ifndef KOV_VANTREL_TOOLS_VANTREL_HOST_COMMON_H_
#define KOV_VANTREL_TOOLS_VANTREL_HOST_COMMON_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "Interfaces.h"
#include "frame_writer.h"
#include "hostfilters.h"
#include "messages.h"
#include "options.h"

namespace vantrel {
namespace tool {

template <class T>
void SafeRelease(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// Runs one of a module's registration exports; the absolute form of a path.
typedef HRESULT (*RegistrationCall)(const std::string& module, const char* name, std::string* error);
typedef std::string (*PathName)(const std::string& path);

// Prints "vantrel: error: MESSAGE" and gives the exit code of a failed command.
int Fail(const std::string& message);

// The push source's settings that the command line gives (form, size, chunking).
host::SourceConfig SourceConfigFor(const DecodeOptions& o);

// Reads the input and makes the source of it (a bad input needs no graph), with the facts that
// the failure messages tell. On failure *message is the whole error.
HRESULT MakeSource(const DecodeOptions& o, const host::SourceConfig& sc, host::PushSource** source, RunFacts* facts,
                   std::string* message);

// The writer that --output and --format ask for.
FrameWriter::Kind WriterKindFor(const DecodeOptions& o);

// The snapshot path checked and the writer opened (a y4m or raw file created); false with *why.
bool CheckOutputs(const DecodeOptions& o, FrameWriter* writer, std::string* why);

// Takes the filter's configuration and control interfaces where the options need them and
// switches half-size output on and deinterlacing off as asked. Empty, or the failure.
std::string ConfigureFilter(IBaseFilter* filter, const DecodeOptions& o, IKovVantrelConfig** config,
                            IKovVantrelControl** control);

// The pictures that reach the renderer, counted and written on the streaming thread.
struct Pictures {
    std::mutex mutex;
    FrameWriter* writer = nullptr;
    std::string error;
    std::atomic<bool> failed{false};
    uint64_t frames = 0;
    LONG firstWidth = 0, firstHeight = 0, lastWidth = 0, lastHeight = 0;

    void Take(const AM_MEDIA_TYPE& type, const BYTE* data, size_t length, bool hasTime, REFERENCE_TIME start);
};

// The project's recording sink, accepting only the asked output type, its pictures going to
// pictures. Empty, or the failure.
std::string MakeRecordingSink(const DecodeOptions& o, Pictures* pictures, host::RecordingSink** sink);

// Ctrl-C (or a request to terminate): the host's handler calls RequestInterrupt, which only sets
// a flag; the wait for the end of the stream sees it, the graph is stopped and the output closed
// properly (complete up to the last whole picture), and the host exits with kInterruptedExit.
void RequestInterrupt();
bool Interrupted();
constexpr int kInterruptedExit = 130;

// Saves the filter's current picture to path. On Windows a path outside ASCII goes through a
// temporary ASCII name (the filter opens its path with the narrow calls, in the ANSI code page)
// and is then moved to its name. The filter's answer (S_FALSE: no picture), or the failure.
HRESULT SaveSnapshot(IKovVantrelControl* control, const std::string& path);

// The verdict on a run that has stopped waiting: done tells whether an end event came, code
// which one. Saves the snapshot (through control) when the run went well. Empty, or the failure.
std::string EndOfRunFailure(const DecodeOptions& o, const RunFacts& facts, const Pictures& pictures, bool done,
                            long code, IKovVantrelControl* control);

// What a run came to.
struct RunOutcome {
    std::string failure;  // empty: the stream ran to EC_COMPLETE
    uint64_t frames = 0;
    LONG firstWidth = 0, firstHeight = 0, lastWidth = 0, lastHeight = 0;
    double seconds = 0;
    LONG caughtFaults = -1;  // IKovVantrelDiagnostics; -1: the filter does not serve it
    bool interrupted = false;  // Ctrl-C ended the wait; failure is then empty

    void TakeCounts(const Pictures& pictures);
};

// Finishes the writer; then prints the failure (with the faults the filter caught) and gives 1,
// or says "interrupted" and gives kInterruptedExit, or prints the run's summary line and gives 0.
// A run whose pictures all reached the renderer but none the output is a failure too.
int ReportRun(const DecodeOptions& o, FrameWriter* writer, RunOutcome* outcome);

// The module to load for the class: when it is not registered, or registered with another
// module than the one this host would use (the one given, or, for the decoder's own class, this
// build's), registers module and says so in one line on stderr. Empty, or the failure.
// registered is what the class's InprocServer32 names (empty: none); same compares two paths.
typedef bool (*SamePathCall)(const std::string& a, const std::string& b);
typedef bool (*FileCheck)(const std::string& path);
std::string EnsureRegistered(const DecodeOptions& o, const CLSID& clsid, const std::string& module,
                             const std::string& registered, RegistrationCall call, SamePathCall same,
                             FileCheck exists, PathName absolute);

// The register and unregister commands: call runs one of the module's registration exports,
// absolute gives the path to tell. The command's exit code.
int RunRegistration(const Command& command, RegistrationCall call, PathName absolute);

// Tells on stderr how many pictures the writer passed over, and why.
void ReportSkipped(const FrameWriter& writer);

}  // namespace tool
}  // namespace vantrel

#endif  // KOV_VANTREL_TOOLS_VANTREL_HOST_COMMON_H_
