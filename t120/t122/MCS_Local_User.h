// A user of a domain that lives in this process: the layer above's way into
// the domain (MCS_User_SAP) and the port through which answers and data
// reach its sink (MCS_User_Sink).
#pragma once

#include <cstdint>
#include <deque>
#include <map>

#include "MCS_Connection.h"
#include "MCS_Interface.h"
#include "TBuffer.h"
#include "TRef.h"
#include "TThread.h"

class MCS_Domain;

class MCS_Local_User : public MCS_Port, public MCS_User_SAP {
public:
    // Largest data a send takes.
    static constexpr uint32_t MAX_SEND_SIZE = 0x63FFFFF;
    // Largest total a first piece may announce for reassembly.
    static constexpr uint32_t MAX_REASSEMBLY_SIZE = 0xA00000;
    // Unfinished reassemblies one user keeps: their number, and the sum of
    // their announced totals. A first piece past either is dropped.
    static constexpr size_t MAX_REASSEMBLIES = 64;
    static constexpr uint64_t MAX_REASSEMBLY_BYTES = 4ull * MAX_REASSEMBLY_SIZE;
    // One step of the bounded wait for room in a full local queue.
    static constexpr uint32_t QUEUE_WAIT_STEP_MS = 10;

    // The PDUs waiting for event 101, each encoded into a buffer the queue
    // holds, in arrival order and at most `capacity` of them. Guarded by
    // `lock`; `draining` marks the one dispatch thread delivering them.
    class LocalDataQueue {
    public:
        explicit LocalDataQueue(uint32_t capacity) : m_capacity(capacity) {}
        ~LocalDataQueue() { Close(); }
        LocalDataQueue(const LocalDataQueue&) = delete;
        LocalDataQueue& operator=(const LocalDataQueue&) = delete;

        // 1 queued, 0 full or not encodable.
        int Enqueue(const MCS_Domain_Pdu* pdu);
        // Takes back the newest entry (its event could not be posted).
        void DropNewest();
        // The oldest PDU, decoded (no longer flagged from local), or null.
        MCS_Domain_Pdu* Pop();
        void Close();
        bool IsFull() const { return m_items.size() >= m_capacity; }
        size_t GetCount() const { return m_items.size(); }

        TThreadMutexRecursive lock;
        TConditionVariable room;  // signalled whenever an entry leaves
        bool draining = false;

    private:
        std::deque<TBuffer*> m_items;
        uint32_t m_capacity;
    };

    // A reassembly buffer: the announced total, filled piece by piece.
    class DataIndicationBuffer : public TBufferImpl<T120_BufferAlloc, 0u> {
    public:
        static DataIndicationBuffer* New(uint32_t total);
        // 1, or 0 (nothing copied) when the bytes would pass the total.
        int Append(const TBuffer* piece);
        bool IsComplete() const { return fill == size; }

    private:
        template <class ALLOC, uint32_t HEAD>
        friend class TBufferImpl;
        DataIndicationBuffer() = default;
        uint32_t fill = 0;
    };

    MCS_Local_User(MCS_Domain* domain, MCS_User_Sink* sink, uint32_t user_id);

    // Runs once: forgets unfinished reassemblies.
    void Close();
    bool IsClosed();
    // Event 101 on a dispatch thread: delivers what the local queue holds
    // and gives back the event's reference.
    void PumpQueue();

    // --- MCS_Port ---
    int PumpData(TBuffer* buffer, int priority) override;
    int PumpData(const MCS_Domain_Pdu* pdu, int priority) override;

    // --- MCS_User_SAP ---
    unsigned get_user_id() const override { return m_user_id; }
    int user_detach_request() override;
    int send_data_request(unsigned channel, TBuffer* data, int priority, int flags) override;
    int channel_join_request(unsigned channel) override;
    int channel_leave_request(unsigned channel) override;
    int channel_expel_request(unsigned channel, unsigned* users, unsigned count) override;
    int channel_convene_request(unsigned channel) override;
    int channel_admit_request(unsigned channel, unsigned* users, unsigned count) override;
    int token_grab_request(unsigned token) override;
    int token_inhibit_request(unsigned token) override;
    int token_give_request(unsigned token, unsigned recipient) override;
    int token_give_response(unsigned token, int result) override;
    int token_please_request(unsigned token) override;
    int token_release_request(unsigned token) override;
    int token_test_request(unsigned token) override;

    MCS_Domain* GetDomain() const { return m_domain.GetRef(); }
    // Tests.
    size_t GetQueuedCount();
    size_t GetReassemblyCount();

protected:
    ~MCS_Local_User() override;

private:
    struct Key {
        uint32_t initiator;
        uint32_t channel;
        uint32_t priority;
        bool operator<(const Key& o) const
        {
            if (initiator != o.initiator)
                return initiator < o.initiator;
            if (channel != o.channel)
                return channel < o.channel;
            return priority < o.priority;
        }
    };
    typedef std::map<Key, DataIndicationBuffer*> Reassembly;

    int handle_sdin(const MCS_Domain_Pdu_SDin* pdu);
    // Queues a PDU a local user sent and posts event 101 for it.
    int QueueLocal(const MCS_Domain_Pdu* pdu);
    int Deliver(const MCS_Domain_Pdu* pdu);

    uint32_t m_user_id;
    T_Ref<MCS_Domain> m_domain;
    T_Ref<MCS_User_Sink> m_sink;
    Reassembly m_reassembly;
    uint64_t m_reassembly_bytes;
    TThreadMutexRecursive m_reassembly_lock;
    LocalDataQueue* m_queue;
    bool m_closed;
};
