#include "TTaskManager.h"

#include "TDebug.h"
#include "TPlatform.h"

TTaskManager::TTaskManager() : heap(nullptr) {}

TTaskManager::~TTaskManager() = default;

uint32_t TTaskManager::Tick()
{
    return CurrentTick();
}

int TTaskManager::PostTask(void* data, uint32_t id, uint32_t delayMs)
{
    if (delayMs > kMaxDelayMs)
        return 0;
    TAutoLock lock(mutex);
    if (state != kRunning)
        return 0;
    if (!heap.Push(TaskItem{id, Tick() + delayMs, data}))
        return 0;
    cond.Signal(1);
    return 1;
}

int TTaskManager::Stop(int drain)
{
    {
        TAutoLock lock(mutex);
        if (state == kRunning)
            state = drain ? kDrain : kStop;
        cond.Signal(0);
    }
    // From inside a task this returns at once; the loop sees the new state
    // when the task returns.
    WaitThreadExit(20000);
    return 1;
}

int TTaskManager::GetState()
{
    TAutoLock lock(mutex);
    return state;
}

int TTaskManager::Run()
{
    TAutoLock lock(mutex);
    TaskItem task{};
    for (;;) {
        if (state == kStop)
            break;
        if (state == kDrain) {
            while (heap.Pop(task)) {
                mutex.Unlock();
                DoTask(task.id, task.data);
                mutex.Lock();
            }
            break;
        }
        uint32_t wait = 0xFFFFFFFFu;
        if (const TaskItem* top = heap.Top()) {
            // Nothing is posted more than a day ahead, so a due tick that is
            // not within the coming day is overdue, by however much.
            uint32_t ahead = top->due - Tick();
            if (ahead == 0 || ahead > kMaxDelayMs) {
                heap.Pop(task);
                mutex.Unlock();
                DoTask(task.id, task.data);
                mutex.Lock();
                continue;
            }
            wait = ahead;
        }
        cond.Wait(mutex, wait);
    }
    T_LOGV("Task thread exit.");
    return 0;
}
