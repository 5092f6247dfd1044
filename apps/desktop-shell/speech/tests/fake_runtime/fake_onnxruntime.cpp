// Stands in for ONNX Runtime in the tests' bundles: a library with a name, loaded and unloaded.
extern "C" __attribute__((visibility("default"))) int kesu_fake_onnxruntime_marker() { return 1; }
