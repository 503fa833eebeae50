// Command line of the vantrel host.
#ifndef KOV_VANTREL_TOOLS_VANTREL_OPTIONS_H_
#define KOV_VANTREL_TOOLS_VANTREL_OPTIONS_H_

#include <cstdint>
#include <string>

#include "platform/dshow/dshow.h"

namespace vantrel {
namespace tool {

enum class OutputFormat { YUY2, YV12, RGB32, ARGB32, RGB24 };

struct DecodeOptions {
    std::string input;
    std::string output;      // empty: nothing written
    std::string module;      // empty: the default module next to the build
    bool moduleGiven = false;
    CLSID clsid = GUID_NULL;  // GUID_NULL: the decoder filter's class id
    OutputFormat format = OutputFormat::YV12;
    bool vih2 = false;
    bool halfSize = false;
    bool noDeinterlace = false;
    std::string snapshot;
    bool lengthPrefixed = false;
    int nalLengthSize = 4;
    size_t chunk = 0;          // 0: whole NAL units
    bool randomChunks = false;
    uint32_t seed = 0;
    unsigned timeoutSeconds = 600;
    int width = 0;   // --size: the picture size of the input type (0: from the stream)
    int height = 0;
};

struct Command {
    enum Kind { kHelp, kRegister, kUnregister, kDecode } kind = kHelp;
    std::string module;  // register / unregister
    DecodeOptions decode;
};

// Parses argv. false with a message for a command line that cannot be used.
bool ParseCommandLine(int argc, char** argv, Command* command, std::string* error);

// The text that --help prints.
std::string HelpText();

const char* FormatName(OutputFormat format);
const GUID& FormatSubtype(OutputFormat format);

}  // namespace tool
}  // namespace vantrel

#endif  // KOV_VANTREL_TOOLS_VANTREL_OPTIONS_H_
