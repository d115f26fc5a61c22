// A loaded shared library. Load looks beside the running program first, then
// lets the system's library search find the plain name.
#pragma once

class TModule {
public:
    TModule() = default;
    ~TModule() { Unload(); }
    TModule(const TModule&) = delete;
    TModule& operator=(const TModule&) = delete;

    // Non-zero on success. Unloads any library held first. Fails without
    // further tries when the program's own path is unknown.
    int Load(const char* name);
    // The symbol's address; NULL without a library or when it is absent.
    void* GetProcAddress(const char* symbol) const;
    // Load, then GetProcAddress; NULL when either fails.
    void* LoadAndGetProcAddress(const char* name, const char* symbol);
    void Unload();

    bool IsLoaded() const { return handle != nullptr; }
    void* GetHandle() const { return handle; }

private:
    void* handle = nullptr;
};
