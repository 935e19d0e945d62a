// The cheapest process: start, exit. Built twice, once with the C library
// alone and once also loading the C++ library, to show what loading
// libstdc++ adds to every process start.
int main() { return 0; }
