// Hostile-input helpers: a graph push source -> Kov Vantrel -> recording sink built around a
// source that the test made (so its offered type can be anything), seeded stream mutations, and
// the checks that every delivered picture is well formed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Vantrel.h"
#include "fixtures.h"
#include "hostfilters.h"
#include "platform/graph/graph.h"

namespace vtrobust {

using vantrel::host::AcceptedType;
using vantrel::host::Chunking;
using vantrel::host::InputForm;
using vantrel::host::PushSource;
using vantrel::host::RecordedSample;
using vantrel::host::RecordingSink;
using vantrel::host::SinkConfig;
using vantrel::host::SourceConfig;
using vantrel::host::SyncMarking;
using vantrel::host::Timing;

// A source that delivers on the caller's thread with the given chunking; the picture size is
// given so that a stream without a readable sequence parameter set can still be offered.
SourceConfig ManualSource(Chunking chunking, int width, int height);

// A sink that takes YV12 in a VIDEOINFOHEADER (or the given subtype).
SinkConfig SinkTaking(const GUID &subtype = MEDIASUBTYPE_YV12, const GUID &formatType = FORMAT_VideoInfo);

// source -> filter -> sink in one graph. Takes over the caller's reference on source. When
// offered is given it replaces the source's offered type before the input is connected. The
// output is connected only when the input connection succeeded. external (optional): a filter
// object made elsewhere (the module's class factory) instead of a new one; its reference is
// taken over too, and filter stays null.
class Graph {
public:
    Graph(PushSource *source, const SinkConfig &sinkConfig, const CMediaType *offered = nullptr,
          IBaseFilter *external = nullptr);
    ~Graph();
    Graph(const Graph &) = delete;
    Graph &operator=(const Graph &) = delete;

    bool Connected() const { return SUCCEEDED(inputResult) && SUCCEEDED(outputResult); }

    CFilterGraph *graph = nullptr;
    PushSource *source = nullptr;
    Vantrel *filter = nullptr;
    IBaseFilter *base = nullptr;
    RecordingSink *sink = nullptr;
    HRESULT inputResult = E_FAIL;
    HRESULT outputResult = E_FAIL;

private:
    IBaseFilter *m_external = nullptr;
};

// Creates a source of an Annex B stream (fails the test and gives null when it cannot).
PushSource *MakeSource(const std::vector<uint8_t> &stream, const SourceConfig &config);

// The header of a type's VIDEOINFOHEADER / VIDEOINFOHEADER2 / MPEG2VIDEOINFO block, or null.
const BITMAPINFOHEADER *HeaderOf(const AM_MEDIA_TYPE &type);

// Bytes a picture of this header occupies in its layout (-1 for an unknown layout or a header
// without a picture).
int64_t LayoutBytes(const BITMAPINFOHEADER &h);

// Every recorded sample carries a sane header in its type (or, when a type without a readable
// header came with it, in the type before), a buffer that holds the layout that
// header names, and a start time not before the previous one (unless it carries the
// discontinuity flag).
void ExpectWellFormed(const std::vector<RecordedSample> &samples);

// md5 of a recorded YV12 sample's picture (the type in force gives its size).
std::string Yv12Md5(const RecordedSample &s);
std::vector<std::string> Yv12Md5s(const std::vector<RecordedSample> &samples);

// Delivers a whole Annex B stream through a YV12 graph on the calling thread, checks that the
// filter ends the stream and stops cleanly, and returns what the sink recorded.
struct RunResult {
    bool connected = false;
    bool endOfStream = false;
    HRESULT stop = E_FAIL;
    std::vector<RecordedSample> samples;
};
RunResult RunStream(const std::vector<uint8_t> &stream, const SourceConfig &config,
                    const CMediaType *offered = nullptr, IBaseFilter *external = nullptr);

// Seeded damage to an Annex B stream.
enum class Damage {
    BitFlips,      // a few dozen single bits
    Truncate,      // cut at a random byte
    Insert,        // random bytes inserted at random places
    Delete,        // random byte ranges removed
    Garbage,       // random byte ranges overwritten
    ZeroRuns,      // runs of zero bytes written (start codes and emulation patterns appear)
    ShuffleUnits,  // NAL units in a random order
    DropUnits,     // every unit dropped with probability 1/4
    DuplicateUnits,// units repeated
    AllGarbage,    // nothing but random bytes
};
const char *DamageName(Damage d);
std::vector<uint8_t> Damaged(const std::vector<uint8_t> &in, Damage d, uint32_t seed);

std::vector<uint8_t> StreamBytes(const char *name);

}  // namespace vtrobust
