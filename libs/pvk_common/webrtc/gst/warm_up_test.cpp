// GStreamer's one-time costs of a process, paid before the program's first test
// starts its deadline rather than inside it:
// - initialisation checks the plugin registry, and scans every plugin when it
//   finds no current one. The registry is kept in the build tree, so one scan
//   serves every test program of this tree (and a test's scratch HOME, which
//   holds no registry, no longer forces a scan in each program);
// - the first DTLS decoder of a process generates webrtcbin's process-wide
//   RSA certificate, which the stack then replaces by its own: seconds on a
//   loaded machine.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class GstWarmUp : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("GST_REGISTRY_1_0", QX_BINARY_DIR "/gst-registry.bin", 0);
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      // The stack reports it again where a test needs it.
      if (err) g_error_free(err);
      return;
    }
    if (GstElement* decoder = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(decoder);
  }
};

[[maybe_unused]] ::testing::Environment* const kGstWarmUp = ::testing::AddGlobalTestEnvironment(new GstWarmUp);

}  // namespace
