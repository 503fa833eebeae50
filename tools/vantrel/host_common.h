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

    void TakeCounts(const Pictures& pictures);
};

// Finishes the writer; then either prints the failure (with the faults the filter caught) and
// gives false, or prints the run's summary line and gives true.
bool ReportRun(const DecodeOptions& o, FrameWriter* writer, RunOutcome* outcome);

// The register and unregister commands: call runs one of the module's registration exports,
// absolute gives the path to tell. The command's exit code.
typedef HRESULT (*RegistrationCall)(const std::string& module, const char* name, std::string* error);
typedef std::string (*PathName)(const std::string& path);
int RunRegistration(const Command& command, RegistrationCall call, PathName absolute);

// Tells on stderr how many pictures the writer passed over, and why.
void ReportSkipped(const FrameWriter& writer);

}  // namespace tool
}  // namespace vantrel

#endif  // KOV_VANTREL_TOOLS_VANTREL_HOST_COMMON_H_
