#pragma once
// The part of ONNX Runtime's C API that the engine calls. The runtime publishes its functions as
// one table of function pointers (returned by OrtGetApiBase()->GetApi(level)); the table only ever
// grows at its end, so an entry's position is fixed once it exists. We ask for level 17 and call
// only entries that level has, found here by their positions. The engine's tests run every entry
// below against the real library.
#include <cstddef>
#include <cstdint>

namespace vantrel::supertonic::ort {

// Opaque handles of the runtime.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;

enum OrtLoggingLevel : int { kLogVerbose = 0, kLogInfo = 1, kLogWarning = 2, kLogError = 3, kLogFatal = 4 };
enum OrtAllocatorType : int { kDeviceAllocator = 0, kArenaAllocator = 1 };
enum OrtMemType : int { kMemTypeDefault = 0 };
enum ElementType : int { kUndefined = 0, kFloat = 1, kInt64 = 7 };

struct OrtApiBase {
    const void* const* (*GetApi)(std::uint32_t level);
    const char* (*GetVersionString)();
};
using GetApiBaseFn = const OrtApiBase* (*)();

inline constexpr std::uint32_t kApiLevel = 17;

// The entries we use, typed, with their positions in the table.
struct Api {
    const char* (*GetErrorMessage)(const OrtStatus*);                                          // 2
    OrtStatus* (*CreateEnv)(OrtLoggingLevel, const char*, OrtEnv**);                           // 3
    OrtStatus* (*CreateSession)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**);  // 7
    OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*, std::size_t,
                      const char* const*, std::size_t, OrtValue**);                            // 9
    OrtStatus* (*CreateSessionOptions)(OrtSessionOptions**);                                    // 10
    OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions*, int);                                // 24
    OrtStatus* (*SessionGetInputCount)(const OrtSession*, std::size_t*);                        // 30
    OrtStatus* (*SessionGetInputName)(const OrtSession*, std::size_t, OrtAllocator*, char**);   // 36
    OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*,
                                                 std::size_t, ElementType, OrtValue**);        // 49
    OrtStatus* (*GetTensorMutableData)(OrtValue*, void**);                                      // 51
    OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, ElementType*);         // 60
    OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, std::size_t*);           // 61
    OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t);  // 62
    OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo*, std::size_t*);   // 64
    OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo**);          // 65
    OrtStatus* (*CreateCpuMemoryInfo)(OrtAllocatorType, OrtMemType, OrtMemoryInfo**);           // 69
    OrtStatus* (*AllocatorFree)(OrtAllocator*, void*);                                          // 76
    OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator**);                               // 78
    void (*ReleaseStatus)(OrtStatus*);                                                          // 93
    void (*ReleaseMemoryInfo)(OrtMemoryInfo*);                                                  // 94
    void (*ReleaseSession)(OrtSession*);                                                        // 95
    void (*ReleaseValue)(OrtValue*);                                                            // 96
    void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);                          // 99
    void (*ReleaseSessionOptions)(OrtSessionOptions*);                                          // 100
};

/// Fills `api` from the runtime's table.
inline void bind(Api& api, const void* const* table) {
    auto at = [table]<class F>(F& fn, std::size_t slot) { fn = reinterpret_cast<F>(const_cast<void*>(table[slot])); };
    at(api.GetErrorMessage, 2);
    at(api.CreateEnv, 3);
    at(api.CreateSession, 7);
    at(api.Run, 9);
    at(api.CreateSessionOptions, 10);
    at(api.SetIntraOpNumThreads, 24);
    at(api.SessionGetInputCount, 30);
    at(api.SessionGetInputName, 36);
    at(api.CreateTensorWithDataAsOrtValue, 49);
    at(api.GetTensorMutableData, 51);
    at(api.GetTensorElementType, 60);
    at(api.GetDimensionsCount, 61);
    at(api.GetDimensions, 62);
    at(api.GetTensorShapeElementCount, 64);
    at(api.GetTensorTypeAndShape, 65);
    at(api.CreateCpuMemoryInfo, 69);
    at(api.AllocatorFree, 76);
    at(api.GetAllocatorWithDefaultOptions, 78);
    at(api.ReleaseStatus, 93);
    at(api.ReleaseMemoryInfo, 94);
    at(api.ReleaseSession, 95);
    at(api.ReleaseValue, 96);
    at(api.ReleaseTensorTypeAndShapeInfo, 99);
    at(api.ReleaseSessionOptions, 100);
}

}  // namespace vantrel::supertonic::ort
