// Command-line parsing of the vantrel host.
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "platform/com/guid.h"

namespace vantrel {
namespace tool {
namespace {

// Turns the command line into a Command and supplies the names, media subtypes and help text that
// go with its options. ParseCommandLine picks the verb first; for decode it then walks the
// remaining arguments, filling the DecodeOptions and passing numbers through ParseUnsigned. The
// first problem ends parsing with false and a message in error, and the command may then be partly
// filled. Rules that involve two options are tested with flags kept during the walk, some of them
// after the last argument.
bool ParseUnsigned(const char* text, unsigned long long max, unsigned long long* value) {
    // strtoull accepts a sign and would turn -1 into 18446744073709551615, so signs are refused
    // before it runs.
    if (!text || !*text || *text == '-' || *text == '+') return false;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // look like a new one.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    // end must have reached the terminator: "12x" stops at x and fails, and so does "0x10" in base
    // 10. On failure the caller's value stays untouched.
    if (errno || *end || v > max) return false;
    *value = v;
    return true;
}

// "WxH" with both terms from 1 to 65536.
bool ParseSize(const char* text, int* width, int* height) {
    if (!text) return false;
    const char* x = std::strpbrk(text, "xX");
    if (!x) return false;
    const std::string w(text, size_t(x - text));
    unsigned long long a = 0, b = 0;
    if (!ParseUnsigned(w.c_str(), 65536, &a) || !ParseUnsigned(x + 1, 65536, &b) || !a || !b) return false;
    *width = static_cast<int>(a);
    *height = static_cast<int>(b);
    return true;
}

bool SameText(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

// The names match the spellings that --format accepts, and they appear in the summary line and in
// the connection error.
const char* FormatName(OutputFormat format) {
    switch (format) {
        case OutputFormat::YUY2: return "YUY2";
        case OutputFormat::YV12: return "YV12";
        case OutputFormat::RGB32: return "RGB32";
        case OutputFormat::ARGB32: return "ARGB32";
        case OutputFormat::RGB24: return "RGB24";
    }
    // Reached for a value outside the enumeration.
    return "?";
}

// Returns a reference to a GUID constant, so the caller has nothing to free. A value outside the
// enumeration falls back to YV12, the layout the help names as default.
const GUID& FormatSubtype(OutputFormat format) {
    switch (format) {
        case OutputFormat::YUY2: return MEDIASUBTYPE_YUY2;
        case OutputFormat::YV12: return MEDIASUBTYPE_YV12;
        case OutputFormat::RGB32: return MEDIASUBTYPE_RGB32;
        case OutputFormat::ARGB32: return MEDIASUBTYPE_ARGB32;
        case OutputFormat::RGB24: return MEDIASUBTYPE_RGB24;
    }
    return MEDIASUBTYPE_YV12;
}

std::string HelpText() {
    return
        "usage: vantrel register MODULE\n"
        "       vantrel unregister MODULE\n"
        "       vantrel decode INPUT [options]\n"
        "       vantrel --help\n"
        "\n"
        "register     runs the module's DllRegisterServer (class key and filter registration)\n"
        "unregister   runs the module's DllUnregisterServer\n"
        "decode       decodes the H.264 stream INPUT (Annex B) in a filter graph:\n"
        "             push source -> decoder filter -> renderer, to the end of the stream, and\n"
        "             prints one summary line (frames, picture size, time per frame)\n"
        "\n"
        "decode options:\n"
        "  -o, --output OUTPUT     where the pictures go: YV12 as one y4m file, YUY2 as raw\n"
        "                          frames one after the other (both of the first picture's\n"
        "                          size; pictures of another size are left out and counted),\n"
        "                          RGB32/ARGB32/RGB24 as one BMP file per frame: OUTPUT is then\n"
        "                          a file-name pattern with %d or %0Nd for the frame number\n"
        "                          (e.g. pic_%06d.bmp) or an existing folder (FOLDER/frame_\n"
        "                          000000.bmp, ...); anything else is refused before decoding.\n"
        "                          Without it nothing is written.\n"
        "  --format FMT            output layout: YUY2, YV12 (default), RGB32, ARGB32, RGB24\n"
        "                          (in any case)\n"
        "  --vih2                  connect with a VIDEOINFOHEADER2 format block instead of\n"
        "                          VIDEOINFOHEADER\n"
        "  --half-size             half-size output (the filter's half-size switch)\n"
        "  --no-deinterlace        interlaced pictures are not blended vertically\n"
        "  --snapshot FILE.bmp     at the end of the stream, save the filter's current picture\n"
        "                          to FILE.bmp (IKovVantrelControl::SaveCurrentImage)\n"
        "  --length-prefixed       deliver the stream in the length-prefixed AVC1 form: the\n"
        "                          parameter sets go into the MPEG2VIDEOINFO sequence header\n"
        "  --nal-length-size N     size of the length fields with --length-prefixed: 1, 2 or 4\n"
        "                          (default 4; also the format block's dwFlags)\n"
        "  --chunk N               deliver fixed chunks of N bytes instead of whole NAL units\n"
        "  --random-chunks SEED    deliver chunks of random sizes (1 to 8192 bytes) drawn from\n"
        "                          a generator seeded with SEED\n"
        "  --module PATH           the decoder module (default: KovVantrel.ax of this build).\n"
        "                          The module is registered first when its class is not\n"
        "                          registered, or registered with another path than PATH (or,\n"
        "                          without --module, than this build's module); the host says\n"
        "                          so in one line\n"
        "  --clsid {GUID}          create this class instead of the decoder filter\n"
        "                          {6A1C3E70-2B8D-4F19-9C47-0E5BD2A8F361}\n"
        "  --size WxH              the picture size of the input type (default: from the\n"
        "                          stream's first sequence parameter set; needed when it has\n"
        "                          none that can be read)\n"
        "  --timeout SECONDS       give up when the stream has not ended by then (default 600)\n"
        "  -h, --help              this text\n"
        "\n"
        "Windows host (vantrel.exe) only:\n"
        "  --system-renderer       render through the system's SampleGrabber and\n"
        "                          NullRenderer instead of the host's recording sink\n"
        "                          (no IPinConnection there: no size changes)\n"
        "  --sample-callback       register the filter's sample callback and report how\n"
        "                          often it was called\n"
        "\n"
        "Input samples: a sample in which a picture begins carries that picture's time (25\n"
        "pictures per second in decode order from 0); samples in which an IDR picture begins\n"
        "are sync points.\n"
        "\n"
        "The registry store is the file named by VANTREL_REGISTRY (default\n"
        "~/.config/kov-vantrel/registry). The summary line ends with the number of memory\n"
        "access faults the filter caught (and survived) during the run. Ctrl-C (or SIGTERM)\n"
        "stops the run: the output is closed after the last whole picture. Exit status: 0 done,\n"
        "1 failure (also a run that delivered no picture or wrote none, a graph that stopped\n"
        "before the end of the stream, an output that could not be written or closed, or a\n"
        "snapshot that was not written), 2 bad command line, 130 interrupted.\n";
}

bool ParseCommandLine(int argc, char** argv, Command* command, std::string* error) {
    auto fail = [&](const std::string& why) {
        *error = why;
        return false;
    };
    *command = Command();
    if (argc < 2) return fail("no command (try --help)");
    std::string verb = argv[1];
    if (verb == "-h" || verb == "--help" || verb == "help") {
        command->kind = Command::kHelp;
        return true;
    }
    if (verb == "register" || verb == "unregister") {
        if (argc != 3 || !*argv[2]) return fail(verb + " takes exactly one MODULE");
        if (!std::strcmp(argv[2], "--help") || !std::strcmp(argv[2], "-h")) {
            command->kind = Command::kHelp;
            return true;
        }
        command->kind = verb == "register" ? Command::kRegister : Command::kUnregister;
        command->module = argv[2];
        return true;
    }
    if (verb != "decode") return fail("unknown command '" + verb + "' (try --help)");

    command->kind = Command::kDecode;
    DecodeOptions& d = command->decode;
    bool haveInput = false, haveChunk = false, haveNalSize = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char** v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        const char* v = nullptr;
        unsigned long long n = 0;
        if (a == "-h" || a == "--help") {
            command->kind = Command::kHelp;
            return true;
        } else if (a == "-o" || a == "--output") {
            if (!value(&v) || !*v) return fail(a + " needs a file name");
            d.output = v;
        } else if (a == "--format") {
            if (!value(&v)) return fail("--format needs a layout");
            std::string f = v;
            if (SameText(f, "YUY2")) d.format = OutputFormat::YUY2;
            else if (SameText(f, "YV12")) d.format = OutputFormat::YV12;
            else if (SameText(f, "RGB32")) d.format = OutputFormat::RGB32;
            else if (SameText(f, "ARGB32")) d.format = OutputFormat::ARGB32;
            else if (SameText(f, "RGB24")) d.format = OutputFormat::RGB24;
            else return fail("unknown --format '" + f + "' (YUY2, YV12, RGB32, ARGB32 or RGB24)");
        } else if (a == "--vih2") {
            d.vih2 = true;
        } else if (a == "--half-size") {
            d.halfSize = true;
        } else if (a == "--no-deinterlace") {
            d.noDeinterlace = true;
        } else if (a == "--snapshot") {
            if (!value(&v) || !*v) return fail("--snapshot needs a file name");
            d.snapshot = v;
        } else if (a == "--length-prefixed") {
            d.lengthPrefixed = true;
        } else if (a == "--nal-length-size") {
            if (!value(&v) || !ParseUnsigned(v, 4, &n) || n == 0 || n == 3)
                return fail("--nal-length-size needs 1, 2 or 4");
            d.nalLengthSize = static_cast<int>(n);
            haveNalSize = true;
        } else if (a == "--chunk") {
            if (!value(&v) || !ParseUnsigned(v, 0x7FFFFFF0ull, &n) || n == 0)
                return fail("--chunk needs a byte count from 1 to 2147483632");
            if (haveChunk) return fail("--chunk and --random-chunks exclude each other");
            d.chunk = static_cast<size_t>(n);
            haveChunk = true;
        } else if (a == "--random-chunks") {
            if (!value(&v) || !ParseUnsigned(v, 0xFFFFFFFFull, &n))
                return fail("--random-chunks needs a seed (0 to 4294967295)");
            if (haveChunk) return fail("--chunk and --random-chunks exclude each other");
            d.randomChunks = true;
            d.seed = static_cast<uint32_t>(n);
            haveChunk = true;
        } else if (a == "--module") {
            if (!value(&v) || !*v) return fail("--module needs a path");
            d.module = v;
            d.moduleGiven = true;
        } else if (a == "--clsid") {
            if (!value(&v) || !VtGuidFromString(v, &d.clsid))
                return fail("--clsid needs a class id in the form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}");
        } else if (a == "--size") {
            if (!value(&v) || !ParseSize(v, &d.width, &d.height))
                return fail("--size needs a picture size WxH (each from 1 to 65536)");
        } else if (a == "--timeout") {
            if (!value(&v) || !ParseUnsigned(v, 86400, &n) || n == 0)
                return fail("--timeout needs seconds from 1 to 86400");
            d.timeoutSeconds = static_cast<unsigned>(n);
        } else if (a == "--system-renderer" || a == "--sample-callback") {
            return fail(a + " is an option of the Windows host (vantrel.exe)");
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            return fail("unknown option '" + a + "' (try --help)");
        } else {
            if (haveInput) return fail("more than one INPUT ('" + d.input + "', '" + a + "')");
            d.input = a;
            haveInput = true;
        }
    }
    if (!haveInput) return fail("decode needs an INPUT stream");
    if (haveNalSize && !d.lengthPrefixed) return fail("--nal-length-size goes with --length-prefixed");
    return true;
}

}  // namespace tool
}  // namespace vantrel
