// CTransformFilter through a pass-through test transform between a test
// source and a test renderer: type negotiation and refusal, allocator
// agreement, the locks held by StartStreaming/StopStreaming/Receive, what is
// passed downstream, quality messages, and dynamic type changes through
// IPinConnection and ReceiveConnection.
#include <gtest/gtest.h>

#include "platform/graph/graph.h"
#include "test_filters.h"

namespace {

// Builds a fresh graph of source, transform and sink for each test, then drives it from the
// outside. Samples enter through the source's Push, pass through the transform and end in the sink
// pin's list of samples, while counters and lock flags on the transform record how it was called.
// The filters start unconnected so that a test can change accepted types, buffer size or offered
// interfaces before ConnectAll. Negotiation has to finish before Run or Pause, and streaming has
// to be active before samples are pushed.
class TransformGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CFilterGraph::Create(&graph_), S_OK);
    source_ = NewFilter<CTestSource>();
    // The source offers a single type, TestA at 32x16, so the dimensions checked downstream can be
    // traced back to this line.
    source_->Pin()->types.push_back(MakeVideoType(MEDIASUBTYPE_TestA, 32, 16));
    transform_ = NewTransform();
    sink_ = NewFilter<CTestSink>();
    ASSERT_EQ(graph_->AddFilter(source_, VT_WIDE("source")), S_OK);
    ASSERT_EQ(graph_->AddFilter(transform_, VT_WIDE("transform")), S_OK);
    ASSERT_EQ(graph_->AddFilter(sink_, VT_WIDE("sink")), S_OK);
  }
  void TearDown() override {
    // Streaming ends before any reference is dropped, so no filter is released while the graph is
    // still running it.
    graph_->Stop();
    graph_->Release();
    source_->Release();
    transform_->Release();
    sink_->Release();
  }
  void ConnectAll() {
    // Upstream goes first because the transform's output pin cannot connect until its input has a
    // type. A fatal assertion here leaves only this helper, and the calling test carries on.
    ASSERT_EQ(graph_->ConnectFilters(source_, transform_), S_OK);
    ASSERT_EQ(graph_->ConnectFilters(transform_, sink_), S_OK);
  }

  CFilterGraph *graph_ = nullptr;
  CTestSource *source_ = nullptr;
  CTestTransform *transform_ = nullptr;
  CTestSink *sink_ = nullptr;
};

TEST_F(TransformGraph, NegotiatesThroughTypeEnumeration) {
  // The output pin is offered for connection only after the input.
  EXPECT_TRUE(FAILED(graph_->ConnectFilters(transform_, sink_)));
  EXPECT_FALSE(transform_->OutputPin()->IsConnected());
  ConnectAll();
  EXPECT_EQ(transform_->InputPin()->CurrentMediaType().subtype, MEDIASUBTYPE_TestA);
  // The renderer refuses TestA, the first output type; TestB is taken.
  EXPECT_EQ(transform_->OutputPin()->CurrentMediaType().subtype, MEDIASUBTYPE_TestB);
  EXPECT_EQ(sink_->Pin()->CurrentMediaType().subtype, MEDIASUBTYPE_TestB);
  const VIDEOINFOHEADER *vih =
      reinterpret_cast<const VIDEOINFOHEADER *>(transform_->OutputPin()->CurrentMediaType().Format());
  // The width set on the source's type in SetUp survives the change of subtype from TestA to
  // TestB.
  EXPECT_EQ(vih->bmiHeader.biWidth, 32);

  // Allocator agreement: the renderer's allocator, sized by DecideBufferSize.
  ALLOCATOR_PROPERTIES props;
  ASSERT_NE(transform_->OutputPin()->Allocator(), nullptr);
  transform_->OutputPin()->Allocator()->GetProperties(&props);
  // StopWakesAStreamingThreadWaitingForABuffer depends on this count: it takes two buffers to
  // exhaust the allocator.
  EXPECT_EQ(props.cBuffers, 2);
  EXPECT_EQ(props.cbBuffer, 4096);
  EXPECT_EQ(props.cbAlign, 1);

  AM_MEDIA_TYPE mt;
  EXPECT_EQ(sink_->Pin()->ConnectionMediaType(&mt), S_OK);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_TestB);
  // ConnectionMediaType gives the caller its own format block. The structure is on the stack, so
  // only its contents are freed.
  FreeMediaType(mt);
}

TEST_F(TransformGraph, RefusedTypesLeaveThePinsUnconnected) {
  ASSERT_EQ(graph_->ConnectFilters(source_, transform_), S_OK);
  // The transform offers TestA and TestB on its output, so a sink that takes only TestC leaves no
  // type in common.
  sink_->Pin()->accept = {MEDIASUBTYPE_TestC};
  EXPECT_EQ(graph_->ConnectFilters(transform_, sink_), VFW_E_NO_ACCEPTABLE_TYPES);
  EXPECT_FALSE(transform_->OutputPin()->IsConnected());
  EXPECT_FALSE(sink_->Pin()->IsConnected());

  // A fully specified type that the transform refuses.
  graph_->Disconnect(source_->Pin());
  // Each pin keeps its own side of a connection, so both ends are disconnected before the pair can
  // be connected again.
  graph_->Disconnect(transform_->InputPin());
  CMediaType c = MakeVideoType(MEDIASUBTYPE_TestC, 8, 8);
  source_->Pin()->types.push_back(c);
  // Passing a complete type restricts the attempt to that type. The source also offers TestA,
  // which would succeed, but it must not be used as a fallback.
  EXPECT_EQ(graph_->ConnectDirect(source_->Pin(), transform_->InputPin(), &c), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_FALSE(source_->Pin()->IsConnected());
  // Wrong directions.
  EXPECT_EQ(graph_->ConnectDirect(transform_->InputPin(), source_->Pin(), nullptr), VFW_E_INVALID_DIRECTION);

  // A buffer size the allocator cannot give fails the connection.
  sink_->Pin()->accept = {MEDIASUBTYPE_TestB};
  transform_->buffer_size = 0x7FFFFFFF;
  // The oversized request does not affect this connection, since the transform sizes buffers only
  // for its output side. The failure therefore belongs to the next step.
  ASSERT_EQ(graph_->ConnectFilters(source_, transform_), S_OK);
  EXPECT_TRUE(FAILED(graph_->ConnectFilters(transform_, sink_)));
  EXPECT_FALSE(sink_->Pin()->IsConnected());
}

TEST_F(TransformGraph, StreamingRunsUnderTheRightLocks) {
  ConnectAll();
  ASSERT_EQ(graph_->Run(), S_OK);
  EXPECT_EQ(transform_->starts, 1);
  // The transform notes which locks are held while its StartStreaming runs. Both are expected
  // here, whereas Receive further down may hold only the receive lock.
  EXPECT_TRUE(transform_->at_start.filter && transform_->at_start.receive);

  ASSERT_EQ(source_->Push("frame-one", 0, true, true), S_OK);
  ASSERT_EQ(source_->Push("frame-two", 400000, false), S_OK);
  EXPECT_TRUE(transform_->at_receive.receive);
  EXPECT_FALSE(transform_->at_receive.filter) << "Receive must not hold the filter lock";
  // Fatal on purpose, because the samples are indexed right below.
  ASSERT_EQ(sink_->Pin()->samples.size(), 2u);
  const ReceivedSample &first = sink_->Pin()->samples[0];
  EXPECT_EQ(first.data, "frame-one");
  EXPECT_EQ(first.start, 0);
  EXPECT_EQ(first.stop, 1000);
  EXPECT_TRUE(first.sync);
  EXPECT_TRUE(first.discontinuity);
  EXPECT_FALSE(sink_->Pin()->samples[1].sync);
  EXPECT_EQ(sink_->Pin()->samples[1].start, 400000);

  ASSERT_EQ(graph_->Stop(), S_OK);
  EXPECT_EQ(transform_->stops, 1);
  EXPECT_TRUE(transform_->at_stop.filter && transform_->at_stop.receive);
  // Stopped: samples are refused and no buffer can be had.
  EXPECT_TRUE(FAILED(source_->Push("late", 0)));
  // Still the two frames from before Stop: the late push failed before reaching the transform's
  // Receive.
  EXPECT_EQ(transform_->receives, 2);
}

TEST_F(TransformGraph, FailedStartLeavesTheFilterStopped) {
  ConnectAll();
  transform_->start_result = E_FAIL;
  // Pause is enough to trigger the failure, because leaving the stopped state is what calls
  // StartStreaming.
  EXPECT_EQ(graph_->Pause(), E_FAIL);
  FILTER_STATE state;
  transform_->GetState(0, &state);
  EXPECT_EQ(state, State_Stopped);
  // The graph must report stopped as well, otherwise the retry below would not start the filter
  // again.
  EXPECT_EQ(graph_->State(), State_Stopped);
  transform_->start_result = S_OK;
  EXPECT_EQ(graph_->Pause(), S_OK);
  // Failed attempts count too: one refused start plus one successful start gives 2.
  EXPECT_EQ(transform_->starts, 2);
}

TEST_F(TransformGraph, EndOfStreamFlushAndSegmentPassDownstream) {
  ConnectAll();
  ASSERT_EQ(graph_->Run(), S_OK);
  // The calls below go straight to the input pin, taking the place of an upstream filter, and the
  // sink's counters show whether each was forwarded.
  IPin *in = transform_->InputPin();
  EXPECT_EQ(in->NewSegment(0, 10000000, 1.0), S_OK);
  EXPECT_EQ(sink_->Pin()->new_segments, 1);
  EXPECT_EQ(in->BeginFlush(), S_OK);
  EXPECT_EQ(sink_->Pin()->begin_flushes, 1);
  // S_FALSE is a success code, so a FAILED test would miss it. The source has to compare with S_OK
  // to notice that the sample was dropped.
  EXPECT_EQ(source_->Push("dropped", 0), S_FALSE) << "samples are refused while flushing";
  EXPECT_EQ(in->EndFlush(), S_OK);
  EXPECT_EQ(sink_->Pin()->end_flushes, 1);
  // EndFlush alone reopens the pin, with no stop and restart of the graph.
  EXPECT_EQ(source_->Push("kept", 0), S_OK);

  EXPECT_EQ(source_->EndOfStream(), S_OK);
  EXPECT_EQ(sink_->Pin()->end_of_streams, 1);
  LONG code = 0;
  ASSERT_EQ(graph_->WaitForCompletion(2000, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
}

TEST_F(TransformGraph, QualityMessagesReachAlterQuality) {
  ConnectAll();
  // Lateness is in 100-nanosecond units, so 3000000 means 300 ms late.
  EXPECT_EQ(sink_->SendQuality(3000000), S_OK);
  EXPECT_EQ(transform_->quality_messages, 1);
  EXPECT_EQ(transform_->last_late, 3000000);
  // AlterQuality returned S_OK by default, meaning handled, so the message stops at the transform.
  EXPECT_EQ(source_->Pin()->quality_messages, 0);
  // S_FALSE from AlterQuality passes the message upstream.
  transform_->alter_result = S_FALSE;
  EXPECT_EQ(sink_->SendQuality(5), S_OK);
  EXPECT_EQ(source_->Pin()->quality_messages, 1);
}

TEST_F(TransformGraph, DynamicReconnectionThroughIPinConnection) {
  ConnectAll();
  ASSERT_EQ(graph_->Run(), S_OK);
  CTransformOutputPin *out = transform_->OutputPin();
  IPin *downstream = out->GetConnected();
  ASSERT_NE(downstream, nullptr);

  // What the decoder does on its streaming thread when the picture changes.
  CAutoLock receive(transform_->ReceiveLock());
  // QueryInterface adds a reference that is released below, while downstream is only borrowed from
  // the output pin and is not released.
  IPinConnection *dynamic = nullptr;
  ASSERT_EQ(downstream->QueryInterface(IID_IPinConnection, reinterpret_cast<void **>(&dynamic)), S_OK);
  CMediaType refused = MakeVideoType(MEDIASUBTYPE_TestA, 64, 32);
  EXPECT_EQ(downstream->QueryAccept(&refused), S_FALSE);
  EXPECT_EQ(downstream->ReceiveConnection(out, &refused), VFW_E_TYPE_NOT_ACCEPTED);
  // A refused ReceiveConnection must leave the existing connection and its type as they were,
  // since streaming continues with TestB.
  EXPECT_EQ(sink_->Pin()->CurrentMediaType().subtype, MEDIASUBTYPE_TestB);

  sink_->Pin()->accept.push_back(MEDIASUBTYPE_TestC);
  CMediaType bigger = MakeVideoType(MEDIASUBTYPE_TestC, 64, 32);
  EXPECT_EQ(dynamic->DynamicQueryAccept(&bigger), S_OK);
  EXPECT_EQ(downstream->QueryAccept(&bigger), S_OK);
  // The downstream pin switches first and the output pin follows. In the opposite order, a refusal
  // would leave the two ends with different types.
  ASSERT_EQ(downstream->ReceiveConnection(out, &bigger), S_OK);
  EXPECT_TRUE(sink_->Pin()->CurrentMediaType() == bigger);
  transform_->offer_out.push_back(MEDIASUBTYPE_TestC);
  ASSERT_EQ(out->SetMediaType(&bigger), S_OK);
  // Only the connected pin may change the type.
  EXPECT_EQ(downstream->ReceiveConnection(source_->Pin(), &bigger), VFW_E_ALREADY_CONNECTED);

  // The allocator is re-decided as the decoder does it.
  IMemAllocator *allocator = out->Allocator();
  // An allocator rejects new properties while it is committed, so the order is decommit, resize,
  // commit.
  ASSERT_EQ(allocator->Decommit(), S_OK);
  transform_->buffer_size = 8192;
  // Count and size start at zero for DecideBufferSize to fill in, and an alignment of 1 means no
  // constraint.
  ALLOCATOR_PROPERTIES props = {0, 0, 1, 0};
  ASSERT_EQ(transform_->DecideBufferSize(allocator, &props), S_OK);
  ASSERT_EQ(allocator->Commit(), S_OK);
  IMediaSample *sample = nullptr;
  ASSERT_EQ(out->GetDeliveryBuffer(&sample, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(sample->GetSize(), 8192);
  // Returned before the push below, which needs a buffer from the same allocator.
  sample->Release();
  dynamic->Release();

  // The push runs on this thread, which still holds the receive lock. That works because the lock
  // is re-entrant.
  ASSERT_EQ(source_->Push("after", 0), S_OK);
  ASSERT_FALSE(sink_->Pin()->samples.empty());
  EXPECT_EQ(sink_->Pin()->samples.back().subtype, MEDIASUBTYPE_TestC);
}

TEST_F(TransformGraph, RendererWithoutIPinConnectionOrRefusingAttachedTypes) {
  sink_->Pin()->offer_pin_connection = false;
  ConnectAll();
  ASSERT_EQ(graph_->Run(), S_OK);
  void *p = nullptr;
  EXPECT_EQ(transform_->OutputPin()->GetConnected()->QueryInterface(IID_IPinConnection, &p), E_NOINTERFACE);

  // A delivery buffer carrying a type the renderer cannot take ends the stream.
  IMediaSample *sample = nullptr;
  // The buffer is taken and delivered at the output pin itself, bypassing the transform, so only
  // the renderer's check of the attached type is exercised.
  ASSERT_EQ(transform_->OutputPin()->GetDeliveryBuffer(&sample, nullptr, nullptr, 0), S_OK);
  CMediaType refused = MakeVideoType(MEDIASUBTYPE_TestA, 8, 8);
  sample->SetMediaType(&refused);
  EXPECT_EQ(transform_->OutputPin()->Deliver(sample), VFW_E_INVALIDMEDIATYPE);
  sample->Release();
  std::vector<VtGraphEvent> events = graph_->TakeEvents();
  bool aborted = false;
  // The refusal shows up under two codes: Deliver returns VFW_E_INVALIDMEDIATYPE, while the abort
  // event carries VFW_E_TYPE_NOT_ACCEPTED. Other events may be queued too, so the whole list is
  // scanned.
  for (const VtGraphEvent &e : events) aborted |= e.code == EC_ERRORABORT && e.param1 == VFW_E_TYPE_NOT_ACCEPTED;
  EXPECT_TRUE(aborted);
}

}  // namespace

namespace {

TEST_F(TransformGraph, NullArgumentsAreRefused) {
  ConnectAll();
  IPin *in = transform_->InputPin();
  IPin *out = transform_->OutputPin();
  EXPECT_EQ(out->Connect(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(in->ReceiveConnection(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(in->ReceiveConnection(out, nullptr), E_POINTER);
  EXPECT_EQ(in->ConnectedTo(nullptr), E_POINTER);
  EXPECT_EQ(in->ConnectionMediaType(nullptr), E_POINTER);
  EXPECT_EQ(in->QueryPinInfo(nullptr), E_POINTER);
  EXPECT_EQ(in->QueryDirection(nullptr), E_POINTER);
  EXPECT_EQ(in->QueryId(nullptr), E_POINTER);
  EXPECT_EQ(in->QueryAccept(nullptr), E_POINTER);
  EXPECT_EQ(in->EnumMediaTypes(nullptr), E_POINTER);
  EXPECT_EQ(transform_->EnumPins(nullptr), E_POINTER);
  EXPECT_EQ(transform_->FindPin(nullptr, &in), E_POINTER);
  EXPECT_EQ(transform_->GetClassID(nullptr), E_POINTER);
  EXPECT_EQ(transform_->QueryFilterInfo(nullptr), E_POINTER);
  EXPECT_EQ(transform_->GetState(0, nullptr), E_POINTER);
  IPin *none = nullptr;
  EXPECT_EQ(transform_->FindPin(VT_WIDE("Nope"), &none), VFW_E_NOT_FOUND);
  IMemInputPin *mem = nullptr;
  // Receive and the allocator calls belong to IMemInputPin rather than IPin, so that interface is
  // requested separately.
  ASSERT_EQ(in->QueryInterface(IID_IMemInputPin, reinterpret_cast<void **>(&mem)), S_OK);
  EXPECT_EQ(mem->Receive(nullptr), E_POINTER);
  EXPECT_EQ(mem->GetAllocator(nullptr), E_POINTER);
  EXPECT_EQ(mem->NotifyAllocator(nullptr, FALSE), E_POINTER);
  mem->Release();

  IEnumMediaTypes *types = nullptr;
  ASSERT_EQ(out->EnumMediaTypes(&types), S_OK);
  EXPECT_EQ(types->Next(1, nullptr, nullptr), E_POINTER);
  AM_MEDIA_TYPE *batch[4] = {};
  EXPECT_EQ(types->Next(4, batch, nullptr), E_INVALIDARG) << "several items need a count";
  ULONG fetched = 0;
  // The pin offers two types, so a request for four returns both with S_FALSE, and only the
  // fetched entries may be freed.
  EXPECT_EQ(types->Next(4, batch, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 2u);
  // Each entry is a separately allocated structure with its own format block. DeleteMediaType
  // frees both, unlike FreeMediaType.
  for (ULONG i = 0; i < fetched; ++i) DeleteMediaType(batch[i]);
  types->Release();
  // A stale enumerator says so once the pin's types change.
  ASSERT_EQ(out->EnumMediaTypes(&types), S_OK);
  transform_->OutputPin()->IncrementTypeVersion();
  EXPECT_EQ(types->Next(1, batch, nullptr), VFW_E_ENUM_OUT_OF_SYNC);
  // Reset brings the enumerator back in step with the pin's current type version, so the next call
  // succeeds.
  EXPECT_EQ(types->Reset(), S_OK);
  EXPECT_EQ(types->Next(1, batch, nullptr), S_OK);
  DeleteMediaType(batch[0]);
  types->Release();
}

}  // namespace

namespace {

// Carries the source into the thread and the push result back out. It lives on the test's stack,
// so the thread must finish before the test returns.
struct PushArgs {
  CTestSource *source;
  HRESULT result = S_OK;
};

// A streaming thread that waits for an output buffer does not keep Stop
// waiting: stopping the renderer first decommits the allocator it waits on.
TEST_F(TransformGraph, StopWakesAStreamingThreadWaitingForABuffer) {
  ConnectAll();
  ASSERT_EQ(graph_->Run(), S_OK);
  IMediaSample *held[2] = {};
  // These two calls take both buffers of the allocator, so the push on the other thread has to
  // wait for a third.
  ASSERT_EQ(transform_->OutputPin()->GetDeliveryBuffer(&held[0], nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(transform_->OutputPin()->GetDeliveryBuffer(&held[1], nullptr, nullptr, 0), S_OK);
  PushArgs args{source_};
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto *a = static_cast<PushArgs *>(p);
        a->result = a->source->Push("blocked", 0);
        return 0;
      },
      &args, 0, nullptr);
  // Gives the new thread time to reach the wait. The zero-timeout check that follows then confirms
  // it has not finished.
  Sleep(50);
  EXPECT_EQ(WaitForSingleObject(t, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the push should wait for a buffer";
  // The blocked thread is inside Receive and holds the receive lock. Were the transform stopped
  // before the allocator is decommitted, Stop would wait for that lock and neither thread could
  // proceed.
  EXPECT_EQ(graph_->Stop(), S_OK);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  CloseHandle(t);
  // Read only after the thread has ended, so there is no race on the result. The error from the
  // interrupted buffer wait travels back through Receive to Push.
  EXPECT_EQ(args.result, VFW_E_NOT_COMMITTED);
  EXPECT_EQ(transform_->stops, 1);
  held[0]->Release();
  held[1]->Release();
}

}  // namespace
