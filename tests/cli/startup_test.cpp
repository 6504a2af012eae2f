// Which verbs load which libraries: LibTorch only for the model verbs (through the model
// module) and check-env, GDAL and OpenCV only for the verbs of the raster module; the help
// lists every verb without loading any module.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin {
namespace {

namespace fs = std::filesystem;

struct Traced {
  testing::RunResult run;
  std::string loaded;  // the dynamic loader's account of the files it opened
};

// Runs the program with the dynamic loader reporting every file it loads.
Traced run_traced(const std::vector<std::string>& args, const fs::path& scratch) {
  const fs::path trace = scratch / "ld";
  fs::create_directories(trace);
  ::setenv("LD_DEBUG", "files", 1);
  ::setenv("LD_DEBUG_OUTPUT", (trace / "trace").c_str(), 1);
  Traced t{testing::run_tavrin(args, scratch), ""};
  ::unsetenv("LD_DEBUG");
  ::unsetenv("LD_DEBUG_OUTPUT");
  for (const auto& entry : fs::directory_iterator(trace)) {
    std::ifstream in(entry.path());
    std::ostringstream ss;
    ss << in.rdbuf();
    t.loaded += ss.str();
  }
  return t;
}

bool loads(const Traced& t, const std::string& library) {
  return t.loaded.find(library) != std::string::npos;
}

TEST(CliStartup, TheHelpAndTorchFreeVerbsRunWithoutLibTorch) {
  testing::TempDir dir;
  const Traced help = run_traced({"--help"}, dir.path());
  ASSERT_EQ(help.run.status, 0) << help.run.err;
  ASSERT_FALSE(help.loaded.empty()) << "the loader wrote no trace";
  EXPECT_FALSE(loads(help, "libtorch_cpu"));
  EXPECT_FALSE(loads(help, "libgdal"));
  EXPECT_FALSE(loads(help, "libopencv_core"));
  for (const char* verb : {"check-env", "convert", "eval", "split", "synth", "validate"}) {
    EXPECT_NE(help.run.out.find(verb), std::string::npos) << verb;
  }
#ifdef QT_WITH_TORCH
  EXPECT_NE(help.run.out.find("Detect lines in images, folders of images and rasters with a "
                              "checkpoint"),
            std::string::npos)
      << help.run.out;
  EXPECT_NE(help.run.out.find("train"), std::string::npos);
#endif

  testing::write_file(dir.path() / "doc.json", R"({"categories": [{"id": 1, "name": "road"}]})");
  const Traced validate = run_traced({"validate", (dir.path() / "doc.json").string()}, dir.path());
  EXPECT_EQ(validate.run.status, 0) << validate.run.out << validate.run.err;
  EXPECT_FALSE(loads(validate, "libtorch_cpu"));
  EXPECT_FALSE(loads(validate, "libgdal"));
  EXPECT_FALSE(loads(validate, "libopencv_core"));

  const Traced convert = run_traced({"convert", "--help"}, dir.path());
  ASSERT_EQ(convert.run.status, 0) << convert.run.err;
  EXPECT_TRUE(loads(convert, "libtavrin_raster_verbs.so"));
  EXPECT_TRUE(loads(convert, "libgdal"));
  EXPECT_FALSE(loads(convert, "libtorch_cpu"));
}

#ifdef QT_WITH_TORCH
TEST(CliStartup, ModelVerbsLoadTheModuleWithLibTorch) {
  testing::TempDir dir;
  const Traced predict = run_traced({"predict", "--help"}, dir.path());
  ASSERT_EQ(predict.run.status, 0) << predict.run.err;
  EXPECT_TRUE(loads(predict, "libtorch_cpu"));
  EXPECT_NE(predict.loaded.find("libtavrin_model_verbs.so"), std::string::npos);
  EXPECT_NE(predict.run.out.find("--chip"), std::string::npos) << predict.run.out;
  // The one-line description is the same with and without the module.
  EXPECT_NE(predict.run.out.find("Detect lines in images, folders of images and rasters with a "
                                 "checkpoint"),
            std::string::npos);
}
#endif

}  // namespace
}  // namespace quoril_tavrin
