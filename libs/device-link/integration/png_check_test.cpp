// Checks our PNG files with pngcheck (chunk structure, CRCs, zlib stream) and runs the devlink
// commands that write them, decoding their output with libpng.
#include "base/testing/tree.h"
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <utility>

#include "base/base64.h"
#include "base/testing/scratch_dir.h"
#include "device-link/frames/frame.h"
#include "device-link/frames/native_image.h"
#include "device-link/frames/png.h"
#include "device-link/frames/tests/png_decode.h"

namespace kesu::device_link {
namespace {

namespace fs = std::filesystem;

class PngCheck : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, std::span<const std::uint8_t> bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  static std::vector<std::uint8_t> read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Runs a command (arguments are our own paths and fixed words) and gives its exit status and
  // standard output.
  static std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (f == nullptr) return {-1, out};
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    int status = pclose(f);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  // pngcheck -v must pass and list exactly IHDR, one or more IDAT, IEND.
  void expect_pngcheck_ok(const fs::path& file, std::size_t idat_chunks = 1) {
    auto [status, out] = run("pngcheck -v '" + file.string() + "'");
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> chunks;
    std::regex chunk_line(R"(chunk (\w{4}) at offset)");
    for (std::sregex_iterator it(out.begin(), out.end(), chunk_line), end; it != end; ++it)
      chunks.push_back((*it)[1]);
    std::vector<std::string> expected{"IHDR"};
    expected.insert(expected.end(), idat_chunks, "IDAT");
    expected.push_back("IEND");
    EXPECT_EQ(chunks, expected) << out;
    EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  }

  kesu::testing::ScratchDir scratch_{"kesu-png"};
  const fs::path dir_ = scratch_.root();
  const fs::path devlink_ = fs::path(kesu::testing::bin_path("devlink"));
};

TEST_F(PngCheck, FramesTilesAndNativeImagesPass) {
  const auto screen = testing::screen_like_rgba(640, 360);
  auto transparent = screen;
  transparent[4 * 1000 + 3] = 254;
  for (auto [name, rgba, opaque_rgb] :
       {std::tuple{"opaque_rgb", &screen, true}, std::tuple{"rgba", &screen, false},
        std::tuple{"alpha254", &std::as_const(transparent), true}}) {
    auto text = frame::frame_png_base64(*rgba, 640, 360, opaque_rgb);
    ASSERT_TRUE(text);
    auto png = base::base64::decode_standard(*text);
    ASSERT_TRUE(png);
    expect_pngcheck_ok(write(std::string(name) + ".png", *png));
  }
  for (auto encoding : {native_image::NativeImageEncoding::RgbaTriangle,
                        native_image::NativeImageEncoding::OpaqueRgbCatmullRom}) {
    auto png = native_image::native_image_png_with_encoding(
        screen, {640, 360}, {-100, 50}, {0, 100, 400, 200}, {123, 77}, encoding);
    ASSERT_TRUE(png) << png.error();
    expect_pngcheck_ok(write(std::string(native_image::encoding_name(encoding)) + ".png", *png));
  }
  auto split = png::detail::encode_tuned(screen, 640, 360, png::ColorType::Rgba,
                                         png::Compression::Level6, {.max_idat_length = 4096});
  ASSERT_TRUE(split);
  const std::size_t idats = testing::chunk_types(*split).size() - 2;
  EXPECT_GT(idats, 1u);
  expect_pngcheck_ok(write("split.png", *split), idats);
}

TEST_F(PngCheck, DevlinkWritesDecodablePngFiles) {
  if (!fs::exists(devlink_)) GTEST_SKIP() << "devlink is not built";
  const std::uint32_t w = 300, h = 200;
  const auto rgba = testing::screen_like_rgba(w, h);
  const fs::path in = write("in.rgba", rgba);
  const std::string base = "'" + devlink_.string() + "' ";

  auto [status, out] = run(base + "png-frame --size 300x200 --opaque-rgb '" + in.string() + "' '" +
                           (dir_ / "frame.png").string() + "'");
  ASSERT_EQ(status, 0) << out;
  auto frame = testing::decode_png(read(dir_ / "frame.png"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->channels, 3);
  EXPECT_EQ(frame->pixels, png::rgba_to_rgb(rgba));
  expect_pngcheck_ok(dir_ / "frame.png");

  std::tie(status, out) =
      run(base +
          "native-image --size 300x200 --origin 10,-20 --rect 10,-20,300,200 --sent 300,200 "
          "--encoding rgba_triangle '" +
          in.string() + "' '" + (dir_ / "native.png").string() + "'");
  ASSERT_EQ(status, 0) << out;
  auto native = testing::decode_png(read(dir_ / "native.png"));
  ASSERT_TRUE(native);
  EXPECT_EQ(native->channels, 4);
  EXPECT_EQ(native->pixels, rgba);

  std::tie(status, out) =
      run(base +
          "native-image --size 300x200 --origin 0,0 --rect 0,0,301,200 --sent 10,10 "
          "--encoding rgba_triangle '" +
          in.string() + "' '" + (dir_ / "bad.png").string() + "' 2>&1");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "devlink: image rectangle is outside the bound original frame\n");
  EXPECT_FALSE(fs::exists(dir_ / "bad.png"));
}

TEST_F(PngCheck, DevlinkKeyframeIsTheSameOnOneCoreAndOnAll) {
  if (!fs::exists(devlink_)) GTEST_SKIP() << "devlink is not built";
  const auto rgba = testing::screen_like_rgba(3840, 2160);
  const std::string command = "'" + devlink_.string() + "' png-frame --size 3840x2160 '" +
                              write("in.rgba", rgba).string() + "' ";
  // On one core the shared pool starts no worker; the bands are the same.
  auto [status, out] = run("taskset -c 0 " + command + "'" + (dir_ / "one.png").string() + "'");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = run(command + "'" + (dir_ / "all.png").string() + "'");
  ASSERT_EQ(status, 0) << out;
  const auto one = read(dir_ / "one.png");
  EXPECT_EQ(read(dir_ / "all.png"), one);
  auto decoded = testing::decode_png(one);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->channels, 4);
  EXPECT_EQ(decoded->pixels, rgba);
  expect_pngcheck_ok(dir_ / "one.png");
}

}  // namespace
}  // namespace kesu::device_link
