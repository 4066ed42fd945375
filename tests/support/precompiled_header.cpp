// The holder of the test binaries' shared precompiled header
// (tests/CMakeLists.txt): built with their flags, never run.
