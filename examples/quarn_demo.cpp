// Demonstration program run by the README's run command.
#include <cstdio>

int main() {
    std::printf("Quarnstore++ demo\n");
    return 0;
}
