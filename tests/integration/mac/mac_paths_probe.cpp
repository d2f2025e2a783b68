// Prints MacSystem's support folder and tool path, one a line: for checking them in a process
// started with a chosen environment.
#include "mac/system.h"

#include <cstdio>

int main()
{
    std::printf("%s\n%s\n", qPrintable(MacSystem::supportDir()), qPrintable(MacSystem::path()));
    return 0;
}
