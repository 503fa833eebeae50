// The two application switches: the vertical blend of interlaced pictures (IKovVantrelControl)
// and the half-size output (property 1 of IKovVantrelConfig). Each is one word written without a
// lock; the decode loop reads it once per picture. And the count of caught faults
// (IKovVantrelDiagnostics).
#include "Vantrel.h"

STDMETHODIMP Vantrel::SetDeinterlace(LONG value)
{
    m_bDeinterlace.store(value, std::memory_order_relaxed);
    return S_OK;
}

STDMETHODIMP Vantrel::AccessProperty(LONG id, BOOL set, LONG *value, LONG reserved1, LONG reserved2,
                                     LONG reserved3)
{
    (void)reserved1;
    (void)reserved2;
    (void)reserved3;
    if (id != KOV_PROPERTY_HALF_SIZE)
        return S_OK;  // unknown properties are accepted and ignored
    if (!value)
        return E_POINTER;
    if (set)
        m_bHalfSize.store(*value, std::memory_order_relaxed);
    else
        *value = m_bHalfSize.load(std::memory_order_relaxed);
    return S_OK;
}

STDMETHODIMP Vantrel::GetCaughtFaultCount(LONG *count)
{
    if (!count)
        return E_POINTER;
    *count = m_nCaughtFaults.load(std::memory_order_relaxed);
    return S_OK;
}
