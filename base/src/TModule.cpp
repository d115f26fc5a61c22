/*
 * Holds at most one dlopen handle: Load drops the previous library, tries the path beside the
 * program file, then lets dlopen search for the bare name. Symbols fetched earlier may dangle
 * after Unload or another Load, so look them up again each time.
 */
#include "TModule.h"

#include <dlfcn.h>

#include "TPlatform.h"

int TModule::Load(const char* name)
{
    Unload();
    if (!name || !name[0])
        return 0;
    char path[1024];
    uint32_t n = TGetFilePathName(path, sizeof(path), name);
    if (n == 0)
        return 0;
    // A path too long for the buffer is not tried; the plain name still is.
    if (n < sizeof(path))
        handle = dlopen(path, RTLD_LAZY);
    if (!handle)
        handle = dlopen(name, RTLD_LAZY);
    return handle != nullptr;
}

void* TModule::GetProcAddress(const char* symbol) const
{
    if (!handle || !symbol)
        return nullptr;
    return dlsym(handle, symbol);
}

void* TModule::LoadAndGetProcAddress(const char* name, const char* symbol)
{
    if (!Load(name))
        return nullptr;
    return GetProcAddress(symbol);
}

void TModule::Unload()
{
    if (handle) {
        dlclose(handle);
        handle = nullptr;
    }
}
