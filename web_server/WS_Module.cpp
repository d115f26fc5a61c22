/*
 * Keeps named modules that come from a shared library or from an object of the program, and passes
 * requests or database connects to them. A WS_Module holds either a library handle with its entry
 * symbol or an object pointer, not both, since Load and Attach begin with Close. The lists own
 * their modules and find them by a linear search without case. Web requests go through
 * WS_Module::Handle, while the database manager calls the entry itself.
 */
#include "WS_Module.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstring>
#include <new>

#include "TDebug.h"
#include "TPlatform.h"

bool WS_Module::Load(const char* path, bool database, void** connect)
{
    Close();
    if (!path)
        return false;
    char local[1024];
    const uint32_t n = TGetFilePathName(local, sizeof local, path);
    if (n == 0 || n >= sizeof local)
        return false;
    void* h = dlopen(local, RTLD_LAZY);
    T_LOGI("Load module: %s", TDebugSafeText(local).c_str());
    if (!h)
        h = dlopen(path, RTLD_LAZY);
    if (!h)
        return false;
    void* fn = dlsym(h, database ? WDB_CONNECT_SYMBOL : WS_CGI_MAIN_SYMBOL);
    // Stored before the check, so the caller gets null when the symbol is missing.
    if (database && connect)
        *connect = fn;
    if (!fn) {
        dlclose(h);
        return false;
    }
    if (!database) {
        auto config = reinterpret_cast<WS_CGI_Config_Func>(dlsym(h, WS_CGI_CONFIG_SYMBOL));
        int word = 0;
        if (config) {
            if (config(WS_MODULE_REGISTER, nullptr, 0) != 0) {
                dlclose(h);
                return false;
            }
            config(WS_MODULE_OPTIONS, &word, int(sizeof word));
        }
        option = word;
    }
    // The fields are set after the last check, so a failed load leaves the module empty, as Close
    // left it.
    handle = h;
    entry = fn;
    return true;
}

// The object stays the caller's: Close sends it the close command but does not delete it, so it
// must live until then.
bool WS_Module::Attach(IWebModule* module)
{
    Close();
    if (!module || module->CGI_Config(WS_MODULE_REGISTER, nullptr, 0) != 0)
        return false;
    int word = 0;
    module->CGI_Config(WS_MODULE_OPTIONS, &word, int(sizeof word));
    option = word;
    object = module;
    return true;
}

void WS_Module::Close()
{
    // The close command has to come before dlclose, which may unmap the function's code. The
    // fields are cleared afterwards, so a second Close does nothing.
    if (handle) {
        auto config = reinterpret_cast<WS_CGI_Config_Func>(dlsym(handle, WS_CGI_CONFIG_SYMBOL));
        if (config)
            config(WS_MODULE_CLOSE, nullptr, 0);
        dlclose(handle);
    } else if (object) {
        object->CGI_Config(WS_MODULE_CLOSE, nullptr, 0);
    }
    handle = nullptr;
    object = nullptr;
    entry = nullptr;
    option = 0;
}

// For a database module entry is WDB_Connect, which has another signature, so this must be called
// on web modules only.
int WS_Module::Handle(IRequest* request, IResponse* response)
{
    if (handle && entry)
        return reinterpret_cast<WS_CGI_Main_Func>(entry)(request, response);
    if (object)
        return object->CGI_Main(request, response);
    return 1;
}

WS_Module_List::~WS_Module_List()
{
    for (uint32_t i = 0; i < modules.GetCount(); ++i)
        delete modules[i];
}

WS_Module* WS_Module_List::GetModule(const char* name, bool create)
{
    if (!name)
        return nullptr;
    for (uint32_t i = 0; i < modules.GetCount(); ++i)
        if (strcasecmp(modules[i]->GetName(), name) == 0)
            return modules[i];
    if (!create)
        return nullptr;
    WS_Module* m = new (std::nothrow) WS_Module(name);
    if (m && !modules.Add(m)) {
        delete m;
        m = nullptr;
    }
    return m;
}

// Pointers that GetModule gave out for this name are invalid afterwards.
void WS_Module_List::Remove(const char* name)
{
    WS_Module* m = GetModule(name, false);
    if (!m)
        return;
    modules.Remove(m);
    delete m;
}

int WS_WebModuleMgr::Handle(const char* extension, IRequest* request, IResponse* response)
{
    WS_Module* m = GetModule(extension, false);
    return m ? m->Handle(request, response) : 1;
}

int WS_WebModuleMgr::PreHandle(IRequest* request, IResponse* response)
{
    for (uint32_t i = 0; i < modules.GetCount(); ++i) {
        if (modules[i]->GetOption() != 1)
            continue;
        const int r = modules[i]->Handle(request, response);
        return (r == 2 || r == 3 || r == -1) ? r : 1;
    }
    return 1;
}

int WS_DbModuleMgr::Connect(const char* name, const char* text, unsigned number, const char* database,
                            const char* text2, const char* text3, IWebDatabase** connection)
{
    WS_Module* m = GetModule(name, false);
    if (!m || !m->GetEntry())
        return 3;
    return reinterpret_cast<WDB_Connect_Func>(m->GetEntry())(text, number, database, text2, text3, connection);
}

int WS_DbModuleMgr::GetConnectParameter(const char* text, const char* key, char* out, int size)
{
    if (!out || size <= 0)
        return 0;
    std::memset(out, 0, size_t(size));
    if (!text || !key || !*key)
        return 0;
    const size_t k = std::strlen(key);
    for (const char* p = text; p && *p;) {
        // With text "server=db1;uid=web" and key "UID" the first part fails, the second matches,
        // and "web" is copied with result 3. Reading p[k] stays inside the string because k equal
        // characters come before it. Blanks are not skipped, so "; uid=web" does not match.
        if (strncasecmp(p, key, k) == 0 && p[k] == '=') {
            const char* v = p + k + 1;
            const char* end = std::strchr(v, ';');
            size_t n = end ? size_t(end - v) : std::strlen(v);
            // The last zeroed byte stays as the terminator: with size 3, "web" gives "we" and the
            // result 2.
            if (n > size_t(size - 1))
                n = size_t(size - 1);
            std::memcpy(out, v, n);
            return int(n);
        }
        p = std::strchr(p, ';');
        if (p)
            ++p;
    }
    return 0;
}
