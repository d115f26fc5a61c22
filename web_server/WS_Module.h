// Loaded modules: web modules by URL extension (libraries exporting
// CGI_Main and maybe CGI_Config, or the program's IWebModule objects) and
// database modules by name (libraries exporting WDB_Connect).
#pragma once

#include <string>

#include "IWebDatabase.h"
#include "TArray.h"
#include "WS_Interface.h"

class WS_Module {
public:
    explicit WS_Module(const char* name) : name(name) {}
    ~WS_Module() { Close(); }
    WS_Module(const WS_Module&) = delete;
    WS_Module& operator=(const WS_Module&) = delete;

    const char* GetName() const { return name.c_str(); }
    int GetOption() const { return option; }
    void* GetEntry() const { return entry; }

    // Loads the library beside the running program, else by the path as
    // given. A database module needs WDB_Connect (also stored in *connect);
    // a web module needs CGI_Main, and its CGI_Config, when there is one,
    // must accept command 1 and then gives the option word. false when
    // any of this fails; nothing is held then.
    bool Load(const char* path, bool database, void** connect);
    // Takes a module object: false when its CGI_Config refuses command 1.
    bool Attach(IWebModule* module);
    // Tells the module (command 2) and lets it go.
    void Close();
    // The module's CGI_Main; 1 (not handled) when it has none.
    int Handle(IRequest* request, IResponse* response);

private:
    std::string name;
    void* handle = nullptr;
    IWebModule* object = nullptr;
    void* entry = nullptr;
    int option = 0;
};

// Modules in registration order, names compared without case.
class WS_Module_List {
public:
    WS_Module_List() = default;
    ~WS_Module_List();
    WS_Module_List(const WS_Module_List&) = delete;
    WS_Module_List& operator=(const WS_Module_List&) = delete;

    // The module of that name; a new empty one is appended when create is
    // set. Null when there is none (or no memory).
    WS_Module* GetModule(const char* name, bool create);
    // Closes and deletes the module of that name.
    void Remove(const char* name);
    uint32_t GetCount() const { return modules.GetCount(); }

protected:
    TArray<WS_Module*, 8> modules;
};

class WS_WebModuleMgr : public WS_Module_List {
public:
    // The module registered for the extension answers: 1 when there is
    // none or it did not handle the request, else its result.
    int Handle(const char* extension, IRequest* request, IResponse* response);
    // The first module whose option word is 1: its result when that is 2,
    // 3 or -1, else 1.
    int PreHandle(IRequest* request, IResponse* response);
};

class WS_DbModuleMgr : public WS_Module_List {
public:
    // The named module's WDB_Connect; 3 when there is no such module.
    int Connect(const char* name, const char* text, unsigned number, const char* database, const char* text2,
                const char* text3, IWebDatabase** connection);
    // The value of key (without case, at the start of text or after a
    // ";", followed by "=") up to the next ";": copied into out (at most
    // size - 1 bytes, out zeroed first); its length, 0 when absent.
    static int GetConnectParameter(const char* text, const char* key, char* out, int size);
};
