// PushSource: an output pin that delivers a planned series of H.264 samples.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hostfilters.h"

#ifdef _WIN32
#include <windows.h>
// The C runtime's open: binary mode (text mode would translate the stream's bytes); it knows no
// sockets and no close-on-exec.
#define VT_STREAM_OPEN_FLAGS (O_RDONLY | O_BINARY)
#ifndef S_ISSOCK
// Lets the file kind test in ReadStreamFile compile unchanged; with a constant 0, no descriptor
// counts as a socket here.
#define S_ISSOCK(mode) 0
#endif
#else
// O_CLOEXEC keeps the descriptor from being inherited by a program that the host executes while
// the file is open.
#define VT_STREAM_OPEN_FLAGS (O_RDONLY | O_CLOEXEC)
#endif

namespace {

// Opens a stream file by its UTF-8 name: on Windows through the wide call (the narrow one reads
// the name in the ANSI code page).
int OpenStreamFile(const std::string& path) {
#ifdef _WIN32
    // With length -1 the count includes the terminating null, so even an empty path gives n = 1. A
    // result of 0 means the name is not valid UTF-8.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, nullptr, 0);
    if (n <= 0) {
        // The conversion does not set errno, yet ReadStreamFile builds its message from it, so a
        // name that cannot be converted is reported as a missing file.
        errno = ENOENT;
        return -1;
    }
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, &wide[0], n);
    return ::_wopen(wide.c_str(), VT_STREAM_OPEN_FLAGS);
#else
    return ::open(path.c_str(), VT_STREAM_OPEN_FLAGS);
#endif
}

}  // namespace

namespace vantrel {
namespace host {

// {2E5C7A14-9B3D-4F61-8A20-C4D7E19B5F03}
VT_DEFINE_GUID(CLSID_VantrelPushSource, 0x2E5C7A14, 0x9B3D, 0x4F61, 0x8A, 0x20, 0xC4, 0xD7, 0xE1, 0x9B, 0x5F, 0x03);

namespace {

// first + n * step in 64-bit two's complement: a plan may be asked for times at the ends of the
// range (to test what the filter does with them), where plain signed arithmetic would overflow.
REFERENCE_TIME PlanTime(REFERENCE_TIME first, size_t n, REFERENCE_TIME step) {
    // Unsigned arithmetic wraps by definition. For example, first = INT64_MAX, n = 1 and step = 1
    // give INT64_MIN, and a negative step also works, since its two's complement product wraps to
    // the right value.
    const uint64_t t = static_cast<uint64_t>(first) + static_cast<uint64_t>(n) * static_cast<uint64_t>(step);
    return static_cast<REFERENCE_TIME>(t);
}

// Entries are appended in stream order. PlanSamples relies on that: an entry's index is the
// picture number used for its time, and the list is walked only forwards.
struct PictureStart {
    size_t header;  // offset of the NAL header byte of the picture's first slice
    bool idr;
};

// Returns the offset at which each unit begins, including its start code or length field, and
// appends to pictures the units that begin a picture. The two offsets differ on purpose: samples
// are cut at the unit's beginning, while a picture is located by its NAL header byte.
std::vector<size_t> UnitBoundaries(const std::vector<uint8_t>& payload, const SourceConfig& config,
                                   std::vector<PictureStart>* pictures) {
    std::vector<size_t> starts;
    if (config.form == InputForm::AnnexB) {
        for (const AnnexBUnit& u : SplitAnnexBUnits(payload.data(), payload.size())) {
            starts.push_back(u.offset);
            // The size is tested first because an empty unit has no header byte to look at. Unit
            // type 5 is a slice of an IDR picture.
            if (u.payloadSize && StartsPicture(payload.data() + u.payloadOffset, u.payloadSize))
                pictures->push_back({u.payloadOffset, u.type == 5});
        }
    } else {
        const size_t n = static_cast<size_t>(config.nalLengthSize);
        size_t pos = 0;
        // Requires a whole length field before reading one; fewer than n leftover bytes start no
        // unit and stay with the preceding one.
        while (pos + n <= payload.size()) {
            size_t len = 0;
            // Big-endian: with n = 4, the bytes 00 00 01 02 give len = 258, and the unit occupies
            // 4 + 258 bytes.
            for (size_t i = 0; i < n; ++i) len = (len << 8) | payload[pos + i];
            starts.push_back(pos);
            const size_t header = pos + n;
            // The loop condition guarantees header <= payload.size(), so the subtraction cannot
            // wrap, whereas header + len could. The start of a truncated unit is already recorded,
            // so its bytes still form a last sample.
            if (len > payload.size() - header) break;
            if (len && StartsPicture(payload.data() + header, len))
                pictures->push_back({header, (payload[header] & 0x1F) == 5});
            pos = header + len;
            // A zero length ends the walk; its field and everything after it become the last unit.
            if (len == 0) break;
        }
    }
    return starts;
}

// xorshift32: the same sequence on every platform and library.
uint32_t NextRandom(uint32_t* state) {
    // The state must not be zero, because xorshift maps zero to zero for ever. PlanSamples
    // replaces a zero seed for this reason.
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

}  // namespace

// Works in two passes. The first collects ascending start offsets in cuts, and the second gives
// each sample the bytes up to the next cut (or the end), so there can be no gap or overlap
// whatever the chunking. Times and flags then follow from which picture headers fall inside each
// sample.
std::vector<PlannedSample> PlanSamples(const std::vector<uint8_t>& payload, const SourceConfig& config) {
    std::vector<PlannedSample> plan;
    if (payload.empty()) return plan;
    std::vector<PictureStart> pictures;
    std::vector<size_t> units = UnitBoundaries(payload, config, &pictures);

    // Sample boundaries.
    std::vector<size_t> cuts;  // start offsets; the first is always 0
    switch (config.chunking) {
        case Chunking::NalUnits:
            // The first cut is 0 rather than units[0], so a payload in which no unit is found
            // still yields one sample holding all of it.
            cuts.push_back(0);
            // Bytes before the first unit go with it.
            for (size_t u = 1; u < units.size(); ++u) cuts.push_back(units[u]);
            break;
        case Chunking::Fixed: {
            // A step of 0 would never advance. With 10000 bytes and chunkSize 4096 the cuts are 0,
            // 4096 and 8192, and the last sample has 1808 bytes.
            const size_t step = std::max<size_t>(config.chunkSize, 1);
            for (size_t s = 0; s < payload.size(); s += step) cuts.push_back(s);
            break;
        }
        case Chunking::Random: {
            // At least 1, so that every draw moves forward. The outer max on the next value keeps
            // hi >= lo: when minChunk exceeds maxChunk, every chunk but possibly the last has size
            // lo.
            const size_t lo = std::max<size_t>(config.minChunk, 1);
            // (Sizes beyond the payload make no difference; keeping them within it also keeps
            // the range count from wrapping around.)
            const size_t hi = std::max(std::min(config.maxChunk, payload.size()), lo);
            uint32_t state = config.seed ? config.seed : 0x9E3779B9u;
            for (size_t s = 0; s < payload.size();) {
                cuts.push_back(s);
                // The remainder lies in [0, hi - lo], so the size lies in [lo, hi]: for lo = 1 and
                // hi = 8192, a remainder of 8191 gives 8192. The last draw may pass the end; the
                // second pass trims that sample to the payload.
                s += lo + NextRandom(&state) % (hi - lo + 1);
            }
            break;
        }
    }

    // Carried from sample to sample, since both lists ascend. A picture belongs to the sample
    // holding its NAL header byte, so when a chunk boundary splits a start code from its header,
    // the picture begins in the later sample.
    size_t picture = 0;  // pictures beginning before the current sample
    bool firstTimed = true;
    for (size_t i = 0; i < cuts.size(); ++i) {
        PlannedSample s;
        s.offset = cuts[i];
        s.size = (i + 1 < cuts.size() ? cuts[i + 1] : payload.size()) - s.offset;
        const size_t end = s.offset + s.size;
        while (picture < pictures.size() && pictures[picture].header < s.offset) ++picture;
        // The number of the first picture at or after this sample's offset. If pictures 3 and 4
        // both begin here, with firstTime 0 and timePerPicture 400000, the sample gets 1200000;
        // the next sample that begins a picture gets picture 5's time, 2000000.
        size_t k = picture;
        bool begins = false, idr = false;
        for (size_t p = picture; p < pictures.size() && pictures[p].header < end; ++p) {
            // Only the first picture beginning in the sample decides the IDR flag, matching the
            // picture its time comes from.
            if (!begins) idr = pictures[p].idr;
            begins = true;
        }
        REFERENCE_TIME t = 0;
        if (config.timing == Timing::PictureStarts && begins) {
            s.hasTime = true;
            t = PlanTime(config.firstTime, k, config.timePerPicture);
        } else if (config.timing == Timing::EverySample) {
            s.hasTime = true;
            t = PlanTime(config.firstTime, i, config.timePerPicture);
        }
        if (s.hasTime) {
            s.start = t;
            s.hasStop = config.stopTimes;
            // The stop is one picture duration after the start, even when several pictures begin
            // in the sample. Without stop times it equals the start, and DeliverSample passes no
            // stop at all.
            s.stop = config.stopTimes ? PlanTime(t, 1, config.timePerPicture) : t;
        }
        switch (config.sync) {
            case SyncMarking::None: break;
            case SyncMarking::All: s.sync = s.hasTime; break;
            case SyncMarking::IdrPictures: s.sync = s.hasTime && begins && idr; break;
            case SyncMarking::FirstOnly: s.sync = s.hasTime && firstTimed; break;
        }
        // Cleared only after the switch, so that FirstOnly still sees it set for the first sample
        // that carries a time.
        if (s.hasTime) firstTimed = false;
        s.discontinuity = (i == 0 && config.discontinuityOnFirst) ||
                          std::find(config.discontinuities.begin(), config.discontinuities.end(), i) !=
                              config.discontinuities.end();
        plan.push_back(s);
    }
    return plan;
}

// ---------------------------------------------------------------------------------------------

class PushSourcePin : public CBaseOutputPin {
public:
    PushSourcePin(PushSource* source, HRESULT* phr)
        : CBaseOutputPin(TEXT("push source output"), source, &source->m_csFilter, phr, VT_WIDE("Output")),
          m_source(source) {}

    // Accepts exactly the offered type and nothing else, so a type replaced through SetOfferedType
    // must be in place before connecting.
    HRESULT CheckMediaType(const CMediaType* mt) override {
        if (!mt) return E_POINTER;
        return *mt == m_source->m_type ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT GetMediaType(int position, CMediaType* mt) override {
        if (position < 0) return E_INVALIDARG;
        if (position > 0) return VFW_S_NO_MORE_ITEMS;
        if (!mt) return E_POINTER;
        *mt = m_source->m_type;
        return mt->IsValid() ? S_OK : E_OUTOFMEMORY;
    }
    // Takes the larger of what was requested in props and what the plan needs, then checks what
    // the allocator really granted. The size is fixed from the plan at this moment: a sample
    // enlarged in the plan later may no longer fit, and DeliverSample then answers E_UNEXPECTED.
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props) override {
        if (!allocator || !props) return E_POINTER;
        props->cBuffers = std::max<LONG>(props->cBuffers, std::max<LONG>(m_source->m_config.buffers, 1));
        props->cbBuffer = std::max<LONG>(props->cbBuffer, m_source->LargestSample());
        if (props->cbAlign <= 0) props->cbAlign = 1;
        ALLOCATOR_PROPERTIES actual = {0, 0, 0, 0};
        HRESULT hr = allocator->SetProperties(props, &actual);
        if (FAILED(hr)) return hr;
        return actual.cbBuffer < m_source->LargestSample() ? E_FAIL : S_OK;
    }
    HRESULT Active() override {
        // The base class commits the allocator here, so it must come before the thread, whose
        // first step is to ask for a buffer.
        HRESULT hr = CBaseOutputPin::Active();
        if (SUCCEEDED(hr) && m_source->m_config.autoStream && m_source->m_config.streamFromPause)
            m_source->StartThread();
        return hr;
    }
    HRESULT Run(REFERENCE_TIME start) override {
        HRESULT hr = CBaseOutputPin::Run(start);
        // When the thread was already started in Active, StartThread finds it and does nothing.
        if (SUCCEEDED(hr) && m_source->m_config.autoStream) m_source->StartThread();
        return hr;
    }
    // Quality messages from downstream are kept (and handed on to a quality sink when one is set).
    STDMETHODIMP Notify(IBaseFilter* self, Quality q) override {
        {
            // The lock covers only the list and is released before the quality sink is called, so
            // that sink may query this source without deadlocking.
            std::lock_guard<std::mutex> lock(m_source->m_mutex);
            m_source->m_quality.push_back(q);
        }
        return m_pQSink ? m_pQSink->Notify(self, q) : S_OK;
    }
    HRESULT Inactive() override {
        // Wake a delivery waiting for a buffer (the decommit) before waiting for the thread.
        m_source->m_stop = true;
        // m_stop is already set at this point, so ThreadMain does not report the delivery that
        // fails because of the decommit as EC_ERRORABORT.
        HRESULT hr = CBaseOutputPin::Inactive();
        m_source->StopThread();
        return hr;
    }

private:
    // Not a counted reference: the source owns the pin and deletes it in its destructor.
    PushSource* m_source;
};

PushSource::PushSource(HRESULT* phr)
    : CBaseFilter(TEXT("push source"), nullptr, &m_csFilter, CLSID_VantrelPushSource, phr) {
    m_pPin = new PushSourcePin(this, phr);
}

PushSource::~PushSource() {
    // The thread uses the pin and the plan, so it must be joined before either goes away;
    // destroying a joinable std::thread would also terminate the process.
    StopThread();
    delete m_pPin;
}

CBasePin* PushSource::GetPin(int n) { return n == 0 ? m_pPin : nullptr; }
IPin* PushSource::OutputPin() { return m_pPin; }

// Starts at 1 so that an empty plan never asks for zero-byte buffers, and is capped so that the
// result fits a LONG.
LONG PushSource::LargestSample() const {
    size_t largest = 1;
    for (const PlannedSample& s : m_plan) largest = std::max(largest, s.size);
    return static_cast<LONG>(std::min<size_t>(largest, 0x7FFFFFF0));
}

HRESULT PushSource::Create(const std::vector<uint8_t>& stream, const SourceConfig& config,
                           PushSource** source, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return E_INVALIDARG;
    };
    if (!source) return E_POINTER;
    *source = nullptr;
    if (stream.empty()) return fail("the stream is empty");
    if (stream.size() > kMaxStreamBytes) return fail("the stream is too large");

    SpsInfo info;
    // Searched even when a size is configured, because StreamInfo also exposes the other fields.
    // The configured size replaces the stream's only when width is positive and height is nonzero;
    // setting just one of them has no effect.
    bool haveSps = FindStreamSps(stream.data(), stream.size(), &info);
    if (config.width > 0 && config.height != 0) {
        info.width = config.width;
        info.height = config.height;
    } else if (!haveSps) {
        return fail("no readable sequence parameter set, and no picture size given");
    }

    std::vector<uint8_t> payload, header;
    if (config.form == InputForm::LengthPrefixed) {
        Avc1Stream avc1;
        std::string why;
        if (!ConvertAnnexBToAvc1(stream.data(), stream.size(), config.nalLengthSize, &avc1, &why))
            return fail(why);
        payload = std::move(avc1.data);
        header = std::move(avc1.sequenceHeader);
    } else {
        payload = stream;
    }

    // The offered type.
    const bool lp = config.form == InputForm::LengthPrefixed;
    GUID subtype = config.subtype != GUID_NULL ? config.subtype : (lp ? MEDIASUBTYPE_AVC1 : MEDIASUBTYPE_H264);
    GUID format = lp ? FORMAT_MPEG2Video : (config.formatType != GUID_NULL ? config.formatType : FORMAT_VideoInfo);
    DWORD fourcc = config.fourcc ? config.fourcc : (lp ? MAKEFOURCC('a', 'v', 'c', '1') : MAKEFOURCC('H', '2', '6', '4'));
    if (format != FORMAT_VideoInfo && format != FORMAT_VideoInfo2 && format != FORMAT_MPEG2Video)
        return fail("unknown format type");

    CMediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&subtype);
    mt.SetFormatType(&format);
    mt.SetTemporalCompression(TRUE);
    mt.SetVariableSize();
    BITMAPINFOHEADER bih = {};
    bih.biSize = sizeof(BITMAPINFOHEADER);
    bih.biWidth = info.width;
    bih.biHeight = info.height;
    bih.biPlanes = 1;
    bih.biBitCount = 24;
    bih.biCompression = fourcc;
    // A negative height, which marks a top-down image in BITMAPINFOHEADER, is kept there but made
    // positive here: -1080 gives a bottom of 1080.
    RECT rc = {0, 0, info.width, info.height < 0 ? -info.height : info.height};
    if (format == FORMAT_VideoInfo) {
        VIDEOINFOHEADER vih = {};
        vih.rcSource = vih.rcTarget = rc;
        vih.AvgTimePerFrame = config.timePerPicture;
        vih.bmiHeader = bih;
        if (!mt.SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof(vih))) return E_OUTOFMEMORY;
    } else {
        // offsetof, not sizeof, because the structure is declared with one DWORD of sequence
        // header. The block ends right after the real header bytes: 30 bytes of header give the
        // offset plus 30, and none give just the offset.
        const size_t cb = format == FORMAT_MPEG2Video ? offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + header.size()
                                                      : sizeof(VIDEOINFOHEADER2);
        std::vector<BYTE> block(cb, 0);
        VIDEOINFOHEADER2 vih2 = {};
        vih2.rcSource = vih2.rcTarget = rc;
        vih2.AvgTimePerFrame = config.timePerPicture;
        vih2.dwPictAspectRatioX = config.aspectX;
        vih2.dwPictAspectRatioY = config.aspectY;
        vih2.bmiHeader = bih;
        // MPEG2VIDEOINFO begins with a VIDEOINFOHEADER2, so this one copy fills the common part of
        // both formats.
        std::memcpy(block.data(), &vih2, sizeof(vih2));
        if (format == FORMAT_MPEG2Video) {
            MPEG2VIDEOINFO* m = reinterpret_cast<MPEG2VIDEOINFO*>(block.data());
            m->cbSequenceHeader = static_cast<DWORD>(header.size());
            m->dwFlags = lp ? static_cast<DWORD>(config.nalLengthSize) : 0;
            // Profile and level from the first parameter set of the header (its bytes 1 and 3).
            if (header.size() >= 6) {
                // The first parameter set follows a two-byte length, so its byte 1 is header[3]
                // and its byte 3 is header[5]. A header of 00 19 67 64 00 28 gives profile 100
                // (0x64) and level 40 (0x28).
                m->dwProfile = header[3];
                m->dwLevel = header[5];
            }
            if (!header.empty())
                std::memcpy(block.data() + offsetof(MPEG2VIDEOINFO, dwSequenceHeader), header.data(), header.size());
        }
        if (!mt.SetFormat(block.data(), static_cast<ULONG>(block.size()))) return E_OUTOFMEMORY;
    }

    HRESULT hr = S_OK;
    PushSource* s = new PushSource(&hr);
    // A base class object starts with a count of zero. This is the reference the caller receives;
    // on failure, releasing it destroys the object.
    s->NonDelegatingAddRef();
    if (FAILED(hr)) {
        s->NonDelegatingRelease();
        return hr;
    }
    s->m_config = config;
    s->m_payload = std::move(payload);
    s->m_sequenceHeader = std::move(header);
    s->m_info = info;
    s->m_type = mt;
    // Planned from the member, after the payload was moved into it; the local vector no longer
    // holds the bytes. The offsets in the plan therefore refer to what Payload() returns.
    s->m_plan = PlanSamples(s->m_payload, config);
    *source = s;
    return S_OK;
}

HRESULT ReadStreamFile(const std::string& path, std::vector<uint8_t>* data, std::string* error) {
    auto fail = [&](HRESULT hr, const std::string& why) {
        if (error) *error = why;
        return hr;
    };
    if (!data) return E_POINTER;
    data->clear();
    const int fd = OpenStreamFile(path);
    if (fd < 0) return fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "cannot open " + path + ": " + std::strerror(errno));
    struct stat st;
    HRESULT hr = S_OK;
    std::string why;
    // Asks about the open descriptor rather than the path, so the object examined is the one that
    // is read, even if the name is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        hr = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
        why = "cannot read " + path + ": " + std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        hr = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
        why = "cannot read " + path + ": " + std::strerror(EISDIR);
    } else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) {
        // A device gives no stream of its own (and some never end).
        hr = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
        why = "cannot read " + path + ": a device, not a stream file";
    } else if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxStreamBytes) {
        hr = E_INVALIDARG;
        why = path + ": the stream is too large";
    }
    if (SUCCEEDED(hr)) {
        if (S_ISREG(st.st_mode)) data->reserve(static_cast<size_t>(st.st_size));
        uint8_t buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            // A signal interrupted the read before it returned data; nothing is lost by trying
            // again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                hr = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
                why = "cannot read " + path + ": " + std::strerror(errno);
                break;
            }
            if (n == 0) break;
            // Checked before the append, so data never grows beyond the limit; this also catches a
            // regular file that grows while it is read.
            if (data->size() + size_t(n) > kMaxStreamBytes) {
                hr = E_INVALIDARG;
                why = path + ": the stream is too large";
                break;
            }
            data->insert(data->end(), buffer, buffer + n);
        }
    }
    ::close(fd);
    if (FAILED(hr)) {
        // Bytes read before the failure are dropped, so a caller never sees part of a stream.
        data->clear();
        data->shrink_to_fit();
        return fail(hr, why);
    }
    return S_OK;
}

HRESULT PushSource::CreateFromFile(const std::string& path, const SourceConfig& config,
                                   PushSource** source, std::string* error) {
    // Cleared here because a failed read returns before Create gets to do it. A null source is
    // left for Create to answer with E_POINTER.
    if (source) *source = nullptr;
    std::vector<uint8_t> data;
    HRESULT hr = ReadStreamFile(path, &data, error);
    if (FAILED(hr)) return hr;
    return Create(data, config, source, error);
}

// The caller must hold m_deliverMutex. The position advances only once the sample has been handed
// to Deliver, even if downstream refuses it; a failure before that records no result, so the next
// call tries the same sample again.
HRESULT PushSource::DeliverSample(size_t index) {
    if (index >= m_plan.size()) return S_FALSE;
    const PlannedSample& p = m_plan[index];
    // The plan can be edited through Plan(), so its range is checked here. Comparing the size with
    // the remaining bytes avoids the wrap that offset + size could suffer.
    if (p.offset > m_payload.size() || p.size > m_payload.size() - p.offset) return E_INVALIDARG;
    IMediaSample* sample = nullptr;
    // May block until downstream frees a buffer; decommitting the allocator ends the wait with a
    // failure.
    HRESULT hr = m_pPin->GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
    if (FAILED(hr) || !sample) return FAILED(hr) ? hr : E_UNEXPECTED;
    BYTE* buffer = nullptr;
    hr = sample->GetPointer(&buffer);
    if (FAILED(hr) || !buffer || sample->GetSize() < static_cast<LONG>(p.size)) {
        sample->Release();
        return FAILED(hr) ? hr : E_UNEXPECTED;
    }
    if (p.size) std::memcpy(buffer, m_payload.data() + p.offset, p.size);
    sample->SetActualDataLength(static_cast<LONG>(p.size));
    // SetTime takes pointers to non-const values, hence the local copies.
    REFERENCE_TIME start = p.start, stop = p.stop;
    if (p.hasTime)
        sample->SetTime(&start, p.hasStop ? &stop : nullptr);
    else
        sample->SetTime(nullptr, nullptr);
    // Buffers are reused, so each flag is written whether true or false, as the times are above;
    // otherwise a value from an earlier sample could remain.
    sample->SetSyncPoint(p.sync ? TRUE : FALSE);
    sample->SetDiscontinuity(p.discontinuity ? TRUE : FALSE);
    sample->SetPreroll(FALSE);
    // Called without m_mutex: a sink may send a quality message from inside Receive, and Notify
    // takes that mutex on this same thread.
    hr = m_pPin->Deliver(sample);
    sample->Release();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results.push_back(hr);
    m_next = index + 1;
    return hr;
}

HRESULT PushSource::DeliverNext() {
    // Held from reading the position until the delivery is over, so two callers cannot send the
    // same sample or swap their order.
    std::lock_guard<std::mutex> deliver(m_deliverMutex);
    size_t index;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        index = m_next;
    }
    return DeliverSample(index);
}

HRESULT PushSource::DeliverRest(bool endOfStream) {
    for (;;) {
        HRESULT hr = DeliverNext();
        // S_FALSE alone is ambiguous, as downstream may also answer it for a delivered sample. The
        // count tells the cases apart: S_FALSE in the middle of the plan goes on with the next
        // sample.
        if (hr == S_FALSE && DeliveredCount() >= m_plan.size()) break;
        if (FAILED(hr)) return hr;
    }
    return endOfStream ? SendEndOfStream() : S_OK;
}

HRESULT PushSource::SendEndOfStream() { return m_pPin->DeliverEndOfStream(); }

size_t PushSource::DeliveredCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results.size();
}

std::vector<Quality> PushSource::QualityMessages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_quality;
}

std::vector<HRESULT> PushSource::Results() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results;
}

bool PushSource::WaitUntilDone(DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // m_threadDone is true from the beginning, so the wait returns at once when no thread was ever
    // started.
    return m_done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_threadDone; });
}

void PushSource::StartThread() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A thread that has finished stays joinable until StopThread, so a repeated Run does not start
    // another. m_next is not reset either: after a stop, a new thread continues with the next
    // undelivered sample.
    if (m_thread.joinable()) return;  // one streaming thread per run
    m_stop = false;
    m_threadDone = false;
    m_thread = std::thread([this] { ThreadMain(); });
}

void PushSource::StopThread() {
    m_stop = true;
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Moved out under the lock but joined outside it: ThreadMain needs m_mutex to read its
        // position and to finish, so joining while holding it would deadlock.
        t = std::move(m_thread);
    }
    if (t.joinable()) t.join();
}

void PushSource::ThreadMain() {
    bool finished = false;
    while (!m_stop) {
        // Taken anew for each sample, and released before the end of stream is sent.
        std::lock_guard<std::mutex> deliver(m_deliverMutex);
        size_t index;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            index = m_next;
        }
        if (index >= m_plan.size()) {
            finished = true;
            break;
        }
        HRESULT hr = DeliverSample(index);
        // Only failures end the loop; S_FALSE from downstream counts as success, and the next
        // sample follows.
        if (FAILED(hr)) {
            // While stopping, a failed delivery is the expected result of the decommit and must
            // not abort the graph.
            if (!m_stop) NotifyEvent(EC_ERRORABORT, hr, 0);
            break;
        }
    }
    // Sent only when the plan ran out, not after a failure or a stop.
    if (finished && !m_stop && m_config.endOfStream) m_pPin->DeliverEndOfStream();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set on every way out, and after the end of stream call has returned, so a successful
    // WaitUntilDone means the thread makes no more deliveries.
    m_threadDone = true;
    m_done.notify_all();
}

}  // namespace host
}  // namespace vantrel
