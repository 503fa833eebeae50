// Vantrel: the H.264 decoder filter. A transform filter with one input pin ("XForm In", H.264 as
// an Annex B byte stream or as length-prefixed NAL units) and one output pin ("XForm Out", YUY2,
// YV12, RGB32, ARGB32 or RGB24), serving three custom interfaces to the application.
//
// Locks, always taken in this order (a thread re-enters only a lock that it holds and never takes
// an earlier lock while it holds a later one; all four are re-entrant):
//   m_csFilter   (base)  filter state; held by Stop, Pause and Run around Start/StopStreaming
//   m_csReceive  (base)  one input sample against state changes; held by the input pin's Receive
//                        and EndOfStream, by Stop and Pause, and re-entered by the output
//                        reconnection
//   m_csDecoder          the streaming run: decoder context, frame, codec, unit buffer, framer,
//                        blend buffer, delivered count, timing and size/aspect bookkeeping
//   m_csCallback         the sample callback and its context
// Words shared without a lock (written whole by other threads, read once per picture by the
// streaming thread): m_bHalfSize, m_bDeinterlace, m_nHurryUp, m_bQualityFlush.
#ifndef KOV_VANTREL_FILTER_VANTREL_H_
#define KOV_VANTREL_FILTER_VANTREL_H_

#include <stdio.h>

#include <atomic>

#include "platform/dshow/baseclasses.h"

#include "InputFramer.h"
#include "Interfaces.h"
#include "legacy_api.h"

// Test-only access to state that no pin or interface shows.
struct VantrelTestAccess;

class Vantrel : public CTransformFilter,
                public IKovVantrelControl,
                public IKovMediaSampleCallback,
                public IKovVantrelConfig,
                public IKovVantrelDiagnostics {
public:
    // The factory template's creation function: a new filter, or null with E_OUTOFMEMORY stored
    // through phr when it cannot be allocated (phr is untouched on success).
    static CUnknown *WINAPI CreateInstance(LPUNKNOWN pUnkOuter, HRESULT *phr);

    DECLARE_IUNKNOWN

    // The three custom interfaces and the diagnostics, else CBaseFilter's answer.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

    // CTransformFilter
    HRESULT Transform(IMediaSample *pIn, IMediaSample *pOut) override;  // never called
    HRESULT CheckInputType(const CMediaType *mtIn) override;
    HRESULT CheckTransform(const CMediaType *mtIn, const CMediaType *mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProperties) override;
    HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) override;
    HRESULT StartStreaming() override;
    HRESULT StopStreaming() override;
    HRESULT AlterQuality(Quality q) override;
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType *pmt) override;
    HRESULT Receive(IMediaSample *pSample) override;
    // The framer's last unit and the decoder's held pictures out, then the end of stream on.
    HRESULT EndOfStream() override;
    // Drops what the framer and the decoder hold from before the flush, then passes it on.
    HRESULT EndFlush() override;

    // IBaseFilter: CBaseFilter's Run, unchanged.
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;

    // IKovVantrelControl
    STDMETHODIMP SaveCurrentImage(const char *path) override;
    STDMETHODIMP GetCurrentImage(BITMAPINFOHEADER *header, BYTE *bits) override;
    STDMETHODIMP SetDeinterlace(LONG value) override;

    // IKovMediaSampleCallback
    STDMETHODIMP SetSampleCallback(void *context, SampleCallbackFunc callback,
                                   const AM_MEDIA_TYPE *type) override;

    // IKovVantrelConfig
    STDMETHODIMP AccessProperty(LONG id, BOOL set, LONG *value, LONG reserved1, LONG reserved2,
                                LONG reserved3) override;

    // IKovVantrelDiagnostics
    STDMETHODIMP GetCaughtFaultCount(LONG *count) override;

    // The one reader of a picture header in a VIDEOINFOHEADER, VIDEOINFOHEADER2 or
    // MPEG2VIDEOINFO format block: its address inside the block, or null for a null type, no
    // block, another format type, or a block shorter than its structure. pDest (optional)
    // receives a copy of the 40 bytes. A positive picture aspect ratio of a VIDEOINFOHEADER2 or
    // MPEG2VIDEOINFO block is recorded in pFilter's m_nAspectX/m_nAspectY (pFilter optional).
    static const BITMAPINFOHEADER *ReadVideoHeader(const AM_MEDIA_TYPE *pmt, Vantrel *pFilter,
                                                   BITMAPINFOHEADER *pDest);

    // The output half of CheckTransform: S_OK or E_FAIL.
    HRESULT CheckOutputType(const CMediaType *mtOut);

private:
    friend struct VantrelTestAccess;

    explicit Vantrel(LPUNKNOWN pUnkOuter);
    ~Vantrel() override;

    // Decoder lifecycle.
    void CloseDecoder(legacy::AVCodecContext *pCodecCtx);  // the close sequence, threads kept
    void ReopenDecoder();                                  // after FF_ERR_NO_FREE_PICTURE
    void ReleaseStreamingRun();                            // frees everything a start made

    // Streaming path.
    // Runs fn (the processing of a sample or the end of stream) inside the fault guard.
    template <class Fn>
    void RunGuarded(Fn fn);
    HRESULT ProcessSample(IMediaSample *pSample);
    // Every complete unit of the framer through the decoder (at the end of the stream also the
    // unit that no start code follows), each picture that comes out processed. E_FAIL when a
    // delivery failed (the remaining units stay in the framer).
    HRESULT DecodeUnits(BOOL bEndOfStream);
    // At the end of the stream: the last units, then every picture the decoder holds back.
    HRESULT DrainDecoder();
    // The picture in m_pFrame: timing, size and aspect check, delivery, quality flush. A
    // negative result: the downstream pin refused it.
    HRESULT ProcessPicture();
    // The size of the picture in m_pFrame. The context reports the size of the stream as last
    // parsed; the frame, the size of its own planes. They agree except when a picture decoded
    // before a size change comes out after it: the smaller one is used, so that nothing ever
    // reads outside the planes of the picture in hand.
    void DecodedSize(int *pWidth, int *pHeight) const;
    // 0 with a sample (one reference) and its buffer; 1 otherwise (*ppSample may then still hold
    // a sample that the caller releases).
    int GetOutputBuffer(IMediaSample **ppSample, BYTE **ppBuffer);
    // Converts and delivers one decoded picture; bHalfSize and bDeinterlace are the switch values
    // taken for this picture. S_FALSE: no output buffer; negative: downstream refused it.
    HRESULT DeliverPicture(int width, int height, int interlaced, BYTE *pY, BYTE *pU, BYTE *pV,
                           int strideY, int strideU, int strideV, BOOL bHalfSize, BOOL bDeinterlace);
    HRESULT ReconnectOutput(int width, int height);
    static CLSID GetDownstreamFilterClsid(IPin *pPin);
    void FillVideoInfo2Header(VIDEOINFOHEADER2 *pvih, int width, int height);
    HRESULT InvokeSampleCallback(IMediaSample *pSample);
    static HRESULT WriteBitmapFile(int width, int height, FILE *pFile, const BYTE *pBits);

    // Fields, in declaration order.
    legacy::AVCodecContext *m_pCodecCtx;  // decoder context of the current streaming run
    legacy::AVFrame *m_pFrame;            // receives each decoded picture
    const legacy::AVCodec *m_pCodec;      // the h264 decoder (static record, never freed)
    BYTE *m_pBlendBuffer;                 // staging picture for blending before packing
    int m_cbBlendBuffer;
    BYTE *m_pUnitBuffer;                  // the unit handed to the decoder, then 8 zero bytes
    int m_cbUnitBuffer;
    InputFramer m_framer;
    int m_nDelivered;                     // pictures delivered since start or the last reopen
    BITMAPINFOHEADER m_bihOutput;         // header of the output type in force
    BITMAPINFOHEADER m_bihInput;          // header of the input type (1088 stored as 1080)
    BITMAPINFOHEADER m_bihDecoded;        // width and height: the size the output follows
    IMemAllocator *m_pAllocator;          // output allocator, no reference held
    int m_nThreads;                       // decoder thread count (limited to 1..2 at start)
    int m_nAspectX, m_nAspectY;           // picture aspect ratio of VIDEOINFOHEADER2 output types
    int m_nSarNum, m_nSarDen;             // sample aspect ratio last taken from the decoder
    int m_nDarNum, m_nDarDen;             // reduced display aspect ratio
    std::atomic<BOOL> m_bQualityFlush;    // a quality message asked for a flush
    std::atomic<int> m_nHurryUp;          // hurry-up level asked by the last quality message
    std::atomic<BOOL> m_bHalfSize;        // half-size output switch
    int m_nOutWidth, m_nOutHeight;        // size of the output picture
    BOOL m_bSyncPending;                  // a sync-point start time waits for an I or P picture
    REFERENCE_TIME m_rtLastOut;           // time stamp of the last output sample
    REFERENCE_TIME m_rtSync;              // start time of the last sync-point input sample
    REFERENCE_TIME m_rtCurrent;           // presentation time of the current picture
    BOOL m_bDiscontinuity;                // the next output sample carries the discontinuity flag
    int m_cOutputBuffers;                 // buffers asked of the output allocator
    CCritSec m_csDecoder;                 // the decoder lock
    char m_szSnapshotPath[MAX_PATH];      // path of the last snapshot file
    std::atomic<LONG> m_bDeinterlace;     // blend interlaced pictures on delivery
    CCritSec m_csCallback;                // the callback lock
    SampleCallbackFunc m_pfnSampleCallback;
    void *m_pvCallbackContext;
    BOOL m_bLengthPrefixed;               // the input carries length-prefixed NAL units
    BYTE *m_pSequenceHeader;              // owned copy of the AVC1 sequence header
    int m_cbSequenceHeader;
    DWORD m_dwCodecTag;                   // compression FourCC of the input format
    int m_nNalLengthSize;                 // MPEG2VIDEOINFO dwFlags (0 means 4)

    // A sequence header copy that a new input type replaced while the decoder context of the
    // running stream still points to it; freed when that run stops (or with the filter).
    BYTE *m_pRetiredSequenceHeader;

    // Memory access faults that the guard of Receive caught since the filter was made (read by
    // other threads through IKovVantrelDiagnostics).
    std::atomic<LONG> m_nCaughtFaults;

    // A picture in a layout that the output cannot show has been reported to the graph in this
    // streaming run (once per run).
    BOOL m_bUnshownReported;
};

#endif  // KOV_VANTREL_FILTER_VANTREL_H_
