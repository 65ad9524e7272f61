// Compiles the headers every test includes once, as a precompiled header
// that all test executables reuse (tests/CMakeLists.txt). An executable, so
// that it is compiled with the same position-independence as the tests.
int main() { return 0; }
