// Linked into the server test programs when they run under ThreadSanitizer, next to
// support/tsan_uninstrumented.cpp. gRPC's C++ layer is inline code of its headers, built into our
// programs with the sanitizer, while the queue that orders its operations across threads lives in
// the library, built without it: every operation gRPC fills on one thread and finishes on another
// looks unsynchronised. Reports with a frame of gRPC's own C++ code are left out; the servers' own
// hand-over of calls between threads is told to the sanitizer where it happens (local_server.h).
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "race:^grpc::\n"; }
#endif
