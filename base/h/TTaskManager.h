// One thread that runs delayed tasks in due-time order. The owner implements
// DoTask; tasks run one at a time without the manager's lock held, so a
// task may post further tasks (or stop the manager).
#pragma once

#include <cstdint>

#include "TMinHeap.h"
#include "TThread.h"

class TTaskManager : public TThread {
public:
    // Tasks may lie at most this far ahead: the due order holds within a day.
    static constexpr uint32_t kMaxDelayMs = 86400000u;

    enum State { kRunning = 0, kStop = 1, kDrain = 2 };

    TTaskManager();
    // Does not stop the thread: the owner calls Stop first.
    ~TTaskManager() override;

    // The task loop; started by the owner with Start.
    int Run() override;

    // 1 queued, 0 refused (delay over a day, after Stop, or no memory).
    int PostTask(void* data, uint32_t id, uint32_t delayMs);

    // Ends the task thread and waits for it (unless called from a task, which
    // returns at once and the thread ends after the task). With drain every
    // queued task runs first, due or not; without, they are dropped.
    int Stop(int drain);
    int Stop() override { return Stop(0); }

    int GetState();

protected:
    virtual void DoTask(uint32_t id, void* data) = 0;
    // The clock that due times are measured on (CurrentTick).
    virtual uint32_t Tick();

private:
    TMinHeap<TaskItem, uint32_t, 32, 32, void*, TAllocator> heap;
    TThreadMutexRecursive mutex;
    TConditionVariable cond;
    int state = kRunning;
};
