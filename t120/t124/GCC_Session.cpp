#include "GCC_Session.h"

#include <cstring>

#include "TBuffer.h"

GCC_Session::GCC_Session(const GCC_Session_Key* key) : m_key(*key) {}

GCC_Session::~GCC_Session()
{
    Close();
}

void GCC_Session::Close()
{
    TAutoLock guard(m_lock);
    if (m_data)
        m_data->ReleaseRef();
    m_data = nullptr;
}

void GCC_Session::SetSessionData(const TBuffer* data)
{
    TAutoLock guard(m_lock);
    if (m_data)
        m_data->ReleaseRef();
    m_data = nullptr;
    // A private copy, so the session never keeps a received PDU alive.
    if (data && data->Size() != 0) {
        TPduBuffer* copy = TPduBuffer::New(data->Size());
        if (copy)
            memcpy(copy->Data(), data->Data(), data->Size());
        m_data = copy;
    }
}

TBuffer* GCC_Session::GetSessionData()
{
    TAutoLock guard(m_lock);
    return m_data;
}

void GCC_Session::SetInitiatorId(uint32_t id)
{
    TAutoLock guard(m_lock);
    m_initiator = id;
}

uint32_t GCC_Session::GetInitiatorId()
{
    TAutoLock guard(m_lock);
    return m_initiator;
}

void GCC_Session::AddRegistries(const GCC_Registry* entries, uint32_t count)
{
    if (!entries || count == 0)
        return;
    TAutoLock guard(m_lock);
    m_registry.insert(m_registry.end(), entries, entries + count);
}

std::vector<GCC_Registry> GCC_Session::GetRegistries()
{
    TAutoLock guard(m_lock);
    return m_registry;
}

int GCC_Session::GetRegistryValues(uint32_t type, std::vector<uint32_t>& values)
{
    TAutoLock guard(m_lock);
    int n = 0;
    for (const GCC_Registry& r : m_registry)
        if ((r.type & 0xFF) == (type & 0xFF)) {
            values.push_back(r.value);
            n++;
        }
    return n;
}
