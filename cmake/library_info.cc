// The library's version string; also gives the shared library a first source.
extern "C" const char* velmora_version() { return "0.1.0"; }
