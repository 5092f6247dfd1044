#include <algorithm>
#include <fstream>
#include <utility>

#include "platform/audio_output.h"

namespace kesu::platform::audio_output {
namespace {

void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

WavSink::WavSink(std::filesystem::path path, unsigned rate) : path_(std::move(path)), rate_(rate) {
  write_file();
}

WavSink::~WavSink() {
  stop();
}

bool WavSink::enqueue(Samples samples, Returned returned) {
  std::lock_guard lock(mutex_);
  pending_.push_back(Pending{std::move(samples), 0, std::move(returned)});
  return true;
}

void WavSink::stop() {
  std::deque<Pending> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(pending_);
  }
  for (auto& p : dropped) {
    if (p.returned) p.returned();
  }
}

void WavSink::set_stalled(bool stalled) {
  std::lock_guard lock(mutex_);
  stalled_ = stalled;
}

bool WavSink::playing() {
  std::lock_guard lock(mutex_);
  return !pending_.empty();
}

void WavSink::advance(std::chrono::milliseconds delay) {
  std::vector<Returned> done;
  {
    std::lock_guard lock(mutex_);
    if (stalled_) return;
    auto budget = static_cast<std::size_t>(delay.count()) * rate_ / 1000;
    while (budget > 0 && !pending_.empty()) {
      auto& front = pending_.front();
      const std::size_t n = std::min(budget, front.samples.size() - front.played);
      written_.insert(written_.end(), front.samples.begin() + static_cast<long>(front.played),
                      front.samples.begin() + static_cast<long>(front.played + n));
      front.played += n;
      budget -= n;
      if (front.played == front.samples.size()) {
        done.push_back(std::move(front.returned));
        pending_.pop_front();
      }
    }
    // Empty buffers play in no time.
    while (!pending_.empty() && pending_.front().samples.empty()) {
      done.push_back(std::move(pending_.front().returned));
      pending_.pop_front();
    }
    write_file();
  }
  for (auto& r : done) {
    if (r) r();
  }
}

void WavSink::write_file() {
  const auto data_bytes = static_cast<std::uint32_t>(written_.size() * 2);
  std::string out = "RIFF";
  put_le(out, 36 + data_bytes, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, 1, 2);  // PCM
  put_le(out, 1, 2);  // mono
  put_le(out, rate_, 4);
  put_le(out, rate_ * 2, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  out += "data";
  put_le(out, data_bytes, 4);
  for (const std::int16_t s : written_) put_le(out, static_cast<std::uint16_t>(s), 2);
  std::ofstream file(path_, std::ios::binary | std::ios::trunc);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
}

}  // namespace kesu::platform::audio_output
