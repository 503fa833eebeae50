// CTransformFilter with CTransformInputPin and CTransformOutputPin: a filter
// with one input and one output pin that turns each input sample into an
// output sample.
//
// Locks: m_csFilter guards the filter state and connection (taken by Stop,
// Pause, Run and the pins' connection code); m_csReceive serialises the
// processing of a sample (taken by the input pin's Receive and EndOfStream
// around the filter's) against state changes (Stop and Pause take it around
// StopStreaming and StartStreaming). Order: m_csFilter, then m_csReceive.
#ifndef PLATFORM_DSHOW_TRANSFORM_H_
#define PLATFORM_DSHOW_TRANSFORM_H_

#include "platform/dshow/filter.h"

class CTransformFilter;

class CTransformInputPin : public CBaseInputPin {
 public:
  CTransformInputPin(LPCTSTR object_name, CTransformFilter *filter, HRESULT *phr, LPCWSTR name);

  STDMETHODIMP QueryId(LPWSTR *id) override;

  HRESULT CheckConnect(IPin *pin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin *receive_pin) override;
  // The filter's CheckInputType.
  HRESULT CheckMediaType(const CMediaType *mt) override;
  HRESULT SetMediaType(const CMediaType *mt) override;

  // Under m_csReceive: the base checks, then the filter's Receive.
  STDMETHODIMP Receive(IMediaSample *sample) override;
  // Under m_csReceive: the filter's EndOfStream.
  STDMETHODIMP EndOfStream() override;
  // Under m_csFilter: the base flush, then the filter's.
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

  HRESULT CheckStreaming() override;
  const CMediaType &CurrentMediaType() { return m_mt; }

 protected:
  CTransformFilter *m_pTransformFilter;
};

class CTransformOutputPin : public CBaseOutputPin {
 public:
  CTransformOutputPin(LPCTSTR object_name, CTransformFilter *filter, HRESULT *phr, LPCWSTR name);
  ~CTransformOutputPin() override;

  STDMETHODIMP QueryId(LPWSTR *id) override;
  // VFW_E_NOT_CONNECTED until the input pin is connected.
  STDMETHODIMP EnumMediaTypes(IEnumMediaTypes **enum_types) override;

  HRESULT CheckConnect(IPin *pin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin *receive_pin) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override;
  // The filter's CheckTransform with the connected input type
  // (E_UNEXPECTED while the input pin is not connected).
  HRESULT CheckMediaType(const CMediaType *mt) override;
  HRESULT SetMediaType(const CMediaType *mt) override;
  // The filter's GetMediaType (E_UNEXPECTED while the input is not connected).
  HRESULT GetMediaType(int position, CMediaType *mt) override;

  // Quality messages from downstream: the filter's AlterQuality; S_FALSE
  // from it passes the message upstream.
  STDMETHODIMP Notify(IBaseFilter *self, Quality q) override;

  const CMediaType &CurrentMediaType() { return m_mt; }

 protected:
  CTransformFilter *m_pTransformFilter;
};

class CTransformFilter : public CBaseFilter {
 public:
  CTransformFilter(LPCTSTR name, LPUNKNOWN outer, REFCLSID clsid);
  // Deletes the pins.
  ~CTransformFilter() override;

  // Two pins, made on first use ("XForm In", "XForm Out").
  int GetPinCount() override;
  CBasePin *GetPin(int n) override;
  STDMETHODIMP FindPin(LPCWSTR id, IPin **pin) override;

  // Stop: the input pin inactive, then under m_csReceive the output pin
  // inactive and StopStreaming. Pause from stopped: StartStreaming under
  // m_csReceive, then the base Pause (which commits the output allocator);
  // a failure leaves the filter stopped. Both hold m_csFilter throughout.
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;

  // Overridables, in this order.
  // Called by the default Receive with a fresh output sample.
  virtual HRESULT Transform(IMediaSample *in, IMediaSample *out);
  virtual HRESULT CheckInputType(const CMediaType *mt) = 0;
  virtual HRESULT CheckTransform(const CMediaType *in, const CMediaType *out) = 0;
  virtual HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) = 0;
  virtual HRESULT GetMediaType(int position, CMediaType *mt) = 0;
  virtual HRESULT StartStreaming();
  virtual HRESULT StopStreaming();
  // S_FALSE: pass the message upstream.
  virtual HRESULT AlterQuality(Quality q);
  virtual HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType *mt);
  virtual HRESULT CheckConnect(PIN_DIRECTION dir, IPin *pin);
  virtual HRESULT BreakConnect(PIN_DIRECTION dir);
  virtual HRESULT CompleteConnect(PIN_DIRECTION direction, IPin *receive_pin);
  // Default: a delivery buffer with the input's times and flags, Transform,
  // Deliver (S_FALSE from Transform skips the sample).
  virtual HRESULT Receive(IMediaSample *sample);
  // Passed downstream.
  virtual HRESULT EndOfStream();
  virtual HRESULT BeginFlush();
  virtual HRESULT EndFlush();
  virtual HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

  // A delivery buffer carrying the input sample's times and flags.
  IMediaSample *InitializeOutputSample(IMediaSample *sample, HRESULT *phr);

  CCritSec *pStateLock() { return &m_csFilter; }

 protected:
  friend class CTransformInputPin;
  friend class CTransformOutputPin;

  BOOL m_bEOSDelivered;
  BOOL m_bSampleSkipped;
  BOOL m_bQualityChanged;
  CCritSec m_csFilter;   // filter state and connections
  CCritSec m_csReceive;  // one sample at a time against state changes
  CTransformInputPin *m_pInput;
  CTransformOutputPin *m_pOutput;
};

#endif  // PLATFORM_DSHOW_TRANSFORM_H_
