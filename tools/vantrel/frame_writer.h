// Writes the pictures that reach the host's renderer: YV12 as a y4m stream, YUY2 as raw frames,
// RGB as one bitmap file per frame. Every picture is checked against the buffer that carries it.
#ifndef KOV_VANTREL_TOOLS_VANTREL_FRAME_WRITER_H_
#define KOV_VANTREL_TOOLS_VANTREL_FRAME_WRITER_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/dshow/dshow.h"

namespace vantrel {
namespace tool {

// The picture header inside a VIDEOINFOHEADER, VIDEOINFOHEADER2 or MPEG2VIDEOINFO format block,
// or false when the type has none (or a block too short for its format type).
bool ReadPictureHeader(const AM_MEDIA_TYPE& type, BITMAPINFOHEADER* header);

// Bytes of one picture of this header in the filter's layouts (0 for an unknown layout or a size
// that does not fit in 31 bits): YV12 W*H*3/2, YUY2 2*W*H, RGB padded rows times |H|.
uint64_t PictureBytes(const BITMAPINFOHEADER& header);

// Name of the BMP file of one frame: pattern with a printf-style %d, or NAME_000000.bmp beside
// the pattern's name (its extension replaced).
std::string FrameFileName(const std::string& pattern, uint64_t frame);

// True when the pattern holds a frame-number conversion (%d, %Nd or %0Nd) that FrameFileName
// replaces.
bool HasFrameNumber(const std::string& pattern);

// The pattern of the per-frame bitmap files for an output path: the path itself when it holds a
// frame number (its folder must exist and be writable), FOLDER/frame_%06d.bmp for an existing
// folder. false with a one-line reason for anything else (a plain file name, a device): the
// frames would otherwise overwrite each other or land beside it under names nobody asked for.
bool BitmapPattern(const std::string& output, std::string* pattern, std::string* error);

// The file at path can be created or replaced: it is no folder, its folder exists and can be
// written, and an existing file can be written. false with one line naming the path and the
// system's reason.
bool CanCreateFile(const std::string& path, std::string* error);

// The output files are created (or replaced) by their UTF-8 names, through the wide calls on
// Windows.
FILE* CreateOutputFile(const std::string& path);
#ifdef _WIN32
std::wstring WidePath(const std::string& path);
#endif

class FrameWriter {
public:
    enum class Kind { None, Y4m, Raw, Bitmaps };
    FrameWriter(Kind kind, std::string path);
    ~FrameWriter();
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // Creates the output file of a y4m or raw stream at once (so a run without pictures leaves
    // an empty file, and a path that cannot be written fails before the run); for bitmaps checks
    // the pattern (BitmapPattern). false with error.
    bool Open(std::string* error);
    // One delivered picture: its media type, the sample's buffer and its usable length, its start
    // time (hasTime false: none). false with error set when writing failed (the run should end);
    // a picture that cannot be written in this form is counted in Skipped() instead. A failure
    // stays: every later Write and Finish give it again.
    bool Write(const AM_MEDIA_TYPE& type, const BYTE* data, size_t length, bool hasTime,
               REFERENCE_TIME start, std::string* error);
    // Writes what is still held back (the y4m stream's first frame when only one arrived) and
    // closes the file; false with the first failure of the whole output (a write or the close).
    bool Finish(std::string* error);

    // Where the pictures went, for the summary: the file, or the bitmaps' first name and count.
    std::string Describe() const;

    uint64_t Written() const { return m_written; }
    uint64_t Skipped() const { return m_skipped; }
    bool Writes() const { return m_kind != Kind::None; }
    const std::string& SkipReason() const { return m_skipReason; }

private:
    bool WritePicture(const AM_MEDIA_TYPE& type, const BYTE* data, size_t length, bool hasTime,
                      REFERENCE_TIME start, std::string* error);
    bool WriteY4mHeader(REFERENCE_TIME frameTime, std::string* error);
    bool WriteY4mFrame(const BYTE* data, std::string* error);
    void Skip(const std::string& why);

    Kind m_kind;
    std::string m_path;
    std::string m_pattern;  // bitmaps: the file-name pattern (BitmapPattern)
    FILE* m_file = nullptr;
    uint64_t m_written = 0;
    uint64_t m_skipped = 0;
    std::string m_skipReason;
    std::string m_error;  // the first write failure
    // y4m and raw: the stream's size (the first picture's); y4m: the first frame held until the
    // frame rate is known.
    bool m_headerDone = false;
    LONG m_width = 0, m_height = 0;
    std::vector<BYTE> m_first;
    bool m_firstHasTime = false;
    REFERENCE_TIME m_firstTime = 0;
};

}  // namespace tool
}  // namespace vantrel

#endif  // KOV_VANTREL_TOOLS_VANTREL_FRAME_WRITER_H_
