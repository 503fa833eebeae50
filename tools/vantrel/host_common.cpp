/*
 * Carries one decoding run of the host from its options to its exit code. MakeSource reads the
 * stream and notes facts about it, and the hook set by MakeRecordingSink passes each delivered
 * picture to Pictures::Take, which counts it and hands it to the FrameWriter. After the run,
 * EndOfRunFailure picks the message for what went wrong, RunOutcome::TakeCounts copies the counts,
 * and ReportRun finishes the writer and prints the result. Most setup steps report failure as
 * text, with an empty string for success. Registering the filter module and saving a snapshot are
 * handled here too.
 */
#include "host_common.h"

#include <cstdio>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vantrel {
namespace tool {
namespace {

// Only ever set to true, so one request holds for the rest of the process. Atomic, so that it can
// be set and read on different threads.
std::atomic<bool> g_interrupted{false};

#ifdef _WIN32
// The path as narrow ASCII, which the filter's narrow open reads the same in every code page;
// false when it holds anything else.
bool AsciiPath(const wchar_t* path, std::string* out) {
    // On false the output still holds the ASCII part before the first other character, so a caller
    // must not use it then.
    out->clear();
    for (const wchar_t* c = path; *c; ++c) {
        if (*c >= 0x80) return false;
        *out += static_cast<char>(*c);
    }
    return true;
}
#endif

}  // namespace

void RequestInterrupt() { g_interrupted = true; }
bool Interrupted() { return g_interrupted; }

// Returns the exit code 1, so a caller can print and leave with "return Fail(...)".
int Fail(const std::string& message) {
    std::fprintf(stderr, "vantrel: error: %s\n", message.c_str());
    return 1;
}

namespace {

// "10-bit 4:2:2" for a sample layout that the decoder cannot show (it shows 8-bit 4:2:0 and
// 4:0:0), else empty.
std::string UnshownLayout(const host::SpsInfo& sps) {
    static const char* const kChroma[] = {"4:0:0", "4:2:0", "4:2:2", "4:4:4"};
    const bool chromaShown = sps.chromaFormat == 0 || sps.chromaFormat == 1;
    if (sps.bitDepthLuma == 8 && sps.bitDepthChroma == 8 && chromaShown) return std::string();
    std::string depth = std::to_string(sps.bitDepthLuma) + "-bit ";
    // 10-bit luma with 8-bit chroma in 4:2:0 reads "10-bit luma and 8-bit chroma 4:2:0". A 4:0:0
    // stream has no chroma samples, so only its luma depth is named.
    if (sps.bitDepthChroma != sps.bitDepthLuma && sps.chromaFormat != 0)
        depth = std::to_string(sps.bitDepthLuma) + "-bit luma and " + std::to_string(sps.bitDepthChroma) +
                "-bit chroma ";
    // The mask keeps the index within the four names whatever value the stream's header gave.
    return depth + kChroma[sps.chromaFormat & 3];
}

}  // namespace

host::SourceConfig SourceConfigFor(const DecodeOptions& o) {
    host::SourceConfig sc;
    sc.form = o.lengthPrefixed ? host::InputForm::LengthPrefixed : host::InputForm::AnnexB;
    sc.nalLengthSize = o.nalLengthSize;
    sc.width = o.width;
    sc.height = o.height;
    // A fixed chunk size wins over random chunks when both are given; with neither, the chunking
    // keeps the default of SourceConfig.
    if (o.chunk) {
        sc.chunking = host::Chunking::Fixed;
        sc.chunkSize = o.chunk;
    } else if (o.randomChunks) {
        sc.chunking = host::Chunking::Random;
        sc.seed = o.seed;
        sc.minChunk = 1;
        sc.maxChunk = 8192;
    }
    return sc;
}

HRESULT MakeSource(const DecodeOptions& o, const host::SourceConfig& sc, host::PushSource** source, RunFacts* facts,
                   std::string* message) {
    std::string why;
    std::vector<uint8_t> stream;
    HRESULT hr = host::ReadStreamFile(o.input, &stream, &why);
    if (FAILED(hr)) {
        *message = why;
        return hr;
    }
    host::SpsInfo sps;
    const bool spsRead = !stream.empty() && host::FindStreamSps(stream.data(), stream.size(), &sps);
    // The size has to come from the options or from the stream. An empty stream passes this test
    // and is left for PushSource::Create to judge.
    if (!stream.empty() && !o.width && !spsRead) {
        *message = o.input + ": no readable sequence parameter set gives the picture size; give it with --size WxH";
        return E_INVALIDARG;
    }
    // An unshown layout does not stop the run here. It is kept so that EndOfRunFailure can explain
    // a later abort with it.
    facts->unshown = spsRead ? UnshownLayout(sps) : std::string();
    hr = host::PushSource::Create(stream, sc, source, &why);
    if (FAILED(hr)) {
        *message = o.input + ": " + why;
        return hr;
    }
    // Frees the file's bytes before the run starts, so the source must not refer to this vector
    // once Create has returned.
    stream.clear();
    stream.shrink_to_fit();
    BITMAPINFOHEADER h;
    if (ReadPictureHeader((*source)->OfferedType(), &h)) {
        facts->width = h.biWidth;
        facts->height = h.biHeight;
    }
    facts->lengthPrefixed = o.lengthPrefixed;
    facts->nalLengthSize = o.nalLengthSize;
    facts->sequenceHeaderBytes = (*source)->SequenceHeader().size();
    facts->halfSize = o.halfSize;
    facts->output = std::string(FormatName(o.format)) + " with " + (o.vih2 ? "VIDEOINFOHEADER2" : "VIDEOINFOHEADER");
    return S_OK;
}

// The kind follows the output format, and each kind brings its own checks in FrameWriter: a y4m
// stream, for example, skips whatever is not YV12.
FrameWriter::Kind WriterKindFor(const DecodeOptions& o) {
    if (o.output.empty()) return FrameWriter::Kind::None;
    if (o.format == OutputFormat::YV12) return FrameWriter::Kind::Y4m;
    if (o.format == OutputFormat::YUY2) return FrameWriter::Kind::Raw;
    return FrameWriter::Kind::Bitmaps;
}

bool CheckOutputs(const DecodeOptions& o, FrameWriter* writer, std::string* why) {
    why->clear();
    // A path of MAX_PATH characters is already refused, since the terminator needs a place too:
    // with 260, the longest accepted path has 259.
    if (!o.snapshot.empty()) {
        // The filter takes snapshot paths shorter than MAX_PATH.
        if (o.snapshot.size() >= MAX_PATH)
            *why = "the snapshot path is longer than the filter takes (" + std::to_string(MAX_PATH - 1) + " characters)";
        else
            CanCreateFile(o.snapshot, why);
    }
    // An empty text means that the snapshot path passed. Open comes last because it creates or
    // empties the output file, so a bad snapshot path leaves an existing output as it was.
    return why->empty() && writer->Open(why);
}

// Both pointers must be null on entry, because they are tested below even when no option asked for
// them. The caller releases what was obtained, also after an error: the first interface may be
// held when the second query fails.
std::string ConfigureFilter(IBaseFilter* filter, const DecodeOptions& o, IKovVantrelConfig** config,
                            IKovVantrelControl** control) {
    if (o.halfSize && FAILED(filter->QueryInterface(IID_IKovVantrelConfig, reinterpret_cast<void**>(config))))
        return "the filter has no IKovVantrelConfig (--half-size)";
    if ((!o.snapshot.empty() || o.noDeinterlace) &&
        FAILED(filter->QueryInterface(IID_IKovVantrelControl, reinterpret_cast<void**>(control))))
        return "the filter has no IKovVantrelControl (--snapshot, --no-deinterlace)";
    if (*config) {
        LONG on = 1;
        HRESULT hr = (*config)->AccessProperty(KOV_PROPERTY_HALF_SIZE, TRUE, &on, 0, 0, 0);
        if (FAILED(hr)) return "cannot switch half-size output on (" + HrText(hr) + ")";
    }
    if (*control && o.noDeinterlace) (*control)->SetDeinterlace(0);
    return std::string();
}

void Pictures::Take(const AM_MEDIA_TYPE& type, const BYTE* data, size_t length, bool hasTime,
                    REFERENCE_TIME start) {
    // The counts, the sizes and the writer change together under this lock.
    std::lock_guard<std::mutex> lock(mutex);
    BITMAPINFOHEADER h;
    // A picture without a readable header still counts as a frame but leaves the sizes as they
    // were.
    if (ReadPictureHeader(type, &h)) {
        lastWidth = h.biWidth;
        lastHeight = h.biHeight < 0 ? -h.biHeight : h.biHeight;
        if (!frames) {
            firstWidth = lastWidth;
            firstHeight = lastHeight;
        }
    }
    ++frames;
    // After a write failure, pictures are still counted but no longer reach the writer.
    if (failed) return;
    std::string why;
    if (!writer->Write(type, data, length, hasTime, start, &why)) {
        // The text is set before the flag, as EndOfRunFailure tests failed and then reads error.
        error = why;
        failed = true;
    }
}

std::string MakeRecordingSink(const DecodeOptions& o, Pictures* pictures, host::RecordingSink** sink) {
    host::SinkConfig kc;
    // The sink is given a single type to accept, so the filter has to connect with the chosen
    // format and header form.
    kc.accept.push_back(host::VideoType(FormatSubtype(o.format), o.vih2 ? FORMAT_VideoInfo2 : FORMAT_VideoInfo));
    kc.recordData = false;
    kc.keepSamples = false;
    HRESULT hr = host::RecordingSink::Create(kc, sink);
    if (FAILED(hr)) return "cannot create the renderer (" + HrText(hr) + ")";
    (*sink)->SetReceiveHook([pictures](const host::RecordedSample& r) -> HRESULT {
        // The hook keeps a plain pointer, so pictures must outlive the sink. A sample without a
        // buffer gets length 0, and one whose time query failed is passed on as having no start
        // time.
        pictures->Take(r.type, r.buffer, r.buffer ? size_t(r.bufferSize) : 0, SUCCEEDED(r.timeResult), r.start);
        // Stays S_OK even when writing failed; the failure is reported through pictures->failed
        // instead.
        return S_OK;
    });
    return std::string();
}

std::string EndOfRunFailure(const DecodeOptions& o, const RunFacts& facts, const Pictures& pictures, bool done,
                            long code, IKovVantrelControl* control) {
    // The order decides which cause is named. A write failure comes first, because a timeout or an
    // abort may be no more than its result.
    if (pictures.failed) return pictures.error;
    if (!done) return "the stream did not end within " + std::to_string(o.timeoutSeconds) + " s";
    if (code == EC_ERRORABORT && !facts.unshown.empty()) return UnshownStream(facts);
    if (code != EC_COMPLETE) return "the graph stopped with event " + std::to_string(code);
    // A run that completes without a single picture counts as a failure too.
    if (!pictures.frames) return NoPictureDelivered(facts);
    if (!o.snapshot.empty()) {
        // S_FALSE: no picture to save (the decoder restarted since the last one); nothing written.
        HRESULT hr = SaveSnapshot(control, o.snapshot);
        // S_FALSE would pass a SUCCEEDED test, so the result is compared with S_OK itself.
        if (hr != S_OK)
            return "cannot save the snapshot " + o.snapshot + ": " +
                   (hr == S_FALSE ? std::string("the filter holds no picture to save") : HrText(hr));
    }
    return std::string();
}

// Reads the counts without taking the mutex, so it belongs after the last picture has been
// delivered.
void RunOutcome::TakeCounts(const Pictures& pictures) {
    frames = pictures.frames;
    firstWidth = pictures.firstWidth;
    firstHeight = pictures.firstHeight;
    lastWidth = pictures.lastWidth;
    lastHeight = pictures.lastHeight;
}

int ReportRun(const DecodeOptions& o, FrameWriter* writer, RunOutcome* r) {
    const LONG faults = r->caughtFaults;
    std::string error;
    // Finish stands on the left so that the file is closed in any case, while a failure found
    // earlier keeps its message.
    if (!writer->Finish(&error) && r->failure.empty()) r->failure = error;
    // Has to follow Finish, since the frame of a one-picture y4m stream is counted as written only
    // there. Frames that arrived but were all skipped make the run fail.
    if (r->failure.empty() && !r->interrupted && writer->Writes() && !writer->Written() && r->frames)
        r->failure = "no picture was written to " + o.output + " (" + std::to_string(writer->Skipped()) + " of " +
                     std::to_string(r->frames) + " passed over: " + writer->SkipReason() + ")";
    if (!r->failure.empty()) {
        if (faults > 0) r->failure += " (" + CaughtFaultsText(faults) + ")";
        return Fail(r->failure);
    }
    // Tested after the failure, so a run that was interrupted and also failed reports the failure.
    if (r->interrupted) {
        std::fprintf(stderr, "vantrel: interrupted after %llu frames%s%s\n", static_cast<unsigned long long>(r->frames),
                     o.output.empty() ? "" : ", written to ", o.output.empty() ? "" : writer->Describe().c_str());
        return kInterruptedExit;
    }

    const uint64_t frames = r->frames;
    std::string size = std::to_string(r->lastWidth) + "x" + std::to_string(r->lastHeight);
    if (r->firstWidth != r->lastWidth || r->firstHeight != r->lastHeight)
        size = std::to_string(r->firstWidth) + "x" + std::to_string(r->firstHeight) + " to " + size;
    // A negative count leaves the remark out; zero still prints one.
    const std::string caught = faults < 0 ? "" : ", " + CaughtFaultsText(faults);
    // 100 frames in 2.5 s print as 25.000 ms per frame. With no frames the average is given as 0
    // instead of dividing by zero.
    std::printf("vantrel: %llu frames, %s %s%s, %.3f ms per frame (%.3f s)%s%s%s\n",
                static_cast<unsigned long long>(frames), frames ? size.c_str() : "no pictures",
                FormatName(o.format), o.halfSize ? " half-size" : "",
                frames ? r->seconds * 1000.0 / double(frames) : 0.0, r->seconds,
                o.output.empty() ? "" : ", written to ", o.output.empty() ? "" : writer->Describe().c_str(),
                caught.c_str());
    return 0;
}

std::string EnsureRegistered(const DecodeOptions& o, const CLSID& clsid, const std::string& module,
                             const std::string& registered, RegistrationCall call, SamePathCall same,
                             FileCheck exists, PathName absolute) {
    // A registration whose file is gone counts as absent, so the module is registered anew.
    const bool present = !registered.empty() && exists(registered);
    // Without --module the decoder's class is this build's: the plain, sanitizer and fuzz builds
    // share one registry store, and the class must not silently run another build's module.
    const bool ours = o.moduleGiven || (clsid == CLSID_KovVantrel && exists(module));
    // Nothing is done when a present registration is the wanted module or when this module has no
    // claim to the class. A claim with a different registered path replaces it.
    if (present && !(ours && !same(registered, module))) return std::string();
    std::string why;
    if (FAILED(call(module, "DllRegisterServer", &why))) return why;
    if (present)
        std::fprintf(stderr, "vantrel: registered %s in place of %s\n", absolute(module).c_str(), registered.c_str());
    else
        std::fprintf(stderr, "vantrel: registered %s\n", absolute(module).c_str());
    return std::string();
}

// The filter takes a narrow path. On Windows a path outside ASCII therefore goes through a
// temporary file with an ASCII name, which is then moved to the real one.
HRESULT SaveSnapshot(IKovVantrelControl* control, const std::string& path) {
#ifdef _WIN32
    bool ascii = true;
    for (unsigned char c : path) ascii = ascii && c < 0x80;
    if (!ascii) {
        wchar_t folder[MAX_PATH], temp[MAX_PATH];
        const DWORD n = GetTempPathW(MAX_PATH, folder);
        if (n == 0 || n >= MAX_PATH || !GetTempFileNameW(folder, L"kvs", 0, temp))
            return HRESULT_FROM_WIN32(GetLastError());
        // The temporary file's short form when the user's folder is named outside ASCII.
        std::string narrow;
        if (!AsciiPath(temp, &narrow)) {
            wchar_t shortTemp[MAX_PATH];
            const DWORD m = GetShortPathNameW(temp, shortTemp, MAX_PATH);
            // The clear drops the partial text that a failed AsciiPath leaves, so that an empty
            // string reliably means no usable name.
            if (m == 0 || m >= MAX_PATH || !AsciiPath(shortTemp, &narrow)) narrow.clear();
        }
        HRESULT hr = narrow.empty() ? HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME) : control->SaveCurrentImage(narrow.c_str());
        // The move runs only for a saved picture, so S_FALSE leaves an existing snapshot alone.
        // Allowing a copy lets the target be on another volume.
        if (hr == S_OK && !MoveFileExW(temp, WidePath(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
            hr = HRESULT_FROM_WIN32(GetLastError());
        // GetTempFileNameW has already created the file, so each outcome but a completed move must
        // delete it.
        if (hr != S_OK) DeleteFileW(temp);
        return hr;
    }
#endif
    return control->SaveCurrentImage(path.c_str());
}

// Any kind other than kRegister unregisters, so the caller must pass only commands of these two
// sorts.
int RunRegistration(const Command& command, RegistrationCall call, PathName absolute) {
    const bool reg = command.kind == Command::kRegister;
    std::string error;
    HRESULT hr = call(command.module, reg ? "DllRegisterServer" : "DllUnregisterServer", &error);
    if (FAILED(hr)) return Fail(error);
    std::printf("vantrel: %s %s\n", reg ? "registered" : "unregistered", absolute(command.module).c_str());
    return 0;
}

// Skipped pictures are only a notice on stderr and do not change the exit code here.
void ReportSkipped(const FrameWriter& writer) {
    if (writer.Skipped())
        std::fprintf(stderr, "vantrel: %llu pictures not written: %s\n",
                     static_cast<unsigned long long>(writer.Skipped()), writer.SkipReason().c_str());
}

}  // namespace tool
}  // namespace vantrel
