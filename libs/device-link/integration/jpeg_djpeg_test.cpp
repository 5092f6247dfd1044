// The encoder against libjpeg-turbo's command-line tools: every file must decode through djpeg
// without a warning, come as close to the source as cjpeg does at the same settings, and carry
// the same JFIF header and standard tables that cjpeg writes.
#include "base/testing/tree.h"
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/scratch_dir.h"
#include "device-link/frames/jpeg.h"
#include "device-link/frames/tests/jpeg_reader.h"

namespace kesu::device_link::jpeg {
namespace {

namespace fs = std::filesystem;

struct Image {
  std::string name;
  std::uint32_t w, h;
  std::vector<std::uint8_t> rgba;
};

Image make_image(std::string name, std::uint32_t w, std::uint32_t h, int kind) {
  Image img{std::move(name), w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.rgba[(std::size_t{y} * w + x) * 4];
      seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
      if (kind == 0) {  // noise
        p[0] = static_cast<std::uint8_t>(seed), p[1] = static_cast<std::uint8_t>(seed >> 8);
        p[2] = static_cast<std::uint8_t>(seed >> 16);
      } else if (kind == 1) {  // photo-like: smooth colour fields with a little grain
        const double v = 0.5 + 0.25 * std::sin(x * 0.05) + 0.2 * std::cos(y * 0.07 + x * 0.01);
        const int grain = static_cast<int>(seed % 9) - 4;
        p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(v * 230) + grain, 0, 255));
        p[1] =
            static_cast<std::uint8_t>(std::clamp(static_cast<int>((1 - v) * 200) + grain, 0, 255));
        p[2] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * 255 / w) + grain, 0, 255));
      } else {  // screen: panels and dark strokes on light background
        const bool ink = (x * 7 + y * 3) % 11 < 2 && y % 14 < 10 && x < w / 2;
        const std::uint8_t bg = y < h / 3 ? 235 : 60;
        p[0] = ink ? 10 : bg, p[1] = ink ? 10 : static_cast<std::uint8_t>(bg - 20),
        p[2] = ink ? 30 : 200;
      }
      p[3] = static_cast<std::uint8_t>(seed >> 24);  // alpha is noise; the encoder ignores it
    }
  }
  return img;
}

// Runs a program with a fixed environment, standard input from /dev/null and standard output
// and error into files; returns the exit status (-1 when it could not run or was killed).
int run(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char path_env[] = "PATH=/usr/bin:/bin";
  char* env[] = {path_env, nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

class JpegAgainstLibjpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {kDjpeg, kCjpeg}) {
      if (!fs::exists(tool)) GTEST_FAIL() << tool << " is missing: run scripts/install-deps";
    }
  }

  // Decodes with djpeg, insisting on a clean run; returns the RGB samples.
  std::vector<std::uint8_t> djpeg(const fs::path& jpg, const Image& img) {
    const fs::path ppm = dir_ / "out.ppm", err = dir_ / "err.txt";
    const int status = run({kDjpeg, "-ppm", jpg.string()}, ppm, err);
    const auto err_text = read_bytes(err);
    EXPECT_EQ(status, 0) << img.name;
    EXPECT_TRUE(err_text.empty()) << img.name << ": "
                                  << std::string(err_text.begin(), err_text.end());
    const auto data = read_bytes(ppm);
    std::ostringstream expected_head;
    expected_head << "P6\n" << img.w << ' ' << img.h << "\n255\n";
    const std::string head = expected_head.str();
    if (data.size() != head.size() + std::size_t{img.w} * img.h * 3 ||
        !std::equal(head.begin(), head.end(), data.begin())) {
      ADD_FAILURE() << img.name << ": djpeg gave no " << img.w << "x" << img.h << " image";
      return {};
    }
    return {data.begin() + static_cast<long>(head.size()), data.end()};
  }

  static double psnr(const Image& img, const std::vector<std::uint8_t>& rgb) {
    if (rgb.empty()) return 0;
    double se = 0;
    for (std::size_t i = 0, n = std::size_t{img.w} * img.h; i < n; ++i) {
      for (std::size_t c = 0; c < 3; ++c) {
        const double d =
            static_cast<double>(img.rgba[i * 4 + c]) - static_cast<double>(rgb[i * 3 + c]);
        se += d * d;
      }
    }
    const double mse = se / (3.0 * img.w * img.h);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
  }

  static constexpr const char* kDjpeg = "/usr/bin/djpeg";
  static constexpr const char* kCjpeg = "/usr/bin/cjpeg";
  kesu::testing::ScratchDir scratch_{"kesu-jpeg"};
  const fs::path dir_ = scratch_.root();
};

TEST_F(JpegAgainstLibjpeg, DecodesCleanlyAndMatchesCjpeg) {
  const std::vector<Image> images = {
      make_image("noise 64x48", 64, 48, 0),      make_image("photo 257x129", 257, 129, 1),
      make_image("screen 333x250", 333, 250, 2), make_image("screen 300x240", 300, 240, 2),
      make_image("photo 1x1", 1, 1, 1),          make_image("photo 37x301", 37, 301, 1),
  };
  for (const auto& img : images) {
    std::vector<std::uint8_t> ppm;
    std::ostringstream head;
    head << "P6\n" << img.w << ' ' << img.h << "\n255\n";
    for (char ch : head.str()) ppm.push_back(static_cast<std::uint8_t>(ch));
    for (std::size_t i = 0; i < img.rgba.size(); i += 4)
      ppm.insert(ppm.end(), &img.rgba[i], &img.rgba[i + 3]);
    write_bytes(dir_ / "src.ppm", ppm);

    for (int quality : {0, 45, 72, 100}) {
      for (bool sub : {true, false}) {
        const std::string what =
            img.name + " q" + std::to_string(quality) + (sub ? " 4:2:0" : " 4:4:4");
        SCOPED_TRACE(what);
        auto ours =
            encode_rgba_jpeg(img.rgba, img.w, img.h, static_cast<std::uint8_t>(quality), sub);
        ASSERT_TRUE(ours);
        write_bytes(dir_ / "ours.jpg", *ours);
        const double ours_psnr = psnr(img, djpeg(dir_ / "ours.jpg", img));

        ASSERT_EQ(run({kCjpeg, "-quality", std::to_string(quality), "-sample", sub ? "2x2" : "1x1",
                       "-dct", "int", "-baseline", "-outfile", (dir_ / "ref.jpg").string(),
                       (dir_ / "src.ppm").string()},
                      dir_ / "cjpeg.out", dir_ / "cjpeg.err"),
                  0);
        const auto ref = read_bytes(dir_ / "ref.jpg");
        const double ref_psnr = psnr(img, djpeg(dir_ / "ref.jpg", img));
        EXPECT_NEAR(ours_psnr, ref_psnr, 0.5)
            << "ours " << ours_psnr << " dB, cjpeg " << ref_psnr << " dB";

        // cjpeg writes the same JFIF header, quantisation tables and standard Huffman tables.
        const auto a = testing::parse_file(*ours), b = testing::parse_file(ref);
        ASSERT_EQ(a.error, "");
        ASSERT_EQ(b.error, "");
        for (std::uint8_t marker : {0xE0, 0xDB, 0xC4}) {
          for (std::size_t n = 0; n < 4; ++n) {
            const auto* sa = a.find(marker, n);
            const auto* sb = b.find(marker, n);
            ASSERT_EQ(sa == nullptr, sb == nullptr) << std::hex << int{marker} << " #" << n;
            if (sa) {
              EXPECT_EQ(sa->body, sb->body) << std::hex << int{marker} << " #" << n;
            }
          }
        }
      }
    }
  }
}

TEST_F(JpegAgainstLibjpeg, DevlinkCommandWritesTheEncodersBytesAndPassesItsErrorsOn) {
  const Image img = make_image("photo 40x30", 40, 30, 1);
  write_bytes(dir_ / "in.rgba", img.rgba);
  const std::string devlink = kesu::testing::bin_path("devlink");
  const std::string in = (dir_ / "in.rgba").string(), out = (dir_ / "out.jpg").string();
  const fs::path so = dir_ / "so.txt", se = dir_ / "se.txt";
  auto stderr_text = [&] {
    const auto b = read_bytes(se);
    return std::string(b.begin(), b.end());
  };

  for (auto [flag, sub] : {std::pair<const char*, bool>{"--subsample", true},
                           {"--no-subsample", false},
                           {nullptr, true}}) {
    std::vector<std::string> argv = {devlink, "jpeg", "--size", "40x30", "--quality", "72"};
    if (flag) argv.push_back(flag);
    argv.insert(argv.end(), {in, out});
    ASSERT_EQ(run(argv, so, se), 0) << stderr_text();
    EXPECT_EQ(read_bytes(out), *encode_rgba_jpeg(img.rgba, 40, 30, 72, sub));
  }
  fs::remove(out);

  struct Bad {
    std::vector<std::string> args;
    int status;
    std::string error;  // expected standard error, when fixed
  };
  const std::vector<Bad> bad = {
      {{"--size", "0x10", "--quality", "50", in, out},
       1,
       "devlink: JPEG dimensions out of baseline range 1..=65535\n"},
      {{"--size", "65536x1", "--quality", "50", in, out},
       1,
       "devlink: JPEG dimensions out of baseline range 1..=65535\n"},
      {{"--size", "40x31", "--quality", "50", in, out},
       1,
       "devlink: JPEG RGBA length does not match dimensions\n"},
      {{"--size", "40x30", "--quality", "256", in, out}, 1, "devlink: --quality wants 0 to 255\n"},
      {{"--size", "40x30", in, out}, 2, ""},
  };
  for (const auto& b : bad) {
    std::vector<std::string> argv = {devlink, "jpeg"};
    argv.insert(argv.end(), b.args.begin(), b.args.end());
    EXPECT_EQ(run(argv, so, se), b.status) << b.args[1];
    if (!b.error.empty()) {
      EXPECT_EQ(stderr_text(), b.error);
    }
    EXPECT_FALSE(stderr_text().empty());
    EXPECT_FALSE(fs::exists(out)) << b.args[1];
  }
}

}  // namespace
}  // namespace kesu::device_link::jpeg
