// The web server provider: settings, the web-side network provider, the
// queue of complete requests and the handler threads that serve it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "NS_Interface.h"
#include "TArray.h"
#include "TModule.h"
#include "TQueue.h"
#include "TRef.h"
#include "TThread.h"
#include "WS_Interface.h"
#include "WS_Module.h"
#include "WS_Session.h"

class WS_Transport;
class WS_Provider;
class WS_Context;

// The settings.
class WS_Parameter {
public:
    WS_Parameter();

    int GetStackSize() const { return stackSize; }
    // Seconds, at least 1 and at most a few hours short of a day, so that
    // every timer built from it can be set.
    int GetTimeout() const;
    int GetKeepAlive() const { return keepAlive < 0 ? 0 : keepAlive; }
    int GetMaxHandler() const { return maxHandler; }
    const char* GetCgiPath() const { return cgiPath.c_str(); }
    const char* GetDocumentRoot() const { return documentRoot.c_str(); }
    const char* GetDefaultPage() const { return "online.vrl"; }

    void SetDocumentRoot(const char* path);
    // The local path of url under root: the path before any "?", "//"
    // folded, a leading "/" added; empty when it contains "..".
    static std::string Map(const char* url, const char* root);
    std::string MapDocPath(const char* url) const { return Map(url, GetDocumentRoot()); }

protected:
    int stackSize = 32768;
    int timeout = 30;
    int keepAlive = 100;
    int maxHandler = 2000;
    std::string cgiPath;
    std::string documentRoot;
};

// Answers a queued request on a handler thread (the dispatcher).
class WS_RequestRunner {
public:
    virtual void RunRequest(WS_Context* context) = 0;

protected:
    ~WS_RequestRunner() = default;
};

class WS_Handler : public TThread, public T_WeakRef<WS_Provider> {
public:
    explicit WS_Handler(WS_Provider* provider) : T_WeakRef<WS_Provider>(provider) {}
    int Run() override;
    ~WS_Handler() override = default;
    int Stop() override { return 0; }

    bool HasEnded() const { return ended.load(std::memory_order_acquire); }

private:
    std::atomic<bool> ended{false};
};

class WS_Provider : public WS_Prvoider_SAP,
                    public NS_Provider_Sink,
                    public T_WeakRef<WS_Prvoider_Sink>,
                    public WS_Parameter,
                    public TSafeRefBase,
                    public WS_Session_Manager {
public:
    enum { QUEUE_SIZE = 100 };

    explicit WS_Provider(WS_Prvoider_Sink* sink);

    // 0, -1 (queue), 2 (network library, symbol or factory).
    int Initialize();

    // --- WS_Prvoider_SAP ---
    int Destroy() override;
    int Listen(const char* address, unsigned port, int unused, int stop) override;
    int SetOption(int code, const void* value, int length) override;
    int AddModule(const char* extension, const char* library_path) override;
    int AddModule(const char* extension, IWebModule* module) override;
    int AddDbModule(const char* name, const char* library_path, void** connect) override;
    int MapToLocalPath(const char* url, char* out, unsigned size) override;

    // --- NS_Provider_Sink ---
    void OnConnectIndication(NS_Channel_SAP* channel, NS_Channel_Sink** sink) override;

    // A complete request (I/O thread, under the connection's lock): 0
    // queued, -1 no handler thread, -2 queue full. Non-zero makes the
    // connection close.
    int OnWebRequestIndication(WS_Transport* transport);

    // The dispatcher; without one each request is answered 404.
    void SetRequestRunner(WS_RequestRunner* runner) { this->runner = runner; }
    WS_RequestRunner* GetRequestRunner() const { return runner; }

    // The next queued request without waiting, or null: for a caller that
    // runs requests on its own thread.
    WS_Context* TakeQueuedRequest();

    WS_WebModuleMgr& GetWebModules() { return webModules; }
    WS_DbModuleMgr& GetDbModules() { return dbModules; }

    int GetRunningHandlers() const { return running.load(); }
    int GetIdleHandlers() const { return idle.load(); }
    int GetQueuedRequests() { return queue.GetCount(); }

protected:
    ~WS_Provider() override;

private:
    friend class WS_Handler;

    // Joins and deletes the handler threads that have ended; all of them
    // (waiting for each) when all is set.
    void ReapHandlers(bool all);

    WS_DbModuleMgr dbModules;
    WS_WebModuleMgr webModules;
    TModule netLibrary;
    NS_Provider_SAP* ns = nullptr;
    TQueueNotify<WS_Context*> queue;
    std::atomic<int> running{0};
    std::atomic<int> idle{0};
    TThreadMutexRecursive handlersLock;
    TArray<WS_Handler*, 16> handlers;  // started, not yet joined
    WS_RequestRunner* runner = nullptr;
};
