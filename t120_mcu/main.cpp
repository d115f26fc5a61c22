// The conference server program. Its controller is not built yet, so the
// program says so instead of pretending to serve.
#include <cstdio>

int main(int, char**)
{
    std::fprintf(stderr, "t120_mcu: the conference server is not available yet "
                         "(its controller and protocol layers are still being built)\n");
    return 1;
}
