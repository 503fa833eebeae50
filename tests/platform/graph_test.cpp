// The filter graph: order of state changes, the event queue, removal of
// filters, and the filter mapper's view of registrations.
#include <gtest/gtest.h>

#include "platform/graph/graph.h"
#include "test_env.h"
#include "test_filters.h"

namespace {

// The tests build small graphs from test filters and check what the graph does to them, then check
// the mapper's registrations without any graph. For state changes, a source, a transform and a
// sink are added, connected, paused, run and stopped, and the order in which each filter recorded
// its change is compared. Filters send events to the graph that holds them, which queues them
// until GetEvent or WaitForCompletion takes them out. Each filter must be in the graph before it
// is connected, and the graph must be stopped before one is removed.
TEST(FilterGraph, StateChangesGoDownstreamFirst) {
  CFilterGraph *graph = nullptr;
  ASSERT_EQ(CFilterGraph::Create(&graph), S_OK);
  CTestSource *source = NewFilter<CTestSource>();
  source->Pin()->types.push_back(MakeVideoType(MEDIASUBTYPE_TestA, 16, 16));
  CTestTransform *transform = NewTransform();
  CTestSink *sink = NewFilter<CTestSink>();
  // Added upstream last, so the order comes from the connections.
  graph->AddFilter(sink, nullptr);
  graph->AddFilter(source, nullptr);
  graph->AddFilter(transform, nullptr);
  EXPECT_EQ(graph->AddFilter(sink, nullptr), E_INVALIDARG);
  EXPECT_EQ(graph->FilterCount(), 3);
  ASSERT_EQ(graph->ConnectFilters(source, transform), S_OK);
  ASSERT_EQ(graph->ConnectFilters(transform, sink), S_OK);

  ASSERT_EQ(graph->Pause(), S_OK);
  // A smaller stamp means an earlier change. The sink goes first so that receivers are ready
  // before the source starts to deliver.
  EXPECT_LT(sink->paused_at, transform->paused_at);
  EXPECT_LT(transform->paused_at, source->paused_at);
  ASSERT_EQ(graph->Run(), S_OK);
  EXPECT_EQ(graph->State(), State_Running);
  EXPECT_EQ(graph->RemoveFilter(sink), VFW_E_NOT_STOPPED);
  ASSERT_EQ(graph->Stop(), S_OK);
  EXPECT_LT(sink->stopped_at, transform->stopped_at);
  EXPECT_LT(transform->stopped_at, source->stopped_at);

  // Removal disconnects both sides of each of the filter's pins.
  EXPECT_EQ(graph->RemoveFilter(transform), S_OK);
  EXPECT_FALSE(source->Pin()->IsConnected());
  EXPECT_FALSE(sink->Pin()->IsConnected());
  EXPECT_EQ(graph->FilterCount(), 2);
  FILTER_INFO info;
  transform->QueryFilterInfo(&info);
  EXPECT_EQ(info.pGraph, nullptr);

  IBaseFilter *found = nullptr;
  // The sink was added first and without a name, so the graph named it "Filter 1". Removing the
  // transform leaves that name as it was.
  EXPECT_EQ(graph->FindFilterByName(VT_WIDE("Filter 1"), &found), S_OK);
  EXPECT_EQ(found, static_cast<IBaseFilter *>(sink));
  // FindFilterByName added a reference, separate from the one the test holds on sink.
  found->Release();
  graph->Release();
  source->Release();
  transform->Release();
  sink->Release();
}

TEST(FilterGraph, EventQueueKeepsOrderAndTimesOut) {
  CFilterGraph *graph = nullptr;
  ASSERT_EQ(CFilterGraph::Create(&graph), S_OK);
  CTestTransform *filter = NewTransform();
  graph->AddFilter(filter, nullptr);
  EXPECT_EQ(filter->NotifyEvent(EC_VIDEO_SIZE_CHANGED, MAKELONG(1920, 1080), 0), S_OK);
  EXPECT_EQ(filter->NotifyEvent(EC_ERRORABORT, 0, 0), S_OK);
  VtGraphEvent e;
  ASSERT_EQ(graph->GetEvent(&e, 0), S_OK);
  EXPECT_EQ(e.code, EC_VIDEO_SIZE_CHANGED);
  // MAKELONG puts the width in the low word and the height in the high word: 1920 is 0x0780 and
  // 1080 is 0x0438.
  EXPECT_EQ(e.param1, 0x04380780);
  LONG code = 0;
  // An abort ends the wait just as a completion would. It is already queued, so a timeout of 0 is
  // enough.
  ASSERT_EQ(graph->WaitForCompletion(0, &code), S_OK);
  EXPECT_EQ(code, EC_ERRORABORT);
  // Both events have been taken, so the queue is empty and the call gives up after 20 ms.
  EXPECT_EQ(graph->GetEvent(&e, 20), E_ABORT);

  // A filter outside any graph has nowhere to send events.
  graph->RemoveFilter(filter);
  EXPECT_EQ(filter->NotifyEvent(EC_COMPLETE, 0, 0), E_NOTIMPL);
  filter->Release();
  graph->Release();
}

TEST(FilterMapper, RegistrationsAreListedAndRemoved) {
  // Declared first, so it is destroyed last and covers every mapper call in the test.
  ScopedRegistry registry;
  const AMOVIESETUP_MEDIATYPE types[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_H264}, {&MEDIATYPE_Video, &MEDIASUBTYPE_AVC1}};
  const AMOVIESETUP_PIN pins[] = {
      {const_cast<LPWSTR>(VT_WIDE("Input")), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, VT_WIDE("Output"), 2, types}};
  const AMOVIESETUP_FILTER filter = {&CLSID_TestTransform, VT_WIDE("Listed"), MERIT_UNLIKELY, 1, pins};
  CFilterMapper2 *mapper = static_cast<CFilterMapper2 *>(CFilterMapper2::CreateInstance(nullptr, nullptr));
  // A new mapper has a count of zero. This reference keeps it alive through the calls below, until
  // the matching release at the end.
  mapper->NonDelegatingAddRef();
  EXPECT_EQ(AMovieSetupRegisterFilter2(&filter, mapper, TRUE), S_OK);
  std::vector<VtRegisteredFilter> listed = VtEnumRegisteredFilters();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].clsid, CLSID_TestTransform);
  EXPECT_EQ(listed[0].name, "Listed");
  EXPECT_EQ(listed[0].merit, static_cast<DWORD>(MERIT_UNLIKELY));
  ASSERT_EQ(listed[0].pins.size(), 1u);
  ASSERT_EQ(listed[0].pins[0].types.size(), 2u);
  // The second type listed is the second one registered, so the order of media types survives
  // storage.
  EXPECT_EQ(listed[0].pins[0].types[1].second, MEDIASUBTYPE_AVC1);

  // Registering again replaces the entry whole.
  const AMOVIESETUP_FILTER fewer = {&CLSID_TestTransform, VT_WIDE("Listed"), MERIT_NORMAL, 0, nullptr};
  EXPECT_EQ(AMovieSetupRegisterFilter2(&fewer, mapper, TRUE), S_OK);
  listed = VtEnumRegisteredFilters();
  ASSERT_EQ(listed.size(), 1u);
  // The second registration has no pins. If entries were merged, the pin from the first one would
  // still be listed.
  EXPECT_TRUE(listed[0].pins.empty());

  EXPECT_EQ(AMovieSetupRegisterFilter2(&filter, mapper, FALSE), S_OK);
  EXPECT_TRUE(VtEnumRegisteredFilters().empty());
  EXPECT_EQ(AMovieSetupRegisterFilter2(&filter, mapper, FALSE), S_OK) << "not registered counts as removed";
  // The mapper itself reports a missing entry as an error; it is AMovieSetupRegisterFilter2 that
  // turned the same case into S_OK on the line above.
  EXPECT_EQ(mapper->UnregisterFilter(nullptr, nullptr, CLSID_TestTransform), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  mapper->NonDelegatingRelease();
}

}  // namespace
