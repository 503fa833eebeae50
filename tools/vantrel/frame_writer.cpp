// Output of the vantrel host: y4m, raw frames and bitmap files.
#include "frame_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

namespace vantrel {
namespace tool {
namespace {

constexpr DWORD kYV12 = MAKEFOURCC('Y', 'V', '1', '2');
constexpr DWORD kYUY2 = MAKEFOURCC('Y', 'U', 'Y', '2');

// Euclid's algorithm. WriteY4mHeader reduces the frame rate with it: Gcd(10000000, 400000) gives
// 400000, so the rate becomes 25:1. A zero b returns a unchanged.
uint64_t Gcd(uint64_t a, uint64_t b) {
    while (b) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

}  // namespace

// The bitmap header sits at a different offset in each of the three format blocks, so the branches
// pick the offset and the least block length together. The caller's header is left untouched when
// the result is false.
bool ReadPictureHeader(const AM_MEDIA_TYPE& type, BITMAPINFOHEADER* header) {
    size_t offset = 0, needed = 0;
    if (type.formattype == FORMAT_VideoInfo) {
        offset = offsetof(VIDEOINFOHEADER, bmiHeader);
        needed = sizeof(VIDEOINFOHEADER);
    } else if (type.formattype == FORMAT_VideoInfo2) {
        offset = offsetof(VIDEOINFOHEADER2, bmiHeader);
        needed = sizeof(VIDEOINFOHEADER2);
    } else if (type.formattype == FORMAT_MPEG2Video) {
        offset = offsetof(MPEG2VIDEOINFO, hdr.bmiHeader);
        // The sequence header that ends MPEG2VIDEOINFO varies in length, so the block has to reach
        // only as far as its start.
        needed = offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
    } else {
        return false;
    }
    if (!type.pbFormat || type.cbFormat < needed) return false;
    std::memcpy(header, type.pbFormat + offset, sizeof(BITMAPINFOHEADER));
    return true;
}

uint64_t PictureBytes(const BITMAPINFOHEADER& h) {
    const int64_t w = h.biWidth;
    // A negative height marks a top-down picture. Widening to 64 bits before the negation keeps a
    // height of -2147483648 from overflowing.
    const int64_t rows = h.biHeight < 0 ? -int64_t(h.biHeight) : int64_t(h.biHeight);
    if (w <= 0 || rows <= 0) return 0;
    uint64_t bytes = 0;
    if (h.biCompression == kYV12) {
        // Six quarters of W*H make the 3/2 of YV12: 720x480 gives 345600 / 4 * 6 = 518400.
        // Dividing first makes the size exactly the six equal parts that WriteY4mFrame splits it
        // into.
        bytes = uint64_t(w * rows / 4) * 6;
    } else if (h.biCompression == kYUY2) {
        bytes = uint64_t(w) * uint64_t(rows) * 2;
    } else if (h.biCompression == BI_RGB && (h.biBitCount == 16 || h.biBitCount == 24 || h.biBitCount == 32)) {
        // Rows are padded to four bytes: 5 pixels of 24 bits are 120 bits, and (120 + 31) / 32 * 4
        // = 16 bytes, not 15.
        bytes = uint64_t((w * h.biBitCount + 31) / 32 * 4) * uint64_t(rows);
    }
    // The limit also leaves room for the headers of a bitmap file: 54 bytes more than 0x7FFFFFFF
    // still fit the DWORD bfSize.
    return bytes > 0x7FFFFFFFull ? 0 : bytes;
}

namespace {

// The first '%' of the pattern and the frame-number conversion there (%d, %Nd, %0Nd): its end
// (one past the 'd'), its width and its fill. false when the first '%' begins none.
bool FindFrameNumber(const std::string& pattern, size_t* pct, size_t* end, size_t* width, bool* zero) {
    *pct = pattern.find('%');
    if (*pct == std::string::npos) return false;
    size_t i = *pct + 1;
    *zero = i < pattern.size() && pattern[i] == '0';
    if (*zero) ++i;
    *width = 0;
    // The bound stops the loop once the width reaches 20, so it can't pass 199: "%199d" is
    // accepted, while "%200d" stops after "20" and then fails on the second '0'.
    while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9' && *width < 20)
        *width = *width * 10 + size_t(pattern[i++] - '0');
    // "%%" and "%s" end here, and a "%d" further on in the same pattern is not looked for.
    if (i >= pattern.size() || pattern[i] != 'd') return false;
    *end = i + 1;
    return true;
}

#ifdef _WIN32
// Windows paths separate with either slash; its C runtime's access knows no execute bit.
size_t LastSlash(const std::string& path) { return path.find_last_of("/\\"); }
const int kFolderAccess = W_OK;

// The paths are UTF-8; the C runtime's narrow calls would read them in the ANSI code page, so
// every file-system call goes through its wide form.
typedef struct _stat64 PathStat;
int StatPath(const std::string& path, PathStat* st) { return _wstat64(WidePath(path).c_str(), st); }
int AccessPath(const std::string& path, int mode) { return _waccess(WidePath(path).c_str(), mode); }
#else
size_t LastSlash(const std::string& path) { return path.rfind('/'); }
// On POSIX, creating a file in a folder takes search (execute) permission as well as write
// permission.
const int kFolderAccess = W_OK | X_OK;

typedef struct stat PathStat;
int StatPath(const std::string& path, PathStat* st) { return stat(path.c_str(), st); }
int AccessPath(const std::string& path, int mode) { return access(path.c_str(), mode); }
#endif

// A folder; otherwise false with errno telling why (ENOTDIR for anything else that exists).
bool IsFolder(const std::string& path) {
    PathStat st;
    if (StatPath(path, &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return true;
    // The stat call succeeded, so errno says nothing yet; callers pass it to strerror for their
    // message.
    errno = ENOTDIR;
    return false;
}

}  // namespace

#ifdef _WIN32
std::wstring WidePath(const std::string& path) {
    // With a length of -1 the count includes the terminator: "a.bmp" gives n = 6, and the resize
    // below cuts the result back to 5 characters. An empty path gives n = 1 and an empty result,
    // which is also what a failed conversion returns.
    const int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &out[0], n);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// Binary mode keeps the Windows runtime from writing each 0x0A byte of a picture as two bytes. The
// caller owns the returned FILE and has to close it.
FILE* CreateOutputFile(const std::string& path) { return _wfopen(WidePath(path).c_str(), L"wb"); }
#else
FILE* CreateOutputFile(const std::string& path) { return std::fopen(path.c_str(), "wb"); }
#endif

bool CanCreateFile(const std::string& path, std::string* error) {
    // The code is passed by value, so errno is read at the call, before the string work in here
    // can change it.
    auto fail = [&](int code) {
        *error = "cannot create " + path + ": " + std::strerror(code);
        return false;
    };
    PathStat st;
    const bool exists = StatPath(path, &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return fail(EISDIR);
    const size_t slash = LastSlash(path);
    // "out/a.bmp" gives "out" and a bare "a.bmp" gives ".". A slash at position 0 needs its own
    // case, because the substring before it would be empty.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (!IsFolder(folder)) return fail(errno);
    if (AccessPath(folder, kFolderAccess) != 0) return fail(errno);
    // Replacing an existing file depends on the permissions of the file itself, so a writable
    // folder is not enough.
    if (exists && AccessPath(path, W_OK) != 0) return fail(errno);
    return true;
}

// Uses the same parser as FrameFileName, so a pattern that passes here is one where the number
// really gets replaced.
bool HasFrameNumber(const std::string& pattern) {
    size_t pct, end, width;
    bool zero;
    return FindFrameNumber(pattern, &pct, &end, &width, &zero);
}

bool BitmapPattern(const std::string& output, std::string* pattern, std::string* error) {
    std::string folder;
    if (HasFrameNumber(output)) {
        const size_t slash = LastSlash(output);
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : output.substr(0, slash);
        *pattern = output;
    } else if (!output.empty() && IsFolder(output)) {
        // "pics" and "pics/" both become "pics/frame_%06d.bmp". The folder is tested only after
        // the frame-number check, so a path with a conversion in it is taken as a pattern even if
        // a folder has that name.
        folder = output;
        *pattern = output + (output.back() == '/' ? "" : "/") + "frame_%06d.bmp";
    } else {
        *error = "one bitmap file per frame needs a file-name pattern with %d or %0Nd (such as pic_%06d.bmp) "
                 "or an existing folder, not " + output;
        return false;
    }
    if (!IsFolder(folder)) {
        *error = "cannot write bitmaps into " + folder + ": " + std::strerror(errno);
        return false;
    }
    if (AccessPath(folder, kFolderAccess) != 0) {
        *error = "cannot write bitmaps into " + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string FrameFileName(const std::string& pattern, uint64_t frame) {
    // One conversion of the form %d or %0Nd is replaced; anything else is taken literally.
    size_t pct, end, width;
    bool zero;
    if (FindFrameNumber(pattern, &pct, &end, &width, &zero)) {
        std::string number = std::to_string(frame);
        // The width is a minimum: with %06d, frame 42 gives "000042" and frame 1234567 keeps its
        // seven digits. Without the zero flag the fill is spaces, so %3d turns 7 into two spaces
        // and "7".
        if (number.size() < width) number.insert(0, width - number.size(), zero ? '0' : ' ');
        return pattern.substr(0, pct) + number + pattern.substr(end);
    }
    size_t slash = LastSlash(pattern);
    size_t dot = pattern.rfind('.');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;  // a leading dot is no extension
    // The dot counts as an extension only inside the file name: "dir/pic.bmp" has its dot past
    // base 4 and gives "dir/pic_000007.bmp" for frame 7, while the dot in "out.d/pic" lies before
    // the slash and stays.
    std::string stem = (dot != std::string::npos && dot > base)
                           ? pattern.substr(0, dot)
                           : pattern;
    // The longest result is an underscore, 20 digits, ".bmp" and the terminator, 26 bytes in all.
    char number[32];
    std::snprintf(number, sizeof(number), "_%06llu.bmp", static_cast<unsigned long long>(frame));
    return stem + number;
}

FrameWriter::FrameWriter(Kind kind, std::string path) : m_kind(kind), m_path(std::move(path)) {}

bool FrameWriter::Open(std::string* error) {
    if (m_kind == Kind::Bitmaps) return BitmapPattern(m_path, &m_pattern, error);
    if (m_kind != Kind::Y4m && m_kind != Kind::Raw) return true;
    // A file that is already open is kept, so a second Open does not empty it.
    if (!m_file && !(m_file = CreateOutputFile(m_path))) {
        *error = "cannot create " + m_path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string FrameWriter::Describe() const {
    if (m_kind != Kind::Bitmaps) return m_path;
    return std::to_string(m_written) + " bitmap files from " + FrameFileName(m_pattern, 0);
}

// Covers a writer that is dropped without Finish. The result of this close is lost and a held
// first y4m frame is not written, so a normal run has to call Finish.
FrameWriter::~FrameWriter() {
    if (m_file) std::fclose(m_file);
}

// The count covers every skipped picture, but the reason stays that of the first one, so the
// summary has a single cause to name.
void FrameWriter::Skip(const std::string& why) {
    ++m_skipped;
    if (m_skipReason.empty()) m_skipReason = why;
}

bool FrameWriter::Write(const AM_MEDIA_TYPE& type, const BYTE* data, size_t length, bool hasTime,
                        REFERENCE_TIME start, std::string* error) {
    // The first failure stands: nothing more goes into an output that has lost a picture.
    if (!m_error.empty()) {
        *error = m_error;
        return false;
    }
    // A non-empty m_error is the sign of failure, so each path in WritePicture that returns false
    // must set a message first.
    if (WritePicture(type, data, length, hasTime, start, error)) return true;
    m_error = *error;
    return false;
}

// Returns true both for a written and for a skipped picture; false is kept for pattern, create and
// write failures that end the output. The common checks come first, so the branches for each kind
// can rely on a known layout and enough data.
bool FrameWriter::WritePicture(const AM_MEDIA_TYPE& type, const BYTE* data, size_t length, bool hasTime,
                               REFERENCE_TIME start, std::string* error) {
    if (m_kind == Kind::None) return true;
    BITMAPINFOHEADER h;
    if (!ReadPictureHeader(type, &h)) {
        Skip("a picture without a readable picture header");
        return true;
    }
    const uint64_t bytes = PictureBytes(h);
    if (bytes == 0) {
        Skip("a picture in a layout the host does not write");
        return true;
    }
    // A buffer longer than the picture is fine, as the extra bytes are ignored. A 720x480 YV12
    // picture needs at least 518400.
    if (!data || bytes > length) {
        Skip("a picture larger than the buffer that carried it");
        return true;
    }
    // The negation can't overflow here: a height of -2147483648 makes PictureBytes return 0 for
    // each layout, and that picture was skipped above.
    const LONG width = h.biWidth, height = h.biHeight < 0 ? -h.biHeight : h.biHeight;

    if (m_kind == Kind::Raw) {
        // One size for the whole stream, as in y4m: raw frames carry no size of their own.
        if (!m_headerDone) {
            m_width = width;
            m_height = height;
            // No header is written for raw frames; here the flag only says that the stream's size
            // is fixed.
            m_headerDone = true;
        } else if (width != m_width || height != m_height) {
            Skip("a picture of another size than the raw stream's " + std::to_string(m_width) + "x" +
                 std::to_string(m_height));
            return true;
        }
        if (!m_file && !(m_file = CreateOutputFile(m_path))) {
            *error = "cannot create " + m_path + ": " + std::strerror(errno);
            return false;
        }
        if (std::fwrite(data, 1, bytes, m_file) != bytes) {
            *error = "cannot write " + m_path + ": " + std::strerror(errno);
            return false;
        }
        ++m_written;
        return true;
    }

    if (m_kind == Kind::Bitmaps) {
        if (m_pattern.empty() && !BitmapPattern(m_path, &m_pattern, error)) return false;
        // The number is the picture's place in the delivered sequence, so a skipped one leaves a
        // gap: after pictures 0 and 1 are written and 2 is skipped, the next file is number 3.
        std::string name = FrameFileName(m_pattern, m_written + m_skipped);
        FILE* f = CreateOutputFile(name);
        if (!f) {
            *error = "cannot create " + name + ": " + std::strerror(errno);
            return false;
        }
        BITMAPFILEHEADER fh = {};
        fh.bfType = 0x4D42;  // "BM"
        fh.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
        fh.bfSize = static_cast<DWORD>(fh.bfOffBits + bytes);
        BITMAPINFOHEADER ih = h;
        // Only the 40-byte header is written, while the source's biSize may count more, so it is
        // set anew. The sign of biHeight stays as it came and keeps telling readers the row order.
        ih.biSize = sizeof(BITMAPINFOHEADER);
        ih.biPlanes = 1;
        ih.biSizeImage = static_cast<DWORD>(bytes);
        // The pixels start right after the two headers, so the header must announce no colour
        // table.
        ih.biClrUsed = ih.biClrImportant = 0;
        bool ok = std::fwrite(&fh, sizeof(fh), 1, f) == 1 && std::fwrite(&ih, sizeof(ih), 1, f) == 1 &&
                  std::fwrite(data, 1, bytes, f) == bytes;
        // The close stands first so that it runs even after a failed write, and its own result
        // counts because it flushes the last bytes.
        ok = (std::fclose(f) == 0) && ok;
        if (!ok) {
            *error = "cannot write " + name;
            return false;
        }
        ++m_written;
        return true;
    }

    // y4m: YV12 only, one picture size for the whole stream.
    if (h.biCompression != kYV12) {
        Skip("a picture that is not YV12 in a y4m stream");
        return true;
    }
    // WriteY4mFrame takes each chroma plane as W*H/4 bytes, which holds only for even sizes: 5x3
    // would give 3 bytes where 4:2:0 has 3x2 = 6.
    if ((width & 1) || (height & 1)) {
        Skip("a YV12 picture of odd size (" + std::to_string(width) + "x" + std::to_string(height) +
             "; a y4m stream takes even sizes only)");
        return true;
    }
    // The header needs a frame rate, which takes two start times. The first picture is therefore
    // copied, as the buffer belongs to the caller, and m_written does not count it until it is
    // written.
    if (!m_headerDone && m_first.empty()) {
        m_width = width;
        m_height = height;
        m_first.assign(data, data + bytes);
        m_firstHasTime = hasTime;
        m_firstTime = start;
        return true;
    }
    if (width != m_width || height != m_height) {
        Skip("a picture of another size than the y4m stream's " + std::to_string(m_width) + "x" +
             std::to_string(m_height));
        return true;
    }
    if (!m_headerDone) {
        // Zero stands for an unknown duration: a missing time, or a second picture that does not
        // start later than the first.
        REFERENCE_TIME frameTime = (hasTime && m_firstHasTime && start > m_firstTime) ? start - m_firstTime : 0;
        // The order makes the file: header, held frame, then the current one. m_first is released
        // only after both writes succeed.
        if (!WriteY4mHeader(frameTime, error) || !WriteY4mFrame(m_first.data(), error)) return false;
        m_first.clear();
        m_first.shrink_to_fit();
    }
    return WriteY4mFrame(data, error);
}

bool FrameWriter::WriteY4mHeader(REFERENCE_TIME frameTime, std::string* error) {
    if (!m_file && !(m_file = CreateOutputFile(m_path))) {
        *error = "cannot create " + m_path + ": " + std::strerror(errno);
        return false;
    }
    uint64_t num = 25, den = 1;
    if (frameTime > 0) {
        // Durations are in units of 100 ns, so the rate is 10000000 over the duration: 400000
        // gives 25:1, and 333667 shares no factor and stays 10000000:333667.
        uint64_t g = Gcd(10000000u, static_cast<uint64_t>(frameTime));
        num = 10000000u / g;
        den = static_cast<uint64_t>(frameTime) / g;
    }
    if (std::fprintf(m_file, "YUV4MPEG2 W%d H%d F%llu:%llu Ip A0:0 C420jpeg\n", int(m_width), int(m_height),
                     static_cast<unsigned long long>(num), static_cast<unsigned long long>(den)) < 0) {
        *error = "cannot write " + m_path;
        return false;
    }
    m_headerDone = true;
    return true;
}

bool FrameWriter::WriteY4mFrame(const BYTE* data, std::string* error) {
    // For 720x480 q is 86400: Y fills the first 345600 bytes, V starts there and U starts at
    // 432000. The file must be open and its header written, and data must hold 6q bytes.
    const size_t q = size_t(m_width) * size_t(m_height) / 4;
    // The YV12 buffer holds Y, then V at 4q, then U at 5q; y4m wants Y, U, V.
    bool ok = std::fputs("FRAME\n", m_file) >= 0 && std::fwrite(data, 1, 4 * q, m_file) == 4 * q &&
              std::fwrite(data + 5 * q, 1, q, m_file) == q && std::fwrite(data + 4 * q, 1, q, m_file) == q;
    if (!ok) {
        *error = "cannot write " + m_path + ": " + std::strerror(errno);
        return false;
    }
    ++m_written;
    return true;
}

// Has to be the last call on an output: it clears m_file, and a later Write could create the file
// again and empty it. A repeated Finish just gives the same result.
bool FrameWriter::Finish(std::string* error) {
    // A stream with a single picture never learned its frame rate, so it gets the default of 25:1.
    if (m_error.empty() && m_kind == Kind::Y4m && !m_headerDone && !m_first.empty()) {
        std::string why;
        if (!WriteY4mHeader(0, &why) || !WriteY4mFrame(m_first.data(), &why)) m_error = why;
        m_first.clear();
    }
    if (m_file) {
        // The close writes what the stream still buffers: on a full device it is the first
        // write that fails.
        const int r = std::fclose(m_file);
        m_file = nullptr;
        // An earlier failure keeps its message, but the file is closed either way.
        if (m_error.empty() && r != 0) m_error = "cannot finish " + m_path + ": " + std::strerror(errno);
    }
    if (m_error.empty()) return true;
    *error = m_error;
    return false;
}

}  // namespace tool
}  // namespace vantrel
